#pragma once
// Starting the installed game with the pending display choice, once, and watching it: `playing`
// is set from the start until no process runs from the install folder any more, and the page
// hears of both changes through the event "game".

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "display/choice.hpp"
#include "format/records.hpp"
#include "main/events.hpp"
#include "platform/clock.hpp"
#include "platform/spawn.hpp"

namespace corbelwick::shell {
class App;
struct Invocation;
}

namespace corbelwick::launcher {

struct AppState;

inline constexpr std::string_view kGameEvent = "game";
inline constexpr std::chrono::milliseconds kGamePollInterval{2000};

// The payload of "game".
struct GameRunning {
  bool playing = false;
};
nlohmann::ordered_json game_running_json(GameRunning value);

// Where the watcher waits between polls, and how it asks whether the game still runs; tests put
// their own in so that no test waits 2 seconds for real.
struct GameWatchHooks {
  std::shared_ptr<platform::Clock> clock;
  std::function<bool(const std::filesystem::path&)> is_running;
};
GameWatchHooks system_game_watch_hooks();

// "-CorbelwickScreen=...", "-CorbelwickScreenIndex=...", "-CorbelwickWindow=...",
// "-CorbelwickResolution=WxH", in that order.
std::vector<std::string> display_arguments(const Choice& choice);

// The process that starts the game: for the "mac-app" kind, "open -n -W -a <executable>" with the
// display arguments after "--args"; otherwise the executable itself in the install folder.
platform::SpawnRequest game_process(const Launch& launch, const std::filesystem::path& executable,
                                    const std::filesystem::path& root, const std::optional<Choice>& choice);

void emit_game_event(const EventSender& send, GameRunning value);

// Sets `playing`, sends "game" {playing: true} and starts the detached watcher thread.
void start_game_watch(EventSender send, std::shared_ptr<std::atomic<bool>> playing, std::filesystem::path root,
                      std::optional<platform::ChildProcess> process,
                      GameWatchHooks hooks = system_game_watch_hooks());
// The same for the application: its event channel and the `playing` flag of its AppState.
void start_game_watch(const shell::App& app, std::filesystem::path root,
                      std::optional<platform::ChildProcess> process = std::nullopt);

// The watcher thread's body: waits for the process, polls until nothing runs from `root`, then
// clears `playing` and sends "game" {playing: false}.
void watch_game_exit(const EventSender& send, const std::shared_ptr<std::atomic<bool>>& playing,
                     const std::filesystem::path& root, std::optional<platform::ChildProcess> process,
                     const GameWatchHooks& hooks);

// The command: nothing on success (the reply is null), else the message for the page.
std::expected<void, std::string> launch_game(AppState& state, const EventSender& send,
                                             GameWatchHooks hooks = system_game_watch_hooks());
// Its body for the dispatcher.
void launch_game_command(shell::App& app, const shell::Invocation& call);

}  // namespace corbelwick::launcher
