#pragma once
// The program's spine on the shell: what it registers, the setup step that builds the shared
// state, and the hand-over when the program is started a second time.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "keys/keys.hpp"
#include "main/game.hpp"
#include "platform/clock.hpp"
#include "shell/app.hpp"

namespace corbelwick::platform {
class DisplayLayer;
}

namespace corbelwick::launcher {

struct SetupOptions {
  // Where the screens come from.
  const platform::DisplayLayer* displays = nullptr;
  // The trusted publishing keys; the compiled-in ones unless a test host gives its own.
  std::function<TrustedKeys()> trusted_keys = load_trusted_keys;
  // Starts watching a game found running from the install folder at start-up.
  // No process of ours to wait for: the watcher polls for what runs from `root`.
  std::function<void(const shell::App& app, std::filesystem::path root)> start_game_watch =
      [](const shell::App& app, std::filesystem::path root) { launcher::start_game_watch(app, std::move(root)); };
  // Where the build store waits between tries and reads the time (see AppState).
  std::shared_ptr<platform::Clock> store_clock = platform::real_clock();
  // Test hosts only (see AppState): the file a launcher update replaces.
  std::filesystem::path update_program;
};

// Loads the settings and keys, registers the shared state and, when the game already runs from
// the install folder, starts the watcher. Fails only when the data folder cannot be had.
std::expected<void, std::string> setup_app(shell::App& app, const SetupOptions& options);

// The window "main" comes back and takes the focus; the arguments are not used.
void on_second_instance(shell::App& app, std::vector<std::string> args, std::string cwd);

// Single instance, dialogs, the dispatcher and the setup step, in that order.
shell::Builder launcher_builder(SetupOptions options);

}  // namespace corbelwick::launcher
