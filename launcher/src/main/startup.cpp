/*
 * Wires the launcher onto the shell and builds the state its commands share. launcher_builder
 * registers the hooks; setup_app later fills one AppState from the data folder and the options,
 * hands it to the app and may start the game watcher.
 */
#include "main/startup.hpp"

#include "app_config.hpp"
#include "engine/system.hpp"
#include "main/app_state.hpp"
#include "main/commands.hpp"
#include "main/settings.hpp"

namespace corbelwick::launcher {

std::expected<void, std::string> setup_app(shell::App& app, const SetupOptions& options) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  auto state = std::make_shared<AppState>();
  state->settings_path = *data_dir / kSettingsFileName;
  state->settings = load_settings(state->settings_path);
  // An empty function is allowed and means no keys at all, not the built-in ones;
  // check_game_update then refuses.
  state->trusted_keys = options.trusted_keys ? options.trusted_keys() : TrustedKeys{};
  state->launcher_version = app.context().identity.version;
  state->displays = options.displays;
  state->store_clock = options.store_clock;
  state->update_program = options.update_program;
  const std::filesystem::path root = state->settings.installDir;
  // Registered before the watcher starts: it reaches the playing flag through the state.
  app.manage(state);
  if (game_is_running(root) && options.start_game_watch) options.start_game_watch(app, root);
  return {};
}

void on_second_instance(shell::App& app, std::vector<std::string>, std::string) {
  shell::WindowHandle* window = app.window(main_window_label);
  if (window == nullptr) return;
  (void)window->unminimize();
  (void)window->set_focus();
}

shell::Builder launcher_builder(SetupOptions options) {
  shell::Builder builder;
  // The options move into the setup lambda because it runs after this function has returned, when
  // a reference to the parameter would dangle.
  builder.single_instance(on_second_instance)
      .with_dialogs()
      .invoke(invoke_handler)
      .on_setup([options = std::move(options)](shell::App& app) { return setup_app(app, options); });
  return builder;
}

}  // namespace corbelwick::launcher
