/*
 * Checks how a display configuration becomes a list of screens and how a saved choice is settled
 * against that list. The ListScreensTest cases start from two_screens(), alter it and call
 * list_screens, which joins adapters, rectangles and monitor names through the device name. The
 * later tests build Screen values by hand with screen_with(), so the size rules, the search for
 * the chosen screen and the JSON form are tested without any display layer.
 */
#include "display/screens.hpp"
#include "printers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corbelwick::launcher {
namespace {

using platform::DisplayAdapter;
using platform::DisplayConfig;
using platform::DisplayDevice;
using platform::DisplayPath;
using platform::DisplayRect;
using platform::MonitorInfo;

constexpr std::uint32_t kAttached = platform::kDisplayActive;
// Primary is combined with active because an adapter with the primary flag alone is left out, as a
// row in LeavesOutWhatDoesNotQualify shows.
constexpr std::uint32_t kPrimary = platform::kDisplayActive | platform::kDisplayPrimary;

// The default flags 0x3 join the active bit 0x1 and the attached bit 0x2. The rows below show that
// only the active bit is required, and that 0x9, active plus mirroring, is left out.
DisplayDevice monitor(std::string id, std::string string = "Generic PnP Monitor", std::uint32_t flags = 0x3) {
  // Built before the return statement moves id away.
  std::string name = id + "-dev";
  return {std::move(name), std::move(string), flags, std::move(id)};
}

DisplayAdapter adapter(std::string name, std::uint32_t flags, std::vector<DisplayDevice> monitors,
                       std::vector<platform::ModeSize> modes = {}) {
  return {{std::move(name), "Display Adapter", flags, "PCI"}, std::move(monitors), std::move(modes)};
}

// A rectangle holds left, top, right and bottom edges, not a size: {-1920, 0, 0, 1080} is 1920
// wide and 1080 high.
MonitorInfo rects(std::string device, DisplayRect monitor, DisplayRect work) {
  return {std::move(device), monitor, work};
}

// Two monitors side by side: a primary 2560 x 1440 on the right, a 1920 x 1080 on the left.
DisplayConfig two_screens() {
  DisplayConfig c;
  // D2 comes first here but second among the adapters, so a list in the wrong order would show at
  // once. Its work area is 40 lower than the monitor, which keeps the two sizes apart in the
  // checks.
  c.monitors = {rects("D2", {-1920, 0, 0, 1080}, {-1920, 0, 0, 1040}),
                rects("D1", {0, 0, 2560, 1440}, {0, 0, 2560, 1400})};
  // The empty name for D2 makes its screen fall back to the monitor's description.
  c.paths = std::vector<DisplayPath>{{"D1", "DELL U2720Q"}, {"D2", ""}};
  // The repeated 1920 x 1080 is deliberate: list_screens has to pass modes on as they are, and
  // repeats are dropped only when the sizes to offer are computed.
  c.adapters = {adapter("D1", kPrimary, {monitor("MON\\A")}, {{2560, 1440}, {1920, 1080}, {1920, 1080}}),
                adapter("D2", kAttached, {monitor("MON\\B")}, {{1920, 1080}})};
  return c;
}

std::vector<std::string> names(const std::vector<Screen>& screens) {
  std::vector<std::string> out;
  for (const auto& s : screens) out.push_back(s.name);
  return out;
}

TEST(ListScreensTest, WalksAdaptersThenMonitorsWithTheirRectanglesNamesAndModes) {
  // Goes through the layer object explicitly, while the other tests hand the configuration itself
  // to list_screens.
  const platform::FixedDisplayLayer layer(two_screens());
  const auto screens = list_screens(layer);
  // Stops here on a wrong count, since the lines below index both screens.
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0].id, "MON\\A");
  EXPECT_EQ(screens[0].index, 0);
  EXPECT_EQ(screens[0].name, "DELL U2720Q");  // the monitor's own name
  EXPECT_EQ(screens[0].size, (Size{2560, 1440}));
  EXPECT_EQ(screens[0].workArea, (Size{2560, 1400}));
  EXPECT_TRUE(screens[0].primary);
  EXPECT_EQ(screens[0].modes, (std::vector<Size>{{2560, 1440}, {1920, 1080}, {1920, 1080}}));
  EXPECT_EQ(screens[1].id, "MON\\B");
  EXPECT_EQ(screens[1].index, 1);
  EXPECT_EQ(screens[1].name, "Generic PnP Monitor");  // an empty own name falls back to the description
  EXPECT_EQ(screens[1].size, (Size{1920, 1080}));
  EXPECT_EQ(screens[1].workArea, (Size{1920, 1040}));
  EXPECT_FALSE(screens[1].primary);
}

