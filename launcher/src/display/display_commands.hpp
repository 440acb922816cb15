#pragma once
// The two display commands' blocking bodies: what the game will start with (display_status) and
// storing a choice made in the launcher for the next Play (set_display).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "display/choice.hpp"
#include "display/game_user_settings.hpp"
#include "display/screens.hpp"
#include "main/app_state.hpp"
#include "shell/app.hpp"

namespace corbelwick::launcher {

inline constexpr std::string_view kCloseGameFirst =
    "Close the game first: it keeps its own display settings while it runs";

struct DisplayStatus {
  std::vector<Screen> screens;
  std::optional<Choice> current;  // none when no screen is attached
  std::string_view source;        // "pending", "saved" or "default"
};

// Keys in the order screens, current, source; each screen with its size lists.
nlohmann::ordered_json display_status_to_json(const DisplayStatus& status);

// The choice the game would take from its own file (none: the file is absent), on these screens.
std::optional<Choice> choice_from_game_settings(const std::vector<Screen>& screens,
                                                const std::optional<GameUserSettings>& file);

// The screens afresh, and the pending choice when its screen is attached, else the game's file.
DisplayStatus read_display_status(AppState& state);
DisplayStatus read_display_status(AppState& state, const std::filesystem::path& game_settings_file);

// Fits the choice to its screen and stores it as the pending one; the stored choice, or the
// refusal.
std::expected<Choice, std::string> apply_display_choice(AppState& state, const Choice& choice);

// The commands, as the dispatcher runs them on the blocking pool. display_status takes no
// argument and never refuses; set_display takes {"choice": Choice}.
void display_status_command(shell::App& app, const shell::Invocation& call);
void set_display_command(shell::App& app, const shell::Invocation& call);

}  // namespace corbelwick::launcher
