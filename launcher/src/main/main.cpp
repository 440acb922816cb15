// corbelwick: the launcher's window on the shell. Only wiring: the pieces live in launcher_core.
#include <string>
#include <vector>

#include "app_config.hpp"
#include "launcher_page_files.hpp"
#include "main/startup.hpp"
#include "platform/displays.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/startup.hpp"

namespace launcher = corbelwick::launcher;
namespace shell = corbelwick::shell;

int main(int argc, char** argv) {
  shell::AppContext context =
      shell::build_context_or_exit([] { return launcher::build_app_context(launcher::page_files()); });
  launcher::SetupOptions options;
  options.displays = &corbelwick::platform::system_display_layer();
  // Not read: a second start only hands them to the running instance.
  std::vector<std::string> args(argv + 1, argv + argc);
  auto result = shell::run_gtk(launcher::launcher_builder(std::move(options)), std::move(context), std::move(args));
  if (!result) shell::fatal_run_error(result.error(), "the launcher window failed to start");
  shell::end_process(*result);
}
