#pragma once
// What every command body uses to reach the launcher's state and to answer the page; it knows
// nothing of the command table, so the bodies beside their subjects and the table above them
// do not include each other.

#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace corbelwick::launcher {

struct AppState;

// The launcher's state, or the call's rejection when the setup step has not run.
std::shared_ptr<AppState> state_for(const shell::App& app, const shell::Invocation& call);

// Answers the call with a command's result: the JSON value, or the message as its rejection.
void answer(const shell::Invocation& call, std::expected<nlohmann::ordered_json, std::string> result);

}  // namespace corbelwick::launcher
