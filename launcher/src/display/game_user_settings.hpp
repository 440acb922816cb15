#pragma once
// The display keys of the game's own settings file, GameUserSettings.ini. The file is only read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corbelwick::launcher {

struct GameUserSettings {
  std::string displayId;                      // DisplayID; empty when missing
  std::int32_t displayIndex = -1;             // DisplayIndex; -1 when missing or invalid
  std::optional<std::int32_t> fullscreenMode; // FullscreenMode: 0 fullscreen, 1 windowed fullscreen, 2 windowed
  std::uint32_t resolutionX = 0;              // ResolutionSizeX; 0 when missing or invalid
  std::uint32_t resolutionY = 0;              // ResolutionSizeY
  bool windowModeChosen = false;              // bWindowModeChosen
  friend bool operator==(const GameUserSettings&, const GameUserSettings&) = default;
};

// The game's settings file below its saved-data folder. The game is a Windows build, so its
// folder keeps the Windows name whatever system runs the launcher.
std::filesystem::path game_user_settings_path(const std::filesystem::path& saved_dir);

// The keys of the file's bytes; none when they are not UTF-8 (the file then counts as absent).
std::optional<GameUserSettings> parse_game_user_settings(std::string_view bytes);

// The largest GameUserSettings.ini read. The game writes a few KiB; a file a thousand times that
// size is not the game's, and the display status must not wait on reading it.
inline constexpr std::uint64_t kGameUserSettingsMax = std::uint64_t{4} << 20;  // 4 MiB

// The keys of the file; none when it cannot be read or is not UTF-8. Only a regular file of at
// most kGameUserSettingsMax bytes is read (a pipe, a device or a larger file counts as
// unreadable), and reading it never waits on anything but the disk.
std::optional<GameUserSettings> read_game_user_settings(const std::filesystem::path& path);

}  // namespace corbelwick::launcher
