/*
 * Runs read_display_status and apply_display_choice against made-up screens, a settings file and
 * the game's own file. A status takes the current choice from the first source that applies: the
 * stored choice while its screen is attached (`pending`), then the game's file (`saved`), then a
 * borderless default (`default`). Applying fits the choice to its screen, then stores it in memory
 * and on disk. Each fixture test has its own AppState, whose displays point at a layer that the
 * test can change between calls; the last test runs many threads against a real X server.
 */
#include "display/display_commands.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "main/settings.hpp"
#include "platform/displays.hpp"
#include "printers.hpp"
#include "temp_dir.hpp"
#include "xvfb_server.hpp"

namespace corbelwick::launcher {
namespace {

namespace fs = std::filesystem;

using platform::DisplayConfig;

// Keys count only under this section; a file with `[Other]` instead reads as if it held none.
const std::string kHeader = "[/Script/CorbelwickGame.CorbelwickGameUserSettings]\n";

// Screen 0 "MON\A": 1920 x 1080 with a taskbar. Screen 1 "MON\B": the primary, 2560 x 1440.
DisplayConfig two_screens(platform::DisplayRect second_work = {1920, 0, 4480, 1400}) {
  DisplayConfig c;
  // Rectangles are left, top, right, bottom: the second is 4480 - 1920 = 2560 wide, and its
  // default work area ends at 1400, 40 above the bottom.
  c.monitors = {platform::MonitorInfo{"D1", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}},
                platform::MonitorInfo{"D2", {1920, 0, 4480, 1440}, second_work}};
  c.paths.emplace();
  // What the status makes of a row: `MON\A` becomes the screen's id, `Left` its name and the last
  // list its fullscreen sizes. Only the second row carries the primary flag.
  c.adapters = {
      {{"D1", "GPU", platform::kDisplayActive, ""}, {{"M1", "Left", 0x3, "MON\\A"}}, {{1920, 1080}, {1280, 720}}},
      {{"D2", "GPU", platform::kDisplayActive | platform::kDisplayPrimary, ""},
       {{"M2", "Right", 0x3, "MON\\B"}},
       {{2560, 1440}, {1920, 1080}, {1600, 900}}},
  };
  return c;
}

class DisplayCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("display_commands_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left; process id and test name
    // keep simultaneous runs apart.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The `config` folder is not created here, so the first save has to make it.
    state_.settings_path = dir_ / "config" / "settings.json";
    state_.settings = default_settings();
    state_.displays = &layer_;
    game_file_ = dir_ / "GameUserSettings.ini";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write_game_file(const std::string& bytes) const {
    std::ofstream(game_file_, std::ios::binary | std::ios::trunc) << bytes;
  }
  DisplayStatus status() { return read_display_status(state_, game_file_); }
  std::optional<Choice> stored() { return settings_snapshot(state_).display; }
  // Read from disk, past the copy in memory, so a test can tell a choice that was merely kept from
  // one that was also saved.
  std::optional<Choice> stored_in_file() { return load_settings(state_.settings_path).display; }

  fs::path dir_;
  fs::path game_file_;
  // Declared before state_, which holds a pointer to it and so is destroyed first.
  platform::FixedDisplayLayer layer_{two_screens()};
  AppState state_;
};

// The screen is found by exact id, then by index, then as the primary one. The mode counts only
// with bWindowModeChosen: 0 is fullscreen, 2 windowed, and 1 or an unknown 7 borderless. The size
// is then fitted: borderless takes the screen's size, fullscreen falls back to it from an unlisted
// size such as 1366 x 768, and a 1920 x 1080 window on a 1920 x 1040 work area becomes 1600 x 900.
TEST_F(DisplayCommandsTest, CurrentChoiceFromTheGamesFile) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no file
    // `saved` needs only a readable file: an empty one counts, while a missing one or one that is
    // not UTF-8 gives `default`.
    std::string_view source;
    Choice want;
  };
  // Has no bWindowModeChosen: the first case adds it and gets the window, the second does not and
  // gets borderless despite FullscreenMode=2.
  const std::string saved =
      kHeader + "DisplayID=MON\\B\nDisplayIndex=1\nFullscreenMode=2\nResolutionSizeX=1600\nResolutionSizeY=900\n";
  const Case cases[] = {
      {"windowed as the game saved it", saved + "bWindowModeChosen=True\n", "saved",
       {"MON\\B", 1, DisplayMode::Windowed, {1600, 900}}},
      {"mode not chosen in the game: borderless", saved, "saved", {"MON\\B", 1, DisplayMode::Borderless, {2560, 1440}}},
      {"windowed fullscreen", kHeader + "DisplayID=MON\\B\nFullscreenMode=1\nbWindowModeChosen=true\n", "saved",
       {"MON\\B", 1, DisplayMode::Borderless, {2560, 1440}}},
      {"an unknown mode number", kHeader + "FullscreenMode=7\nbWindowModeChosen=true\n", "saved",
       {"MON\\B", 1, DisplayMode::Borderless, {2560, 1440}}},
      {"fullscreen at one of its sizes",
       kHeader + "DisplayIndex=1\nFullscreenMode=0\nbWindowModeChosen=true\nResolutionSizeX=1920\nResolutionSizeY=1080\n",
       "saved", {"MON\\B", 1, DisplayMode::Fullscreen, {1920, 1080}}},
      {"fullscreen at a size it does not have",
       kHeader + "DisplayIndex=1\nFullscreenMode=0\nbWindowModeChosen=true\nResolutionSizeX=1366\nResolutionSizeY=768\n",
       "saved", {"MON\\B", 1, DisplayMode::Fullscreen, {2560, 1440}}},
      {"windowed larger than the work area",
       kHeader + "DisplayIndex=0\nFullscreenMode=2\nbWindowModeChosen=true\nResolutionSizeX=1920\nResolutionSizeY=1080\n",
       "saved", {"MON\\A", 0, DisplayMode::Windowed, {1600, 900}}},
      {"empty file: the primary screen", "", "saved", {"MON\\B", 1, DisplayMode::Borderless, {2560, 1440}}},
      {"no accepted section", "[Other]\nDisplayIndex=0\n", "saved", {"MON\\B", 1, DisplayMode::Borderless, {2560, 1440}}},
      {"no file", std::nullopt, "default", {"MON\\B", 1, DisplayMode::Borderless, {2560, 1440}}},
      {"not UTF-8 counts as no file", kHeader + "DisplayIndex=0\n\xFF", "default",
       {"MON\\B", 1, DisplayMode::Borderless, {2560, 1440}}},
      {"an id no screen has, index 0: the first screen", kHeader + "DisplayID=GONE\nDisplayIndex=0\n", "saved",
       {"MON\\A", 0, DisplayMode::Borderless, {1920, 1080}}},
      {"no id, an index past the list: the primary", kHeader + "DisplayIndex=2\n", "saved",
       {"MON\\B", 1, DisplayMode::Borderless, {2560, 1440}}},
      {"the id wins over a stale index", kHeader + "DisplayID=MON\\A\nDisplayIndex=1\n", "saved",
       {"MON\\A", 0, DisplayMode::Borderless, {1920, 1080}}},
      {"ids compare exactly", kHeader + "DisplayID=mon\\a\n", "saved",
       {"MON\\B", 1, DisplayMode::Borderless, {2560, 1440}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the file of the case before, or the `no file` case would read it; removing a missing
    // file is no error.
    fs::remove(game_file_);
    if (c.file) write_game_file(*c.file);
    const DisplayStatus got = status();
    EXPECT_EQ(got.source, c.source);
    ASSERT_TRUE(got.current.has_value());
    EXPECT_EQ(*got.current, c.want);
    EXPECT_EQ(got.screens.size(), 2u);
  }
}

TEST_F(DisplayCommandsTest, NoScreenGivesNoCurrentChoiceAndTheFilesSource) {
  layer_.set({});
  EXPECT_EQ(status().source, "default");
  EXPECT_FALSE(status().current.has_value());
  write_game_file(kHeader + "DisplayIndex=0\n");
  const DisplayStatus got = status();
  EXPECT_EQ(got.source, "saved");
  EXPECT_FALSE(got.current.has_value());
  EXPECT_TRUE(got.screens.empty());
  EXPECT_EQ(display_status_to_json(got).dump(), R"({"screens":[],"current":null,"source":"saved"})");
}

TEST_F(DisplayCommandsTest, StatusJsonHoldsScreensCurrentAndSourceInOrder) {
  // Window sizes are those that fit the work area, widest first: 1680 x 1050 is listed for the
  // 1400 high area but not for the 1040 high one. No game file was written, hence `default` and
  // the primary screen.
  EXPECT_EQ(display_status_to_json(status()).dump(),
            R"({"screens":[{"id":"MON\\A","index":0,"name":"Left","size":[1920,1080],"workArea":[1920,1040],)"
            R"("primary":false,"fullscreenSizes":[[1920,1080],[1280,720]],)"
            R"("windowSizes":[[1600,900],[1440,900],[1366,768],[1280,800],[1280,720]]},)"
            R"({"id":"MON\\B","index":1,"name":"Right","size":[2560,1440],"workArea":[2560,1400],"primary":true,)"
            R"("fullscreenSizes":[[2560,1440],[1920,1080],[1600,900]],)"
            R"("windowSizes":[[1920,1200],[1920,1080],[1680,1050],[1600,900],[1440,900],[1366,768],[1280,800],)"
            R"([1280,720]]}],)"
            R"("current":{"screenId":"MON\\B","screenIndex":1,"mode":"borderless","size":[2560,1440]},)"
            R"("source":"default"})");
}

TEST_F(DisplayCommandsTest, SetDisplayStoresTheFittedChoiceAsPendingUntilPlayClearsIt) {
  write_game_file(kHeader + "DisplayIndex=0\n");
  // A stale index of an attached id, windowed larger than the work area.
  const auto applied = apply_display_choice(state_, {"MON\\B", 0, DisplayMode::Windowed, {2560, 1440}});
  ASSERT_TRUE(applied.has_value()) << applied.error();
  // The id decides, so index 0 becomes 1. A height of 1440 is more than the 1400 of the work area,
  // so the size becomes the first listed one, 1920 x 1200.
  const Choice fitted{"MON\\B", 1, DisplayMode::Windowed, list_window_sizes({2560, 1400}).front()};
  EXPECT_EQ(*applied, fitted);
  EXPECT_EQ(stored(), fitted);
  EXPECT_EQ(stored_in_file(), fitted);

  DisplayStatus got = status();
  EXPECT_EQ(got.source, "pending");
  EXPECT_EQ(got.current, fitted);

  // Stored again even when nothing changes.
  fs::remove(state_.settings_path);
  ASSERT_TRUE(apply_display_choice(state_, fitted).has_value());
  EXPECT_EQ(stored_in_file(), fitted);

  // Play passes the choice to the game and forgets it: the game's file speaks again.
  ASSERT_TRUE(update_settings(state_, [](Settings& s) -> std::expected<void, std::string> {
                s.display.reset();
                return {};
              }).has_value());
  got = status();
  EXPECT_EQ(got.source, "saved");
  EXPECT_EQ(got.current, (Choice{"MON\\A", 0, DisplayMode::Borderless, {1920, 1080}}));
}

TEST_F(DisplayCommandsTest, PendingChoiceIsFittedAfreshAndIgnoredWhileItsScreenIsGone) {
  const Choice chosen{"MON\\B", 1, DisplayMode::Windowed, {2400, 1350}};
  ASSERT_TRUE(apply_display_choice(state_, chosen).has_value());
  // 2400 x 1350 is not among the listed window sizes, but it fits 2560 x 1400 and is kept as
  // given.
  EXPECT_EQ(stored(), chosen);

  // The taskbar grew: reported fitted again, stored as it was.
  layer_.set(two_screens({1920, 0, 4480, 1300}));
  DisplayStatus got = status();
  EXPECT_EQ(got.source, "pending");
  // A height of 1350 is more than the 1300 now left, so the first listed size takes its place, in
  // the report alone.
  EXPECT_EQ(got.current, (Choice{"MON\\B", 1, DisplayMode::Windowed, list_window_sizes({2560, 1300}).front()}));
  EXPECT_EQ(stored(), chosen);

  // Its screen unplugged: the game's file (here none) speaks; the choice stays for the next Play.
  DisplayConfig one = two_screens();
  // Dropping the adapter row is enough to make the screen gone, though `monitors` still lists it.
  // The primary flag goes with it, so the default falls to the remaining screen.
  one.adapters.pop_back();
  layer_.set(one);
  got = status();
  EXPECT_EQ(got.source, "default");
  EXPECT_EQ(got.current, (Choice{"MON\\A", 0, DisplayMode::Borderless, {1920, 1080}}));
  EXPECT_EQ(stored(), chosen);
  EXPECT_EQ(stored_in_file(), chosen);
}

TEST_F(DisplayCommandsTest, SetDisplayRefusals) {
  const Choice earlier{"MON\\A", 0, DisplayMode::Fullscreen, {1280, 720}};
  ASSERT_TRUE(apply_display_choice(state_, earlier).has_value());

  // While the game plays: refused before anything else, even for a screen that is gone.
  state_.playing->store(true);
  // GONE would be refused for its own reason too, so this text shows that the playing check comes
  // first.
  EXPECT_EQ(apply_display_choice(state_, {"GONE", 0, DisplayMode::Borderless, {}}).error(),
            "Close the game first: it keeps its own display settings while it runs");
  EXPECT_EQ(apply_display_choice(state_, {"MON\\B", 1, DisplayMode::Borderless, {}}).error(),
            "Close the game first: it keeps its own display settings while it runs");
  state_.playing->store(false);

  // Index 1 is attached, but the choice does not fall back to it as a reading of the game's file
  // would: only the id counts here.
  EXPECT_EQ(apply_display_choice(state_, {"GONE", 1, DisplayMode::Borderless, {}}).error(),
            "That screen is no longer connected");
  layer_.set({});
  EXPECT_EQ(apply_display_choice(state_, earlier).error(), "That screen is no longer connected");
  layer_.set(two_screens());
  EXPECT_EQ(stored(), earlier);
  EXPECT_EQ(stored_in_file(), earlier);

  // A job runs: accepted all the same.
  ASSERT_FALSE(claim_job_slot(state_, JobKind::Verify).has_value());
  EXPECT_TRUE(apply_display_choice(state_, {"MON\\B", 1, DisplayMode::Borderless, {}}).has_value());
  clear_job_slot(state_);
}

TEST_F(DisplayCommandsTest, SetDisplayReportsAFailedSaveAndKeepsTheOldChoice) {
  const Choice earlier{"MON\\A", 0, DisplayMode::Borderless, {1920, 1080}};
  ASSERT_TRUE(apply_display_choice(state_, earlier).has_value());
  // The settings folder's place taken by a file: the folder cannot be made.
  state_.settings_path = dir_ / "blocked" / "settings.json";
  std::ofstream(dir_ / "blocked") << "x";
  const auto refused = apply_display_choice(state_, {"MON\\B", 1, DisplayMode::Borderless, {}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("(os error "), std::string::npos) << refused.error();
  // stored() reads memory: a choice that could not be saved must not stay there either.
  EXPECT_EQ(stored(), earlier);
}

// ---- a real X server ------------------------------------------------------------------------

TEST(DisplayCommandsOnXvfb, ManyCallsOfBothCommandsAtOnceAllSeeTheScreen) {
  // The page asks for the status on every focus and a player may click through the choices: the
  // calls overlap on the blocking pool, and none of them may miss the one screen that is there.
  // The server resets whenever its last client leaves, as one started for this program alone
  // does: a reading that connects while it resets is turned away.
  const test::XvfbServer server(test::XvfbServer::Reset::WhenIdle);
  if (server.name().empty()) GTEST_SKIP() << "Xvfb is not available";
  const test::TempDir dir;
  AppState state;
  state.settings_path = dir.path() / "settings.json";
  state.settings = default_settings();
  // A server that is there: the wait for one that never answers must not cut a reading short
  // because a busy machine was slow to open the connection.
  constexpr std::chrono::milliseconds kNoHurry = std::chrono::minutes(1);
  // The screen's id from a layer of its own, so that the commands' layer is first used by them.
  const std::vector<Screen> screens = list_screens(*platform::x11_display_layer(server.name(), kNoHurry));
  ASSERT_EQ(screens.size(), 1u);
  const Choice choice{screens[0].id, 0, DisplayMode::Borderless, {}};
  const auto layer = platform::x11_display_layer(server.name(), kNoHurry);
  state.displays = layer.get();

  constexpr int kCalls = 50;
  std::atomic<int> stored{0};
  std::atomic<int> saw_screen{0};
  // The count must match the threads started below, two per round: with fewer threads none would
  // pass the latch.
  std::latch start(2 * kCalls);
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.emplace_back([&] {
      start.arrive_and_wait();
      if (apply_display_choice(state, choice).has_value()) ++stored;
    });
    calls.emplace_back([&] {
      start.arrive_and_wait();
      // No game file exists at this path, so the answer comes from the stored choice or the
      // default, depending on which threads ran first. Both lead to the one screen, so the count
      // does not depend on timing.
      const DisplayStatus status = read_display_status(state, dir.path() / "GameUserSettings.ini");
      if (status.screens.size() == 1 && status.current && status.current->screenId == choice.screenId) ++saw_screen;
    });
  }
  // Joined before the counters are read and before the locals that the threads captured by
  // reference go out of scope.
  for (auto& call : calls) call.join();
  EXPECT_EQ(stored.load(), kCalls) << "set_display calls that found the screen";
  EXPECT_EQ(saw_screen.load(), kCalls) << "display_status calls that saw the screen";
}

}  // namespace
}  // namespace corbelwick::launcher
