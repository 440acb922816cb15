/*
 * Wraps the app's emit in a callable that holds its own App copy.
 */
#include "main/events.hpp"

#include "shell/app.hpp"

namespace corbelwick::launcher {

EventSender app_event_sender(const shell::App& app) {
  return [app](std::string_view event, nlohmann::ordered_json payload) { app.emit(event, std::move(payload)); };
}

}  // namespace corbelwick::launcher