TEST(ListScreensTest, LeavesOutWhatDoesNotQualify) {
  struct Case {
    const char* what;
    void (*change)(DisplayConfig&);
    // The ids expected, in list order, so a row checks the order as well as who is left out.
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"unchanged", [](DisplayConfig&) {}, {"MON\\A", "MON\\B"}},
      {"adapter not attached to the desktop",
       [](DisplayConfig& c) { c.adapters[0].device.state_flags = platform::kDisplayPrimary; }, {"MON\\B"}},
      {"monitor not active", [](DisplayConfig& c) { c.adapters[1].monitors[0].state_flags = 0x2; }, {"MON\\A"}},
      {"mirroring monitor", [](DisplayConfig& c) { c.adapters[1].monitors[0].state_flags = 0x9; }, {"MON\\A"}},
      {"active without the attached bit", [](DisplayConfig& c) { c.adapters[1].monitors[0].state_flags = 0x1; },
       {"MON\\A", "MON\\B"}},
      {"monitor record not to be had",
       [](DisplayConfig& c) { c.monitors[0] = std::nullopt; }, {"MON\\A"}},
      {"adapter with no monitor rectangle", [](DisplayConfig& c) { c.monitors[1].reset(); }, {"MON\\B"}},
      {"no monitor rectangle at all", [](DisplayConfig& c) { c.monitors.clear(); }, {}},
      {"every monitor record failed",
       [](DisplayConfig& c) {
         // Both records are still in the list but empty, unlike the row above where the list
         // itself has no entries. Neither form may produce a screen.
         c.monitors[0].reset();
         c.monitors[1].reset();
       },
       {}},
      {"no adapters", [](DisplayConfig& c) { c.adapters.clear(); }, {}},
      {"clone mode: two monitors on one output",
       [](DisplayConfig& c) { c.adapters[0].monitors.push_back(monitor("MON\\C")); }, {"MON\\A", "MON\\C", "MON\\B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each row, so that no change carries over to the next.
    DisplayConfig config = two_screens();
    c.change(config);
    const auto screens = list_screens(config);
    std::vector<std::string> ids;
    for (const auto& s : screens) ids.push_back(s.id);
    EXPECT_EQ(ids, c.ids);
    // The index counts the screens listed, not the adapters walked: when the first adapter is left
    // out, MON\B gets index 0 instead of 1.
    for (std::size_t i = 0; i < screens.size(); ++i) EXPECT_EQ(screens[i].index, static_cast<std::int32_t>(i));
  }

  // Clone mode: both monitors of the output carry its rectangles and modes.
  DisplayConfig clone = two_screens();
  // The new monitor has no description, yet it does not become "Screen 2": both monitors on D1
  // take the name found for that output, and the second gets a number.
  clone.adapters[0].monitors.push_back(monitor("MON\\C", ""));
  const auto screens = list_screens(clone);
  ASSERT_EQ(screens.size(), 3u);
  EXPECT_EQ(screens[1].size, screens[0].size);
  EXPECT_EQ(screens[1].modes, screens[0].modes);
  EXPECT_EQ(screens[1].name, "DELL U2720Q 2");
}

TEST(ListScreensTest, LaterRecordsOfTheSameDeviceReplaceEarlierOnes) {
  DisplayConfig c = two_screens();
  // A second record for D1, placed last. The screen must show 3840 x 2160 from here rather than
  // 2560 x 1440 from the earlier record, and still appear only once.
  c.monitors.push_back(rects("D1", {0, 0, 3840, 2160}, {0, 0, 3840, 2100}));
  c.paths->push_back({"D1", "LG"});
  const auto screens = list_screens(c);
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0].size, (Size{3840, 2160}));
  EXPECT_EQ(screens[0].name, "LG");
}

