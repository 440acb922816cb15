#pragma once
// status: the launcher's state as the page shows it, read afresh at every call.

#include <nlohmann/json.hpp>

namespace corbelwick::shell {
class App;
struct Invocation;
}

namespace corbelwick::launcher {

struct AppState;

// The `StatusView`, members in the order the page knows them. Never fails: a damaged install
// record is reported in "installedError", a failed free-space query as null.
nlohmann::ordered_json status_view(AppState& state);
// Its body for the dispatcher.
void status_command(shell::App& app, const shell::Invocation& call);

}  // namespace corbelwick::launcher
