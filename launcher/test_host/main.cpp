// Test host, not the shipped program: the launcher's compiled-in configuration and page on the
// shell, for browser tests over loopback HTTP (default) or in the real window (--window).
// Until the launcher's backend is wired in here, a small demo dispatcher answers the page.
//   launcher_test_host            prints "ready http://127.0.0.1:<port>/?token=<token>"
//   launcher_test_host --window
#include <iostream>
#include <string_view>

#include "app_config.hpp"
#include "launcher_page_files.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/loopback.hpp"
#include "shell/startup.hpp"
#include "shell/stop_signals.hpp"

namespace shell = corbelwick::shell;
namespace launcher = corbelwick::launcher;

namespace {

bool demo_dispatch(shell::App& app, shell::Invocation call) {
  if (call.command == "echo") {
    call.responder.resolve(call.args);
  } else if (call.command == "emit") {
    app.emit(call.args.value("event", std::string("demo")), call.args.value("payload", shell::Json()));
    call.responder.resolve(nullptr);
  } else if (call.command == "fail") {
    call.responder.reject(call.args.value("message", std::string("failed")));
  } else if (call.command == "burst") {
    // Numbered events from a worker thread, then the answer from that thread.
    app.tasks().spawn([app, event = call.args.value("event", std::string("demo")),
                       count = call.args.value("count", 0), r = call.responder] {
      for (int i = 0; i < count; ++i) app.emit(event, {{"n", i}});
      r.resolve(count);
    });
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The loopback run ends on SIGINT or SIGTERM.
  shell::StopSignals signals;
  const bool window = argc > 1 && std::string_view(argv[1]) == "--window";
  auto ctx = shell::build_context_or_exit([] { return launcher::build_app_context(launcher::page_files()); });
  shell::Builder builder;
  builder.with_dialogs().invoke(demo_dispatch);
  auto result = window ? shell::run_gtk(std::move(builder), std::move(ctx), {})
                       : shell::run_loopback(std::move(builder), std::move(ctx), {},
                                             {[](const std::string& url) {
                                                std::cout << "ready " << url << std::endl;
                                              },
                                              [&](std::function<void()> stop) { signals.on_stop(std::move(stop)); }});
  if (!result) shell::fatal(result.error().stage == shell::RunError::Stage::Setup
                                ? result.error().message
                                : "the launcher window failed to start");
  return *result;
}