// The order of names is the monitor's own, then the description, then "Screen" with its position
// counted from 1. Names that come out equal are numbered from 2, and the first keeps its plain
// form.
TEST(ListScreensTest, NamesFallBackAndRepeatsAreNumbered) {
  struct Case {
    const char* what;
    void (*change)(DisplayConfig&);
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"paths could not be queried", [](DisplayConfig& c) { c.paths.reset(); },
       {"Generic PnP Monitor", "Generic PnP Monitor 2"}},
      {"a path whose source request failed",
       [](DisplayConfig& c) { (*c.paths)[0].source_device.reset(); }, {"Generic PnP Monitor", "Generic PnP Monitor 2"}},
      {"a path whose target request failed",
       [](DisplayConfig& c) { (*c.paths)[0].target_name.reset(); }, {"Generic PnP Monitor", "Generic PnP Monitor 2"}},
      {"no description either",
       [](DisplayConfig& c) {
         // With the paths gone D2 has only its description left, and the next line clears that. It
         // is the second screen, hence "Screen 2".
         c.paths.reset();
         c.adapters[1].monitors[0].string.clear();
       },
       {"Generic PnP Monitor", "Screen 2"}},
      {"three alike",
       [](DisplayConfig& c) {
         c.paths.reset();
         // Added to D1, so it is listed second, ahead of the monitor on D2.
         c.adapters[0].monitors.push_back(monitor("MON\\C"));
       },
       {"Generic PnP Monitor", "Generic PnP Monitor 2", "Generic PnP Monitor 3"}},
      {"case counts", [](DisplayConfig& c) { (*c.paths)[1].target_name = "dell u2720q"; },
       {"DELL U2720Q", "dell u2720q"}},
      {"a number that a monitor reports itself is passed over",
       [](DisplayConfig& c) {
         (*c.paths)[1].target_name = "DELL U2720Q";
         // D2 repeats the name of D1 and would become "DELL U2720Q 2", but D3 reports exactly that
         // name, so D2 gets 3. As D3 comes later in the list, the names of all screens must be
         // known before any number is given.
         c.adapters.push_back(adapter("D3", kAttached, {monitor("MON\\D", "DELL U2720Q 2")}));
         // Without a rectangle D3 would be left out and its name would not block the number 2.
         c.monitors.push_back(rects("D3", {2560, 0, 4480, 1080}, {2560, 0, 4480, 1080}));
       },
       {"DELL U2720Q", "DELL U2720Q 3", "DELL U2720Q 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DisplayConfig config = two_screens();
    c.change(config);
    EXPECT_EQ(names(list_screens(config)), c.names);
  }
}

TEST(ListScreensTest, DegenerateRectanglesGiveZeroSizes) {
  DisplayConfig c = two_screens();
  // The monitor's left and right edges are both 100, so its width is 0 while the height stays
  // 1440. The work area comes out at -100 by -40, and negative lengths count as 0.
  c.monitors[1] = rects("D1", {100, 0, 100, 1440}, {100, 50, 0, 10});
  // INT32_MAX - INT32_MIN is 4294967295, which is -1 as a signed 32-bit number and therefore gives
  // 0. Computed in 64 bits, the width would come out as 4294967295.
  c.monitors[0] = rects("D2", {INT32_MIN, 0, INT32_MAX, 1080}, {0, 0, 1920, 1040});
  const auto screens = list_screens(c);
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0].size, (Size{0, 1440}));
  EXPECT_EQ(screens[0].workArea, (Size{0, 0}));
  EXPECT_EQ(screens[1].size, (Size{0, 1080}));  // the difference wraps as a 32-bit number
  // A screen without a width lists no size of its own, and no mode fits it.
  EXPECT_TRUE(list_fullscreen_sizes(screens[0]).empty());
  // With a side of 0 there is not even the scaled-down size that a small work area otherwise gets.
  EXPECT_TRUE(list_window_sizes(screens[0].workArea).empty());
}

TEST(SizeRulesTest, SortLargestFirstWiderFirstWithoutRepeats) {
  // Largest means by area. 1920 x 1000, 1600 x 1200 and 1000 x 1920 all have 1,920,000 pixels, so
  // the width decides among them. The huge entry needs a 64-bit unsigned product: in 32 bits its
  // area would wrap to 1 and it would sort last.
  std::vector<Size> sizes{{1600, 1200}, {1280, 720}, {1920, 1000}, {1280, 720}, {4294967295u, 4294967295u},
                          {1000, 1920}, {1600, 1200}};
  // Works in place and also shortens the vector, here from seven entries to five.
  sort_sizes_largest_first(sizes);
  EXPECT_EQ(sizes, (std::vector<Size>{{4294967295u, 4294967295u}, {1920, 1000}, {1600, 1200}, {1000, 1920},
                                      {1280, 720}}));
  std::vector<Size> one{{1, 1}};
  sort_sizes_largest_first(one);
  EXPECT_EQ(one, (std::vector<Size>{{1, 1}}));
}

