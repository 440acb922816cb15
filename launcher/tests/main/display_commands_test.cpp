// display_status and set_display through the dispatcher, on the blocking pool: JSON in and out,
// the argument reader's errors before the command's refusals, nothing stored when refused.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "backend_harness.hpp"
#include "main/settings.hpp"
#include "platform/displays.hpp"
#include "temp_dir.hpp"

namespace corbelwick::launcher {
namespace {

namespace fs = std::filesystem;
using test::Backend;
using test::Json;

// The game's saved data below a temporary XDG_DATA_HOME, for the one test that sets it.

platform::DisplayConfig two_screens() {
  const auto config = platform::parse_display_config(R"({
    "monitors": [{"device": "D1", "monitor": [0, 0, 1920, 1080], "work": [0, 0, 1920, 1040]},
                 {"device": "D2", "monitor": [1920, 0, 4480, 1440], "work": [1920, 0, 4480, 1400]}],
    "paths": [{"source": "D2", "target": "Right"}],
    "adapters": [
      {"name": "D1", "flags": 1, "monitors": [{"string": "Left", "flags": 3, "id": "MON\\A"}],
       "modes": [[1920, 1080]]},
      {"name": "D2", "flags": 5, "monitors": [{"string": "x", "flags": 3, "id": "MON\\B"}],
       "modes": [[2560, 1440], [1920, 1080]]}]})");
  EXPECT_TRUE(config) << config.error();
  return config.value_or(platform::DisplayConfig{});
}

std::string arg_error(const std::string& reason) { return "the arguments of set_display could not be read: " + reason; }

TEST(DisplayCommands, StatusAndSetDisplayThroughTheDispatcher) {
  test::Home home;
  fs::create_directories(home.game_file().parent_path());
  std::ofstream(home.game_file()) << "[/Script/CorbelwickGame.CorbelwickGameUserSettings]\r\n"
                                     "DisplayID=MON\\A\r\nFullscreenMode=2\r\nbWindowModeChosen=True\r\n"
                                     "ResolutionSizeX=1600\r\nResolutionSizeY=900\r\n";
  platform::FixedDisplayLayer layer(two_screens());
  Backend b(home.settings_path());
  b.state->displays = &layer;

  const Json saved = b.call("display_status")["value"];
  EXPECT_EQ(saved["source"], "saved");
  EXPECT_EQ(saved["current"].dump(), R"({"screenId":"MON\\A","screenIndex":0,"mode":"windowed","size":[1600,900]})");
  ASSERT_EQ(saved["screens"].size(), 2u);
  EXPECT_EQ(saved["screens"][1]["name"], "Right");
  // Members reach the page in the order the backend wrote them.
  const std::string& raw = b.sink.raw.back();
  EXPECT_LT(raw.find("\"screens\""), raw.find("\"current\""));
  EXPECT_LT(raw.find("\"current\""), raw.find("\"source\""));

  // Refusals in their order, the argument reader's first; nothing stored by any of them.
  struct Case {
    std::string args;
    std::string refusal;
  };
  const Case refused[] = {
      {R"({})", arg_error("missing field `choice`")},
      {R"({"choice":null})", arg_error("invalid type: null, expected struct Choice")},
      {R"({"choice":["MON\\B",1,"Windowed",[1280,720]]})", arg_error("unknown variant `Windowed`")},
      {R"({"choice":{"screenId":"MON\\B","screenIndex":1,"mode":"windowed"}})", arg_error("missing field `size`")},
      {R"({"choice":["MON\\B",1,"windowed",[1280,720]],"choice":["MON\\B",1,"windowed",[1280,720]]})",
       arg_error("duplicate field `choice`")},
      {R"({"choice":["MON\\B",2147483648,"windowed",[1280,720]]})", arg_error("invalid value: integer `2147483648`")},
      {R"({"choice":["GONE",0,"windowed",[1280,720]]})", "That screen is no longer connected"},
  };
  for (const auto& c : refused) {
    const std::string got = b.refusal("set_display", c.args);
    EXPECT_TRUE(got.starts_with(c.refusal)) << c.args << "\n got: " << got;
  }
  b.state->playing->store(true);
  EXPECT_EQ(b.refusal("set_display", R"({"choice":["GONE",0,"windowed",[1280,720]]})"),
            "Close the game first: it keeps its own display settings while it runs");
  // Even while playing, an argument that cannot be read is the reader's refusal.
  EXPECT_TRUE(b.refusal("set_display", R"({"choice":7})").starts_with(arg_error("")));
  b.state->playing->store(false);
  EXPECT_FALSE(fs::exists(home.settings_path()));
  EXPECT_FALSE(settings_snapshot(*b.state).display.has_value());

  // Accepted with a stale index and an extra member; the reply is the fitted, stored choice.
  const Json applied =
      b.call("set_display", R"({"extra":[1,{"a":2}],"choice":{"mode":{"windowed":null},"size":[9999,9999],)"
                            R"("screenIndex":0,"screenId":"MON\\B","note":"x"}})");
  ASSERT_TRUE(applied.value("ok", false)) << applied.dump();
  EXPECT_EQ(applied["value"].dump(), R"({"screenId":"MON\\B","screenIndex":1,"mode":"windowed","size":[1920,1200]})");
  EXPECT_EQ(load_settings(home.settings_path()).display,
            (Choice{"MON\\B", 1, DisplayMode::Windowed, {1920, 1200}}));

  const Json pending = b.call("display_status")["value"];
  EXPECT_EQ(pending["source"], "pending");
  EXPECT_EQ(pending["current"], applied["value"]);
}

TEST(DisplayCommands, AnswerWhileScreensComeAndGo) {
  // The commands run on the blocking pool while another thread plugs a screen in and out: each
  // call answers, and the last choice sent is the one stored.
  corbelwick::test::TempDir dir;
  platform::FixedDisplayLayer layer(two_screens());
  Backend b(dir.path() / "settings.json");
  b.state->displays = &layer;
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    bool both = true;
    while (!stop.load()) {
      platform::DisplayConfig c = two_screens();
      if (!both) c.adapters.pop_back();
      layer.set(std::move(c));
      both = !both;
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 40; ++i) {
    const std::string size = std::to_string(1280 + i);
    const Json set = b.call("set_display", R"({"choice":["MON\\A",0,"windowed",[)" + size + R"(,720]]})");
    EXPECT_TRUE(set.value("ok", false)) << set.dump();
    const Json status = b.call("display_status");
    EXPECT_TRUE(status.value("ok", false)) << status.dump();
  }
  stop = true;
  flipper.join();
  const auto stored = load_settings(dir.path() / "settings.json").display;
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, (Choice{"MON\\A", 0, DisplayMode::Windowed, {1319, 720}}));
  EXPECT_EQ(settings_snapshot(*b.state).display, stored);
}

}  // namespace
}  // namespace corbelwick::launcher
