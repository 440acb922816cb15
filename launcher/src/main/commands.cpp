#include "main/commands.hpp"

#include <array>

#include "display/display_commands.hpp"
#include "main/game.hpp"
#include "main/job_commands.hpp"
#include "main/self_update.hpp"
#include "main/settings_commands.hpp"
#include "main/status.hpp"
#include "main/update_check.hpp"

namespace corbelwick::launcher {

namespace {

constexpr std::array<Command, 11> kCommands{{
    {"status", status_command, Runs::Here},
    {"check_update", check_update_command, Runs::TaskPool},
    {"start_job", start_job_command, Runs::Here},
    {"stop_job", stop_job_command, Runs::Here},
    {"launch_game", launch_game_command, Runs::Here},
    {"display_status", display_status_command, Runs::TaskPool},
    {"set_display", set_display_command, Runs::TaskPool},
    {"set_channel", set_channel_command, Runs::Here},
    {"set_install_dir", set_install_dir_command, Runs::Here},
    {"launcher_update_check", launcher_update_check_command, Runs::Task},
    {"launcher_update_install", launcher_update_install_command, Runs::Task},
}};

}  // namespace

std::span<const Command> command_table() { return kCommands; }

bool invoke_handler(shell::App& app, shell::Invocation call) {
  for (const Command& command : kCommands) {
    if (command.name != call.command) continue;
    switch (command.runs) {
      case Runs::Here:
        command.handler(app, call);
        break;
      case Runs::Task:
        app.tasks().spawn([app, call = std::move(call), handler = command.handler]() mutable { handler(app, call); });
        break;
      case Runs::TaskPool:
        app.tasks().spawn_blocking(
            [app, call = std::move(call), handler = command.handler]() mutable { handler(app, call); });
        break;
    }
    return true;
  }
  return false;
}

}  // namespace corbelwick::launcher
