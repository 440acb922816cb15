#pragma once
// A display choice: the screen, window mode and resolution the game is to start with. One record
// and one JSON form shared by the settings file, the display commands, the screens code and the
// game launch.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "format/json_reader.hpp"

namespace corbelwick::launcher {

// In this order; the names are the JSON form and the game's launch argument.
enum class DisplayMode { Borderless, Fullscreen, Windowed };

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Choice {
  std::string screenId;
  std::int32_t screenIndex = 0;
  DisplayMode mode = DisplayMode::Borderless;
  Size size;
  friend bool operator==(const Choice&, const Choice&) = default;
};

// "borderless", "fullscreen", "windowed".
std::string_view mode_name(DisplayMode mode);

// [width, height].
nlohmann::ordered_json size_to_json(Size size);
// Keys in the order screenId, screenIndex, mode, size.
nlohmann::ordered_json choice_to_json(const Choice& choice);

// The strict reader, for use inside a record reader (json::run_reader): an object with the four
// keys (each exactly once, others skipped) or an array of the four values in order.
void read_choice(json::Reader& reader, Choice& out);

// A whole document holding one choice; the reader's error text (with its position) otherwise.
std::expected<Choice, std::string> parse_choice(std::string_view json_text);

}  // namespace corbelwick::launcher
