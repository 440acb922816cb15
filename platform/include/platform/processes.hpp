#pragma once
// The running processes, as far as the launcher needs them: id and executable path.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/sys_error.hpp"

namespace corbelwick::platform {

struct ProcessInfo {
  std::uint32_t pid = 0;
  // Absent when the system does not give it (another user's process, a kernel thread).
  std::optional<std::filesystem::path> exe;
};

// A fresh list of the running processes. Fails only when the list itself cannot be read.
std::expected<std::vector<ProcessInfo>, SysError> list_processes();

// This process's id.
std::uint32_t current_process_id();

}  // namespace corbelwick::platform