TEST(SizeRulesTest, WindowSizesFitStrictlyInsideTheWorkArea) {
  // For 1920 x 1040 the first fit is 1600 x 900, because 1680 x 1050 is too high. In 1280 x 720 no
  // standard size is strictly smaller, so one scaled size is expected: five sixths rounded down,
  // 1280 * 5 / 6 = 1066 and 720 * 5 / 6 = 600. The same rule turns 1 x 1 into 0 x 0.
  const std::pair<Size, std::vector<Size>> cases[] = {
      {{1920, 1040}, {{1600, 900}, {1440, 900}, {1366, 768}, {1280, 800}, {1280, 720}}},
      {{1280, 720}, {{1066, 600}}},
      {{1281, 721}, {{1280, 720}}},
      {{1280, 0}, {}},
      {{0, 0}, {}},
      {{1, 1}, {{0, 0}}},
      {{4294967295u, 4294967295u},
       {{5120, 2880}, {5120, 2160}, {3840, 2400}, {3840, 2160}, {3200, 1800}, {2880, 1800}, {3440, 1440},
        {2560, 1600}, {2560, 1440}, {2560, 1080}, {1920, 1200}, {1920, 1080}, {1680, 1050}, {1600, 900},
        {1440, 900}, {1366, 768}, {1280, 800}, {1280, 720}}},
  };
  for (const auto& [work, want] : cases) {
    SCOPED_TRACE(std::to_string(work.width) + "x" + std::to_string(work.height));
    EXPECT_EQ(list_window_sizes(work), want);
  }
  // The last row above has room for everything and lists 18 sizes, so this ties it to the full
  // table. A size added to the table needs both places changed.
  EXPECT_EQ(STANDARD_WINDOW_SIZES.size(), 18u);
}

// Leaves index and primary at their defaults. Tests that depend on the index set it afterwards.
Screen screen_with(Size size, Size work, std::vector<Size> modes) {
  Screen s;
  s.id = "MON";
  s.name = "M";
  s.size = size;
  s.workArea = work;
  s.modes = std::move(modes);
  return s;
}

TEST(SizeRulesTest, FullscreenSizesAreLargeModesThatFitPlusTheScreensOwn) {
  // The lower limit goes by area, not by side: 720 x 1280 stays because it has the same 921,600
  // pixels as 1280 x 720, while 1280 x 719 with 920,320 is dropped. 2560 x 1600 is too high and
  // 2561 x 1440 too wide. The screen's own 2560 x 1440 is listed although no mode names it.
  const Screen big = screen_with({2560, 1440}, {2560, 1400},
                                 {{1280, 720}, {720, 1280}, {1280, 719}, {1024, 768}, {2560, 1600}, {1920, 1000},
                                  {1600, 1200}, {1920, 1080}, {1920, 1080}, {2561, 1440}});
  EXPECT_EQ(list_fullscreen_sizes(big), (std::vector<Size>{{2560, 1440}, {1920, 1080}, {1920, 1000}, {1600, 1200},
                                                             {1280, 720}, {720, 1280}}));
  // 1024 x 768 has only 786,432 pixels, below the limit, but it is the screen's own size and so
  // stays. Otherwise this screen would have nothing to offer in full screen.
  const Screen small = screen_with({1024, 768}, {1024, 728}, {{1024, 768}, {800, 600}});
  EXPECT_EQ(list_fullscreen_sizes(small), (std::vector<Size>{{1024, 768}}));
}

