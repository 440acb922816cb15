#pragma once
// How the backend's threads reach the page: the job runner's "job" and "job-done" and the game
// watch's "game" all go out through one sender, which tests replace with their own.

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corbelwick::shell {
class App;
}

namespace corbelwick::launcher {

// Sends one event to the page; the shell's own failures stay inside it.
using EventSender = std::function<void(std::string_view event, nlohmann::ordered_json payload)>;

// The application's event channel.
EventSender app_event_sender(const shell::App& app);

}  // namespace corbelwick::launcher
