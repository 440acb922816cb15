#pragma once
// set_install_dir and set_channel: the player's two settings that the page changes, each
// refused while a job runs and stored through update_settings.

#include <expected>
#include <string>
#include <string_view>

namespace corbelwick::shell {
class App;
struct Invocation;
}

namespace corbelwick::launcher {

struct AppState;

std::expected<void, std::string> set_install_dir(AppState& state, std::string_view path);
std::expected<void, std::string> set_channel(AppState& state, std::string_view channel);

// Their bodies for the dispatcher.
void set_install_dir_command(shell::App& app, const shell::Invocation& call);
void set_channel_command(shell::App& app, const shell::Invocation& call);

}  // namespace corbelwick::launcher
