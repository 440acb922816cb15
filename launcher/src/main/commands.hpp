#pragma once
// The eleven commands the page calls: one table of name, body and where the body runs, and the
// dispatcher the shell hands every call to. The bodies live beside their subjects.

#include <span>
#include <string_view>

#include "shell/app.hpp"

namespace corbelwick::launcher {

// Where a command's body runs: on the thread that delivered the call, as a task on the shell's
// runtime, or as a task on its blocking pool.
enum class Runs { Here, Task, TaskPool };

// A command's body: it answers the call through its responder, now or later.
using CommandHandler = void (*)(shell::App& app, const shell::Invocation& call);

struct Command {
  std::string_view name;
  CommandHandler handler;
  Runs runs;
};

// All eleven, in the order the page's API documents them.
std::span<const Command> command_table();

// The dispatcher: false only for a name outside the table (the shell then refuses the call).
bool invoke_handler(shell::App& app, shell::Invocation call);

}  // namespace corbelwick::launcher
