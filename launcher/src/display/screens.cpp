#include "display/screens.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace corbelwick::launcher {

namespace {

using platform::DisplayRect;

// Monitor masked with active and mirroring: only active, non-mirroring monitors are screens.
constexpr std::uint32_t kMonitorStateMask = platform::kDisplayActive | platform::kDisplayMirroring;

std::uint64_t area(Size s) { return std::uint64_t{s.width} * s.height; }

// One edge difference as a signed 32-bit number; nothing left when it is zero or less.
std::uint32_t extent(std::int32_t low, std::int32_t high) {
  const auto diff = static_cast<std::int32_t>(static_cast<std::uint32_t>(high) - static_cast<std::uint32_t>(low));
  return diff > 0 ? static_cast<std::uint32_t>(diff) : 0;
}

Size size_of(const DisplayRect& r) { return {extent(r.left, r.right), extent(r.top, r.bottom)}; }

// The k-th screen of a name is numbered; a number whose name is already in the list (a monitor
// that itself reports "N 2") is passed over, so that the names stay unique.
void number_repeated_names(std::vector<Screen>& screens) {
  std::set<std::string> used;
  for (const Screen& s : screens) used.insert(s.name);
  std::map<std::string, std::uint64_t> seen;
  for (Screen& s : screens) {
    std::uint64_t& k = seen[s.name];
    if (++k == 1) continue;
    std::string numbered;
    for (;; ++k) {
      numbered = s.name + " " + std::to_string(k);
      if (!used.contains(numbered)) break;
    }
    used.insert(numbered);
    s.name = std::move(numbered);
  }
}

nlohmann::ordered_json sizes_to_json(const std::vector<Size>& sizes) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Size& s : sizes) out.push_back(size_to_json(s));
  return out;
}

}  // namespace

std::vector<Screen> list_screens(const platform::DisplayLayer& layer) { return list_screens(layer.read()); }

std::vector<Screen> list_screens(const platform::DisplayConfig& config) {
  // 1. Monitor rectangles by the device name of the output that shows them; a monitor whose own
  //    record was not to be had is passed over, a later one of the same device replaces it.
  std::map<std::string, std::pair<DisplayRect, DisplayRect>> rects;
  for (const auto& monitor : config.monitors) {
    if (monitor) rects.insert_or_assign(monitor->device, std::pair{monitor->monitor, monitor->work});
  }

  // 2. The monitors' own names by output; none when the paths could not be queried.
  std::map<std::string, std::string> friendly;
  if (config.paths) {
    for (const auto& path : *config.paths) {
      if (!path.source_device || !path.target_name || path.target_name->empty()) continue;
      friendly.insert_or_assign(*path.source_device, *path.target_name);
    }
  }

  // 3.-5. Adapter outputs attached to the desktop, then their active monitors that have a rectangle.
  std::vector<Screen> screens;
  for (const auto& adapter : config.adapters) {
    if ((adapter.device.state_flags & platform::kDisplayActive) == 0) continue;
    for (const auto& monitor : adapter.monitors) {
      if (rects.empty() || (monitor.state_flags & kMonitorStateMask) != platform::kDisplayActive) continue;
      const auto rect = rects.find(adapter.device.name);
      if (rect == rects.end()) continue;
      Screen screen;
      screen.index = static_cast<std::int32_t>(screens.size());
      screen.id = monitor.id;
      if (const auto name = friendly.find(adapter.device.name); name != friendly.end()) {
        screen.name = name->second;
      } else if (!monitor.string.empty()) {
        screen.name = monitor.string;
      } else {
        screen.name = "Screen " + std::to_string(screen.index + 1);
      }
      for (const auto& mode : adapter.modes) screen.modes.push_back({mode.width, mode.height});
      screen.size = size_of(rect->second.first);
      screen.workArea = size_of(rect->second.second);
      screen.primary = (adapter.device.state_flags & platform::kDisplayPrimary) != 0;
      screens.push_back(std::move(screen));
    }
  }

  // 6. Unique names.
  number_repeated_names(screens);
  return screens;
}

void sort_sizes_largest_first(std::vector<Size>& sizes) {
  if (sizes.size() < 2) return;
  std::stable_sort(sizes.begin(), sizes.end(), [](Size a, Size b) {
    if (area(a) != area(b)) return area(a) > area(b);
    return a.width > b.width;
  });
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
}

std::vector<Size> list_window_sizes(Size work_area) {
  std::vector<Size> sizes;
  for (const Size& s : STANDARD_WINDOW_SIZES) {
    // A window exactly as large as the work area is never offered.
    if (s.width < work_area.width && s.height < work_area.height) sizes.push_back(s);
  }
  if (sizes.empty() && work_area.width != 0 && work_area.height != 0) {
    sizes.push_back({static_cast<std::uint32_t>(std::uint64_t{work_area.width} * 5 / 6),
                     static_cast<std::uint32_t>(std::uint64_t{work_area.height} * 5 / 6)});
  }
  sort_sizes_largest_first(sizes);
  return sizes;
}

std::vector<Size> list_fullscreen_sizes(const Screen& screen) {
  std::vector<Size> sizes;
  for (const Size& m : screen.modes) {
    // Portrait modes count: the larger side against 1280, the smaller against 720.
    const auto [small, large] = std::minmax(m.width, m.height);
    if (large >= 1280 && small >= 720 && m.width <= screen.size.width && m.height <= screen.size.height) {
      sizes.push_back(m);
    }
  }
  if (screen.size.width != 0 && screen.size.height != 0) sizes.push_back(screen.size);
  sort_sizes_largest_first(sizes);
  return sizes;
}

Size resolve_mode_size(const Screen& screen, DisplayMode mode, Size requested) {
  switch (mode) {
    case DisplayMode::Borderless:
      return screen.size;
    case DisplayMode::Fullscreen: {
      const auto sizes = list_fullscreen_sizes(screen);
      return std::find(sizes.begin(), sizes.end(), requested) != sizes.end() ? requested : screen.size;
    }
    case DisplayMode::Windowed:
      break;
  }
  // Windowed: a size the work area holds (its full size included), else the largest offered.
  if (requested.width >= 640 && requested.height >= 360 && requested.width <= screen.workArea.width &&
      requested.height <= screen.workArea.height) {
    return requested;
  }
  const auto sizes = list_window_sizes(screen.workArea);
  return sizes.empty() ? screen.workArea : sizes.front();
}

std::expected<Choice, std::string> find_chosen_screen(const std::vector<Screen>& screens, const Choice& choice) {
  auto found = std::find_if(screens.begin(), screens.end(), [&](const Screen& s) {
    return s.id == choice.screenId && s.index == choice.screenIndex;
  });
  if (found == screens.end()) {
    // Still attached, but the list order changed.
    found = std::find_if(screens.begin(), screens.end(), [&](const Screen& s) { return s.id == choice.screenId; });
  }
  if (found == screens.end()) return std::unexpected(std::string(kScreenGone));
  return Choice{found->id, found->index, choice.mode, resolve_mode_size(*found, choice.mode, choice.size)};
}

nlohmann::ordered_json screen_to_json(const Screen& screen) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = screen.id;
  out["index"] = screen.index;
  out["name"] = screen.name;
  out["size"] = size_to_json(screen.size);
  out["workArea"] = size_to_json(screen.workArea);
  out["primary"] = screen.primary;
  out["fullscreenSizes"] = sizes_to_json(list_fullscreen_sizes(screen));
  out["windowSizes"] = sizes_to_json(list_window_sizes(screen.workArea));
  return out;
}

}  // namespace corbelwick::launcher
