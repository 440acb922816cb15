#pragma once
// The eleven commands the page calls: one table of name, body and where the body runs, and the
// dispatcher the shell hands every call to.

#include <array>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "main/app_state.hpp"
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

// The launcher's state, or the call's rejection when the setup step has not run.
std::shared_ptr<AppState> state_for(const shell::App& app, const shell::Invocation& call);

// Answers the call with a command's result: the JSON value, or the message as its rejection.
void answer(const shell::Invocation& call, std::expected<nlohmann::ordered_json, std::string> result);

// The bodies of this file's commands, for tests and the table.
nlohmann::ordered_json status_view(AppState& state);
void stop_job(AppState& state);
// `spawn` starts the job thread; the program's runs run_job on a detached thread.
std::expected<void, std::string> start_job(AppState& state, std::string_view job,
                                           const std::function<void(JobKind)>& spawn);
std::expected<void, std::string> set_install_dir(AppState& state, std::string_view path);
std::expected<void, std::string> set_channel(AppState& state, std::string_view channel);

// The commands whose bodies come with the display, launch and self-update work.
void not_ready_command(shell::App& app, const shell::Invocation& call);

}  // namespace corbelwick::launcher
