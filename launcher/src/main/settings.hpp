#pragma once
// The player's settings: the record, the settings file's tolerant reader and exact writer, and
// the folders and addresses derived from them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "display/choice.hpp"

namespace corbelwick::launcher {

inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::string_view kDefaultChannel = "stable";
inline constexpr std::string_view kStoreUrlVariable = "CORBELWICK_STORE";
// The publisher's build store, used when neither the environment nor the settings name one.
inline constexpr std::string_view kDefaultStoreUrl = "https://dl.corbelwick.games";
// The platform the stores and builds are made for, whatever system runs the launcher.
inline constexpr std::string_view kPlatform = "win-x64";
// The largest settings file read. The launcher writes well under 1 KiB; anything near this is
// not a settings file, and reading on would only cost memory and time at start-up.
inline constexpr std::uint64_t kSettingsFileMax = std::uint64_t{4} << 20;  // 4 MiB

struct Settings {
  std::string installDir;
  std::string channel;
  bool channelChosen = false;
  std::optional<std::string> store;
  std::optional<Choice> display;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The per-user folder for application data that is not roaming: $XDG_DATA_HOME, else
// ~/.local/share; empty when neither can be had.
std::filesystem::path local_data_dir();
// <local data>/Programs/corbelwick; relative when the local data folder is unknown.
std::filesystem::path default_install_dir();
// <local data>/corbelwick/Saved: the game's own settings and saves.
std::filesystem::path game_saved_dir();
// A path as text for the player and the settings: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

Settings default_settings();

// Never fails: a missing, unreadable or malformed file gives the defaults, and nothing is
// written. Only a regular file of at most kSettingsFileMax bytes is read (a pipe, a device or a
// larger file counts as damaged), and reading it never waits on anything but the disk.
Settings load_settings(const std::filesystem::path& path);
// The strict reading of a settings file's text; the reader's error otherwise.
std::expected<Settings, std::string> parse_settings(std::string_view text);
// The file's exact layout: two-space indentation, members in record order, optional members
// only when set, no line break at the end.
std::string settings_file_text(const Settings& settings);

}  // namespace corbelwick::launcher
