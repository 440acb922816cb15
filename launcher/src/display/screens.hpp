#pragma once
// The attached screens and the sizes offered for each window mode. Nothing is kept between
// calls: every listing reads the displays afresh, so a monitor plugged in or out is seen at once.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "display/choice.hpp"
#include "platform/displays.hpp"

namespace corbelwick::launcher {

struct Screen {
  std::string id;           // the monitor device's id: what a choice names and the game receives
  std::string name;         // shown to the player; unique within one list
  std::vector<Size> modes;  // every mode of the output, duplicates included; never sent to the page
  Size size;
  Size workArea;
  std::int32_t index = 0;
  bool primary = false;
};

inline constexpr std::array<Size, 18> STANDARD_WINDOW_SIZES{{
    {1280, 720}, {1366, 768}, {1600, 900}, {1920, 1080}, {2560, 1440}, {3200, 1800},
    {3840, 2160}, {5120, 2880}, {1280, 800}, {1440, 900}, {1680, 1050}, {1920, 1200},
    {2560, 1600}, {2880, 1800}, {3840, 2400}, {2560, 1080}, {3440, 1440}, {5120, 2160},
}};

inline constexpr std::string_view kScreenGone = "That screen is no longer connected";

// The screens in enumeration order (adapter outputs, then their monitors); empty when none
// qualifies. Never fails.
std::vector<Screen> list_screens(const platform::DisplayLayer& layer);
std::vector<Screen> list_screens(const platform::DisplayConfig& config);

// Largest area first, the wider first on equal areas, equal sizes kept once.
void sort_sizes_largest_first(std::vector<Size>& sizes);
// Standard sizes strictly inside the work area; five sixths of it when none fits.
std::vector<Size> list_window_sizes(Size work_area);
// The modes that fit the screen and are at least 1280 x 720 either way up, plus the screen's own size.
std::vector<Size> list_fullscreen_sizes(const Screen& screen);
// The size the screen gives a mode for a requested size.
Size resolve_mode_size(const Screen& screen, DisplayMode mode, Size requested);
// The choice fitted to the screen it names (by id and index, else by id alone).
std::expected<Choice, std::string> find_chosen_screen(const std::vector<Screen>& screens, const Choice& choice);

// The page's form: id, index, name, size, workArea, primary, fullscreenSizes, windowSizes.
nlohmann::ordered_json screen_to_json(const Screen& screen);

}  // namespace corbelwick::launcher
