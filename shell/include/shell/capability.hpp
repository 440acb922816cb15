#pragma once
// The shell's own commands, named "family:name", and the check that a page call of one of them is
// allowed. Backend commands (names without a family) are not subject to it.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_context.hpp"

namespace corbelwick::shell {

struct CommandFamily {
  std::string_view name;
  std::span<const std::string_view> commands;
};

// Every family of the shell's standard set for its core facilities, in a fixed order.
std::span<const CommandFamily> core_command_families();
// The standard set as one list (the families' commands in order).
std::vector<std::string> core_default_commands();

// Shell command names are "family:name"; anything else is a backend command.
inline bool is_shell_command(std::string_view name) { return name.find(':') != std::string_view::npos; }

// Ok when a capability names both the window and the command; else the refusal's message.
std::expected<void, std::string> check_shell_command(std::span<const Capability> capabilities,
                                                     std::string_view window_label,
                                                     std::string_view command);

}  // namespace corbelwick::shell
