#pragma once
// The shell's native transport: one GTK 3 window with a WebKitGTK web view. The page is served
// from the custom scheme "app" (app://localhost/), its calls arrive through a script message
// handler, and answers and events go back by script evaluation on the window's thread.

#include <expected>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace corbelwick::shell {

inline constexpr std::string_view page_origin = "app://localhost";
// The origin of the page's command channel, as named in the security policy.
inline constexpr std::string_view webkit_ipc_origin = "ipc://localhost";

// Runs the window until it is closed. Returns the exit code: 0, also when another instance took
// over.
std::expected<int, RunError> run_gtk(Builder builder, AppContext context,
                                     std::vector<std::string> args);

}  // namespace corbelwick::shell
