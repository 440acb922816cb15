/*
 * Checks and stores the two settings the page can change. Each command reads its argument, fetches
 * the state, runs the plain setter and answers null or the setter's message. The setters refuse
 * while a job runs, then edit the record inside an update_settings callback, which can still
 * refuse by returning an error. Changing the install folder also depends on what is installed in
 * the current one.
 */
#include "main/settings_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/state.hpp"
#include "main/app_state.hpp"
#include "main/args.hpp"
#include "main/command_support.hpp"
#include "main/settings.hpp"
#include "main/text.hpp"

namespace corbelwick::launcher {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxInstallDirChars = 120;

// The path's parts as a comparison sees them: empty and "." parts make no difference, letter
// case does.
std::vector<std::string_view> path_parts(std::string_view path) {
  // The parts are views into the caller's text, which must outlive them.
  std::vector<std::string_view> parts;
  // The leading slash counts as a part of its own; without it "/games" and "games" would compare
  // equal.
  if (path.starts_with('/')) parts.emplace_back("/");
  std::size_t start = 0;
  // The last part has no slash after it, so its end is clamped to the size and the next start lies
  // past it, which ends the loop. "/a//b/./" gives "/", "a", "b".
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  return parts;
}

}  // namespace

std::expected<void, std::string> set_install_dir(AppState& state, std::string_view path) {
  if (current_job(state)) return std::unexpected(std::string(kWaitForTask));
  // A NUL byte would end the path early for the system: the folder used would not be the one
  // shown and stored.
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("Pick a full folder path"));
  // Characters are counted, not bytes: 120 two-byte letters make 240 bytes and still pass.
  if (scalar_count(path) > kMaxInstallDirChars) {
    return std::unexpected("Pick a folder with a shorter path (at most " + std::to_string(kMaxInstallDirChars) +
                           " characters): Windows limits a file's full path to 260");
  }
  return update_settings(state, [&](Settings& settings) -> std::expected<void, std::string> {
    // Only a real move needs the install record. Another spelling of the same folder, such as
    // "/games/" for "/games", is stored even with a game installed.
    if (path_parts(path) != path_parts(settings.installDir)) {
      auto installed = load_installed(open_install_dir(settings.installDir));
      if (!installed) {
        return std::unexpected(std::string(
            "The install record in the current folder is damaged: Uninstall clears it (the game files stay for "
            "you to delete), then pick the new folder"));
      }
      // An empty optional means nothing is installed, so the move goes on. With a game there, a
      // move would make status_view look for its record in the new folder.
      if (*installed) {
        return std::unexpected(std::string(
            "The game is installed in the current folder: uninstall it first to install somewhere else"));
      }
    }
    settings.installDir = std::string(path);
    return {};
  });
}

std::expected<void, std::string> set_channel(AppState& state, std::string_view channel) {
  if (channel != "stable" && channel != "beta") return std::unexpected("unknown channel " + std::string(channel));
  if (current_job(state)) return std::unexpected(std::string(kWaitForTask));
  return update_settings(state, [&](Settings& settings) -> std::expected<void, std::string> {
    settings.channel = std::string(channel);
    // Set even when the player picks "stable" again: check_game_update moves a player to beta only
    // while this is false.
    settings.channelChosen = true;
    return {};
  });
}

void set_install_dir_command(shell::App& app, const shell::Invocation& call) {
  auto path = read_string_arg(call, "path");
  if (!path) return call.responder.reject(std::move(path.error()));
  auto state = state_for(app, call);
  if (!state) return;
  auto set = set_install_dir(*state, *path);
  answer(call, set ? std::expected<Json, std::string>(Json()) : std::unexpected(std::move(set.error())));
}

void set_channel_command(shell::App& app, const shell::Invocation& call) {
  auto channel = read_string_arg(call, "channel");
  if (!channel) return call.responder.reject(std::move(channel.error()));
  auto state = state_for(app, call);
  if (!state) return;
  auto set = set_channel(*state, *channel);
  answer(call, set ? std::expected<Json, std::string>(Json()) : std::unexpected(std::move(set.error())));
}

}  // namespace corbelwick::launcher
