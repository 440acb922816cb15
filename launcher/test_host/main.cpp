// Test host, not the shipped program: the launcher's compiled-in configuration, page and real
// backend on the shell, for browser tests over loopback HTTP (default) or in the real window
// (--window). Settings and data folders follow XDG_CONFIG_HOME and XDG_DATA_HOME, so a test
// points them at folders of its own. A few demo commands (echo, answer, emit, fail, burst) stay for the
// shell's channel tests; their names are not the backend's.
//   launcher_test_host [--fake-displays <file>]   prints "ready http://127.0.0.1:<port>/?token=<token>"
//   launcher_test_host --window [--fake-displays <file>]
// --trusted-keys <file> trusts the publishing keys of that keys file instead of the compiled-in
// ones, so that browser tests can install builds signed with the test key.
// --fake-displays takes the screens from a JSON description (platform/displays.hpp), read anew
// at every look, so a test can plug and unplug screens by rewriting the file.
// --short-store-waits waits a millisecond for every second that a store's retry rule asks, so
// that a test of an unreachable store takes moments instead of half a minute.
// --update-feed <url> and --update-public-key <Base64 of a minisign .pub file> take the place of
// the compiled-in launcher update feed and key; --update-program <file> is the file that a
// launcher update replaces and restarts into, instead of this program (tests give a copy).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>

#include "app_config.hpp"
#include "launcher_page_files.hpp"
#include "main/commands.hpp"
#include "main/startup.hpp"
#include "platform/clock.hpp"
#include "platform/displays.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/loopback.hpp"
#include "shell/startup.hpp"
#include "shell/stop_signals.hpp"

namespace shell = corbelwick::shell;
namespace launcher = corbelwick::launcher;

namespace {

// --short-store-waits: a millisecond for every second that the store's retry rule asks, on the
// real time.
class ShortStoreWaits final : public corbelwick::platform::Clock {
 public:
  [[nodiscard]] time_point now() const override { return corbelwick::platform::real_clock()->now(); }
  void sleep(std::chrono::nanoseconds wait, const std::atomic<bool>* stop) override {
    corbelwick::platform::real_clock()->sleep(wait / 1000, stop);
  }
};

bool is_demo_command(std::string_view command) {
  return command == "echo" || command == "answer" || command == "emit" || command == "fail" || command == "burst";
}

bool demo_dispatch(shell::App& app, shell::Invocation call) {
  if (call.command == "echo") {
    call.responder.resolve(call.args);
  } else if (call.command == "answer") {
    // The member `value` alone: a browser test stands in for a native dialog's answer with it.
    call.responder.resolve(call.args.value("value", shell::Json()));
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
  // The loopback run ends on SIGINT or SIGTERM; the window keeps the signals' own action.
  std::optional<shell::StopSignals> signals;
  bool window = false;
  std::unique_ptr<corbelwick::platform::DisplayLayer> fake_displays;
  std::optional<std::string> trusted_keys_text;
  std::optional<std::string> update_feed, update_public_key;
  std::filesystem::path update_program;
  bool short_store_waits = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--window") {
      window = true;
    } else if (arg == "--fake-displays" && i + 1 < argc) {
      auto layer = corbelwick::platform::file_display_layer(argv[++i]);
      if (!layer) {
        std::cerr << "launcher_test_host: --fake-displays: " << layer.error() << "\n";
        return 2;
      }
      fake_displays = std::move(*layer);
    } else if (arg == "--trusted-keys" && i + 1 < argc) {
      std::ifstream in(argv[++i], std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      if (!in) {
        std::cerr << "launcher_test_host: --trusted-keys: cannot read " << argv[i] << "\n";
        return 2;
      }
      trusted_keys_text = text.str();
    } else if (arg == "--short-store-waits") {
      short_store_waits = true;
    } else if (arg == "--update-feed" && i + 1 < argc) {
      update_feed = argv[++i];
    } else if (arg == "--update-public-key" && i + 1 < argc) {
      update_public_key = argv[++i];
    } else if (arg == "--update-program" && i + 1 < argc) {
      update_program = argv[++i];
    } else {
      std::cerr << "usage: launcher_test_host [--window] [--fake-displays <file>] [--trusted-keys <file>]\n"
                   "         [--short-store-waits] [--update-feed <url>] [--update-public-key <base64>]\n"
                   "         [--update-program <file>]\n";
      return 2;
    }
  }
  if (!window) signals.emplace();
  auto ctx = shell::build_context_or_exit([] { return launcher::build_app_context(launcher::page_files()); });
  if (ctx.updater && update_feed) ctx.updater->endpoints = {*update_feed};
  if (ctx.updater && update_public_key) ctx.updater->public_key = *update_public_key;
  launcher::SetupOptions options;
  options.displays = fake_displays ? fake_displays.get() : &corbelwick::platform::system_display_layer();
  options.update_program = update_program;
  if (short_store_waits) options.store_clock = std::make_shared<ShortStoreWaits>();
  if (trusted_keys_text) {
    options.trusted_keys = [text = *trusted_keys_text] { return corbelwick::trusted_keys_or_exit(text); };
  }
  shell::Builder builder = launcher::launcher_builder(std::move(options));
  // The call is handed on, not copied: its arguments are the page's.
  builder.invoke([](shell::App& app, shell::Invocation call) {
    if (is_demo_command(call.command)) return demo_dispatch(app, std::move(call));
    return launcher::invoke_handler(app, std::move(call));
  });
  auto result = window ? shell::run_gtk(std::move(builder), std::move(ctx), {})
                       : shell::run_loopback(std::move(builder), std::move(ctx), {},
                                             {[](const std::string& url) {
                                                std::cout << "ready " << url << std::endl;
                                              },
                                              [&](std::function<void()> stop) { signals->on_stop(std::move(stop)); }});
  if (!result) shell::fatal_run_error(result.error(), "the launcher window failed to start");
  shell::end_process(*result);
}
