/*
 * Answers what display the game will start with, and stores a new choice for it. A status lists
 * the screens afresh, then prefers the choice pending in the settings if it fits one of them, and
 * otherwise works one out from the game's own file. Applying a choice fits it to the same kind of
 * fresh list before it is stored, so a later status finds it as the pending one. The command
 * functions at the end only unpack the call, run these steps and answer.
 */
#include "display/display_commands.hpp"

#include <algorithm>

#include "main/args.hpp"
#include "main/command_support.hpp"
#include "main/settings.hpp"
#include "platform/displays.hpp"

namespace corbelwick::launcher {

namespace {

// With no display source the list is empty, which ends as a null "current" in the status.
std::vector<Screen> attached_screens(const AppState& state) {
  if (state.displays == nullptr) return {};
  return list_screens(*state.displays);
}

// The result points into the vector, so it is valid only while that vector lives unchanged.
const Screen* first_where(const std::vector<Screen>& screens, auto&& pred) {
  const auto it = std::find_if(screens.begin(), screens.end(), pred);
  return it == screens.end() ? nullptr : &*it;
}

}  // namespace

nlohmann::ordered_json display_status_to_json(const DisplayStatus& status) {
  nlohmann::ordered_json screens = nlohmann::ordered_json::array();
  for (const Screen& s : status.screens) screens.push_back(screen_to_json(s));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["screens"] = std::move(screens);
  out["current"] = status.current ? choice_to_json(*status.current) : nlohmann::ordered_json(nullptr);
  out["source"] = status.source;
  return out;
}

// Picks the screen by falling back step by step: id and index, id alone, index alone, the primary
// screen, then the first. The result is none only when there are no screens.
std::optional<Choice> choice_from_game_settings(const std::vector<Screen>& screens,
                                                const std::optional<GameUserSettings>& file) {
  const Screen* screen = nullptr;
  if (file && !file->displayId.empty()) {
    // The index tells apart screens sharing an id. With A/0 and A/1 attached, a file naming A and
    // 1 gets the second; A and 5 gets A/0 from the next search.
    screen = first_where(screens, [&](const Screen& s) {
      return s.id == file->displayId && s.index == file->displayIndex;
    });
    if (screen == nullptr) screen = first_where(screens, [&](const Screen& s) { return s.id == file->displayId; });
  }
  // The file's parser stores -1 for an index it cannot read, so a negative one is not searched
  // for.
  if (screen == nullptr && file && file->displayIndex >= 0) {
    screen = first_where(screens, [&](const Screen& s) { return s.index == file->displayIndex; });
  }
  if (screen == nullptr) screen = first_where(screens, [](const Screen& s) { return s.primary; });
  if (screen == nullptr && !screens.empty()) screen = &screens.front();
  if (screen == nullptr) return std::nullopt;

  // The game's own mode counts only when the player chose one in the game.
  DisplayMode mode = DisplayMode::Borderless;
  // 0 gives fullscreen and 2 windowed; 1 or any other number stays borderless.
  if (file && file->fullscreenMode && file->windowModeChosen) {
    if (*file->fullscreenMode == 0) mode = DisplayMode::Fullscreen;
    if (*file->fullscreenMode == 2) mode = DisplayMode::Windowed;
  }
  // The parser also uses 0 for a side it cannot read, so resolve_mode_size has to cope with zeros
  // either way.
  const Size requested = file ? Size{file->resolutionX, file->resolutionY} : Size{0, 0};
  return Choice{screen->id, screen->index, mode, resolve_mode_size(*screen, mode, requested)};
}

DisplayStatus read_display_status(AppState& state) {
  return read_display_status(state, game_user_settings_path(game_saved_dir()));
}

DisplayStatus read_display_status(AppState& state, const std::filesystem::path& game_settings_file) {
  DisplayStatus status;
  status.screens = attached_screens(state);
  // A pending choice whose screen is gone is passed over here and stays stored for the next Play.
  std::optional<Choice> pending;
  // The fitted copy is used only for this answer; the stored choice is not rewritten.
  if (const auto stored = settings_snapshot(state).display) {
    if (auto fitted = find_chosen_screen(status.screens, *stored)) pending = std::move(*fitted);
  }
  const std::optional<GameUserSettings> file = read_game_user_settings(game_settings_file);
  if (pending) {
    status.current = std::move(pending);
    status.source = "pending";
    return status;
  }
  // A file that cannot be read or is not valid UTF-8 counts as absent and gives "default". "saved"
  // says only that the file was read: its screen may be gone and another one chosen.
  status.source = file ? "saved" : "default";
  status.current = choice_from_game_settings(status.screens, file);
  return status;
}

// A running game or a choice that fits no screen is refused before the settings are touched.
std::expected<Choice, std::string> apply_display_choice(AppState& state, const Choice& choice) {
  if (state.playing->load()) return std::unexpected(std::string(kCloseGameFirst));
  auto fitted = find_chosen_screen(attached_screens(state), choice);
  if (!fitted) return std::unexpected(std::move(fitted.error()));
  // Read, change and store as one step, so that a setting another command stores meanwhile
  // is not overwritten with its old value.
  auto stored = update_settings(state, [&](Settings& settings) -> std::expected<void, std::string> {
    // Copied rather than moved, because the same fitted choice is returned once the store
    // succeeds.
    settings.display = *fitted;
    return {};
  });
  if (!stored) return std::unexpected(std::move(stored.error()));
  return std::move(*fitted);
}

void display_status_command(shell::App& app, const shell::Invocation& call) {
  if (auto state = state_for(app, call)) answer(call, display_status_to_json(read_display_status(*state)));
}

void set_display_command(shell::App& app, const shell::Invocation& call) {
  struct Args {
    Choice choice;
  };
  static const std::array<json::Field<Args>, 1> fields{{
      {"choice", [](json::Reader& r, Args& a) { read_choice(r, a.choice); }},
  }};
  // A choice that cannot be read is refused before anything is looked at.
  auto args = read_args<Args>(call, fields);
  if (!args) return call.responder.reject(std::move(args.error()));
  auto state = state_for(app, call);
  if (!state) return;
  auto applied = apply_display_choice(*state, args->choice);
  if (!applied) return answer(call, std::unexpected(std::move(applied.error())));
  // The reply holds the choice as fitted and stored, which can differ from the one sent.
  answer(call, choice_to_json(*applied));
}

}  // namespace corbelwick::launcher
