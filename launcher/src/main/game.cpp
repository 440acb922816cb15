/*
 * Refuses to launch while a job or a game is active, then reads the install record, spawns the
 * game, hands the process to a detached watcher and finally drops the pending display choice. The
 * launching thread and the watcher share the `playing` flag through a shared_ptr: start_game_watch
 * sets it, watch_game_exit clears it. start_job reads the same flag to refuse work other than a
 * verify. Each change is stored before its event goes out.
 */
#include "main/game.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "engine/state.hpp"
#include "engine/system.hpp"
#include "main/app_state.hpp"
#include "main/command_support.hpp"
#include "main/settings.hpp"
#include "paths/paths.hpp"
#include "shell/app.hpp"

namespace corbelwick::launcher {

namespace fs = std::filesystem;

nlohmann::ordered_json game_running_json(GameRunning value) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["playing"] = value.playing;
  return out;
}

GameWatchHooks system_game_watch_hooks() {
  return {platform::real_clock(), [](const fs::path& root) { return game_is_running(root); }};
}

std::vector<std::string> display_arguments(const Choice& choice) {
  // A 1920 by 1080 choice on screen index 1 gives "-CorbelwickScreenIndex=1" and
  // "-CorbelwickResolution=1920x1080".
  return {"-CorbelwickScreen=" + choice.screenId,
          "-CorbelwickScreenIndex=" + std::to_string(choice.screenIndex),
          "-CorbelwickWindow=" + std::string(mode_name(choice.mode)),
          "-CorbelwickResolution=" + std::to_string(choice.size.width) + "x" + std::to_string(choice.size.height)};
}

platform::SpawnRequest game_process(const Launch& launch, const fs::path& executable, const fs::path& root,
                                    const std::optional<Choice>& choice) {
  std::vector<std::string> display;
  if (choice) display = display_arguments(*choice);
  platform::SpawnRequest request;
  if (launch.kind == "mac-app") {
    request.program = "open";
    // -W keeps `open` alive until the app quits, so waiting on this child covers the game's whole
    // run; -n asks for a new instance.
    request.args = {"-n", "-W", "-a", executable.string()};
    if (!display.empty()) {
      // `open` passes everything after --args to the app, so its own options must come first.
      request.args.emplace_back("--args");
      request.args.insert(request.args.end(), display.begin(), display.end());
    }
    return request;
  }
  request.program = executable;
  request.args = std::move(display);
  request.working_folder = root;
  return request;
}

void emit_game_event(const EventSender& send, GameRunning value) {
  // Calling an empty std::function throws bad_function_call, so a missing sender means no event.
  if (send) send(kGameEvent, game_running_json(value));
}

void watch_game_exit(const EventSender& send, const std::shared_ptr<std::atomic<bool>>& playing, const fs::path& root,
                     std::optional<platform::ChildProcess> process, const GameWatchHooks& hooks) {
  // The exit code is of no interest, and a failed wait only means polling starts sooner.
  if (process) (void)process->wait();
  // A game's first process may hand over to the real one and exit; a game found at start-up has
  // no process of ours at all.
  while (hooks.is_running(root)) hooks.clock->sleep(kGamePollInterval);
  // Cleared before the event, so a page that launches again on hearing it is not refused as
  // already running.
  playing->store(false);
  emit_game_event(send, GameRunning{false});
}

void start_game_watch(EventSender send, std::shared_ptr<std::atomic<bool>> playing, fs::path root,
                      std::optional<platform::ChildProcess> process, GameWatchHooks hooks) {
  // Set before the thread exists: a watcher that finds the game gone at once would otherwise clear
  // the flag first, and this store would leave it stuck at true.
  playing->store(true);
  emit_game_event(send, GameRunning{true});
  try {
    // The detached thread outlives this call, so it owns all it uses; `mutable` lets the body move
    // `process` out of the closure.
    std::thread([send = std::move(send), playing = std::move(playing), root = std::move(root),
                 process = std::move(process), hooks = std::move(hooks)]() mutable {
      watch_game_exit(send, playing, root, std::move(process), hooks);
    }).detach();
  } catch (const std::system_error& e) {
    // Without a watcher `playing` would never clear again.
    std::fprintf(stderr, "failed to start the game watcher: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(101);
  }
}

void start_game_watch(const shell::App& app, fs::path root, std::optional<platform::ChildProcess> process) {
  const auto state = app.state<AppState>();
  start_game_watch(app_event_sender(app), state->playing, std::move(root), std::move(process));
}

std::expected<void, std::string> launch_game(AppState& state, const EventSender& send, GameWatchHooks hooks) {
  if (current_job(state)) return std::unexpected(std::string(kWaitForTask));
  if (state.playing->load()) return std::unexpected(std::string("corbelwick is already running"));

  const Settings snapshot = settings_snapshot(state);
  const fs::path root(snapshot.installDir);
  auto installed = load_installed(open_install_dir(root));
  // Two levels: an error means the record could not be loaded, an empty value means nothing is
  // installed.
  if (!installed) return std::unexpected(installed.error().display());
  if (!*installed) return std::unexpected(std::string("The game is not installed"));
  const Launch& launch = (*installed)->manifest.launch;
  auto executable = safe_join(root, launch.path);
  if (!executable) return std::unexpected(executable.error().display());

  auto process = platform::spawn_process(game_process(launch, *executable, root, snapshot.display));
  if (!process)
    return std::unexpected("could not start " + path_text(*executable) + ": " + process.error().text);
  // Watching begins before the settings are saved, so a failed save still leaves the running game
  // with a watcher.
  start_game_watch(send, state.playing, root, std::move(*process), std::move(hooks));

  if (snapshot.display) {
    // The choice goes to exactly one successful start.
    auto saved = update_settings(state, [](Settings& s) -> std::expected<void, std::string> {
      s.display.reset();
      return {};
    });
    if (!saved) return std::unexpected(saved.error());
  }
  return {};
}

void launch_game_command(shell::App& app, const shell::Invocation& call) {
  auto state = state_for(app, call);
  if (!state) return;
  auto launched = launch_game(*state, app_event_sender(app));
  answer(call, launched ? std::expected<nlohmann::ordered_json, std::string>(nlohmann::ordered_json())
                        : std::unexpected(std::move(launched.error())));
}

}  // namespace corbelwick::launcher
