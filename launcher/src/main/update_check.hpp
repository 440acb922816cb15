#pragma once
// check_update: what an update of the game would do now, from the chosen channel of the build
// store; and the one channel decision the launcher takes itself, a player who never picked a
// channel moved from a store without a stable channel to beta, once.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/prepare.hpp"
#include "format/error.hpp"

namespace corbelwick::shell {
class App;
struct Invocation;
}

namespace corbelwick::launcher {

struct AppState;

// The prepared update unchanged, or the error's text for the player.
std::expected<PreparedUpdate, std::string> map_patch_error_to_string(Result<PreparedUpdate> result);

// The `UpdateCheck` reply, members in the order the page knows them.
nlohmann::ordered_json update_check_json(const PreparedUpdate& prepared, bool channel_fallback);

// The command's work, for the blocking pool: the `UpdateCheck`, or the message.
std::expected<nlohmann::ordered_json, std::string> check_game_update(AppState& state);
// Its body for the dispatcher, which runs it on the blocking pool.
void check_update_command(shell::App& app, const shell::Invocation& call);

}  // namespace corbelwick::launcher