TEST(SizeRulesTest, ResolveModeSizeByMode) {
  const Screen s = screen_with({1920, 1080}, {1920, 1040}, {{1920, 1080}, {1600, 900}, {1280, 720}});
  struct Case {
    DisplayMode mode;
    Size requested;
    Size want;
  };
  // Borderless ignores the request and takes the screen's size. Full screen accepts a listed size
  // and otherwise takes the screen's own. Windowed accepts 640 x 360 up to the whole work area,
  // both ends included, and otherwise takes the first entry of the window list, 1600 x 900 here.
  const Case cases[] = {
      {DisplayMode::Borderless, {1280, 720}, {1920, 1080}},
      {DisplayMode::Borderless, {0, 0}, {1920, 1080}},
      {DisplayMode::Fullscreen, {1600, 900}, {1600, 900}},
      {DisplayMode::Fullscreen, {1366, 768}, {1920, 1080}},  // not one of its full-screen sizes
      {DisplayMode::Fullscreen, {0, 0}, {1920, 1080}},
      {DisplayMode::Windowed, {640, 360}, {640, 360}},
      {DisplayMode::Windowed, {639, 360}, {1600, 900}},
      {DisplayMode::Windowed, {640, 359}, {1600, 900}},
      {DisplayMode::Windowed, {1920, 1040}, {1920, 1040}},  // the whole work area is accepted here
      {DisplayMode::Windowed, {1920, 1041}, {1600, 900}},
      {DisplayMode::Windowed, {1921, 1000}, {1600, 900}},
      {DisplayMode::Windowed, {0, 0}, {1600, 900}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(mode_name(c.mode)) + " " + std::to_string(c.requested.width) + "x" +
                 std::to_string(c.requested.height));
    EXPECT_EQ(resolve_mode_size(s, c.mode, c.requested), c.want);
  }
  // A work area that offers no window size: the work area itself.
  const Screen flat = screen_with({1280, 0}, {1280, 0}, {});
  EXPECT_EQ(resolve_mode_size(flat, DisplayMode::Windowed, {0, 0}), (Size{1280, 0}));
}

TEST(FindChosenScreenTest, ByIdAndIndexElseByIdElseGone) {
  std::vector<Screen> screens{screen_with({1920, 1080}, {1920, 1040}, {}), screen_with({2560, 1440}, {2560, 1400}, {}),
                              screen_with({1280, 1024}, {1280, 1024}, {})};
  // Two screens share an id, so only the index can tell them apart.
  screens[0].id = "SAME";
  screens[1].id = "SAME";
  screens[2].id = "OTHER";
  // screen_with() gives each screen the same index, so the positions have to be filled in here.
  for (std::int32_t i = 0; i < 3; ++i) screens[static_cast<std::size_t>(i)].index = i;

  struct Case {
    Choice choice;
    std::optional<Choice> want;
  };
  // The screens differ in size, so the resolved size also reveals which one was picked: borderless
  // with index 1 must give 2560 x 1440. For "OTHER" the saved index 0 belongs to a screen with
  // another id, so the id decides, and 1280 x 720 becomes 1280 x 1024 because that screen lists no
  // modes.
  const Case cases[] = {
      {{"SAME", 1, DisplayMode::Borderless, {1, 1}}, Choice{"SAME", 1, DisplayMode::Borderless, {2560, 1440}}},
      {{"SAME", 0, DisplayMode::Windowed, {1280, 720}}, Choice{"SAME", 0, DisplayMode::Windowed, {1280, 720}}},
      // Neither has the index: the first with the id, carrying its own index.
      {{"SAME", 7, DisplayMode::Windowed, {9999, 720}}, Choice{"SAME", 0, DisplayMode::Windowed, {1600, 900}}},
      {{"OTHER", 0, DisplayMode::Fullscreen, {1280, 720}}, Choice{"OTHER", 2, DisplayMode::Fullscreen, {1280, 1024}}},
      {{"same", 0, DisplayMode::Borderless, {0, 0}}, std::nullopt},
      {{"", 0, DisplayMode::Borderless, {0, 0}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(choice_to_json(c.choice).dump());
    const auto got = find_chosen_screen(screens, c.choice);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), "That screen is no longer connected");
    }
  }
  // With no screens at all the answer is the same refusal, not a fallback to some default.
  EXPECT_EQ(find_chosen_screen({}, Choice{"SAME", 0, DisplayMode::Borderless, {}}).error(),
            "That screen is no longer connected");
}

TEST(ScreenJsonTest, KeysInOrderWithComputedSizeLists) {
  const Screen s = screen_with({1920, 1080}, {1920, 1040}, {{1920, 1080}, {1600, 900}});
  // The comparison is on text, so it pins the order of the members as well. The raw modes do not
  // appear: the page gets the two computed lists, and the window list comes from the work area,
  // which is why it starts at 1600 x 900.
  EXPECT_EQ(screen_to_json(s).dump(),
            R"({"id":"MON","index":0,"name":"M","size":[1920,1080],"workArea":[1920,1040],"primary":false,)"
            R"("fullscreenSizes":[[1920,1080],[1600,900]],)"
            R"("windowSizes":[[1600,900],[1440,900],[1366,768],[1280,800],[1280,720]]})");
}

}  // namespace
}  // namespace corbelwick::launcher
