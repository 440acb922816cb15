// The settings file: the tolerant reader over a table of files, the exact layout the writer
// leaves, and saves that fail or overlap.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "file_text.hpp"
#include "hang_watchdog.hpp"
#include "main/app_state.hpp"
#include "main/settings.hpp"
#include "temp_dir.hpp"

namespace corbelwick::launcher {
namespace {

namespace fs = std::filesystem;

// Keeps the environment variables a test changes, and puts them back.
class EnvGuard {
 public:
  // The value is copied into a string because a later setenv can invalidate the pointer getenv
  // returned. An unset variable is kept as nullopt, which stays distinct from one set to an empty
  // string.
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  // A variable that was set gets its old value back, even an empty one, and one that was absent is
  // removed again. This runs on every way out of a test, including a failed ASSERT that returns
  // early.
  ~EnvGuard() {
    for (const auto& [n, v] : saved_) {
      if (v) ::setenv(n.c_str(), v->c_str(), 1);
      else ::unsetenv(n.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The defaults match what a file with only the two required members yields: the channel not
// chosen, no store and no display. Rows of the tables below can so name just what they set.
Settings make(std::string dir, std::string channel, bool chosen = false,
              std::optional<std::string> store = std::nullopt, std::optional<Choice> display = std::nullopt) {
  // Aggregate initialisation goes by position, so these arguments must stay in the order in which
  // Settings declares its fields.
  return Settings{std::move(dir), std::move(channel), chosen, std::move(store), std::move(display)};
}

TEST(LoadSettings, TakesWhatItCanReadAndGivesTheDefaultsForAnythingElse) {
  EnvGuard env{"XDG_DATA_HOME"};
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  // The variable was fixed just above, so the default folder is known exactly: the data home
  // followed by Programs/corbelwick.
  const Settings defaults = make("/data/home/Programs/corbelwick", "stable");
  const Choice choice{"DISPLAY1", 1, DisplayMode::Windowed, {1280, 720}};
  struct Case {
    const char* what;
    std::string file;
    Settings expected;
  };
  // Rows down to "array of five" are taken, and the rest give the defaults as a whole. Nothing is
  // merged: "no channel" has a readable installDir of /g, yet the expected folder is the default
  // one. A null is accepted for store and display but not for channelChosen, and a repeated key
  // spoils the file even when its first value was null.
  const Case cases[] = {
      {"two members", R"({"installDir":"/g","channel":"beta"})", make("/g", "beta")},
      {"every member", R"({"installDir":"/g","channel":"beta","channelChosen":true,"store":"http://s",
         "display":{"screenId":"DISPLAY1","screenIndex":1,"mode":"windowed","size":[1280,720]}})",
       make("/g", "beta", true, "http://s", choice)},
      {"members in any order, white space around", " \r\n\t{\"channel\":\"stable\",\"installDir\":\"C:\\\\G\"}\n ",
       make("C:\\G", "stable")},
      {"an unknown key is skipped", R"({"installDir":"/g","theme":{"a":[1,null]},"channel":"x"})", make("/g", "x")},
      {"store and display null", R"({"installDir":"/g","channel":"beta","store":null,"display":null})",
       make("/g", "beta")},
      {"an empty folder and an odd channel stay", R"({"installDir":"","channel":"nightly"})", make("", "nightly")},
      {"array of two", R"(["/g","beta"])", make("/g", "beta")},
      {"array of five", R"(["/g","beta",true,null,["DISPLAY1",1,"windowed",[1280,720]]])",
       make("/g", "beta", true, std::nullopt, choice)},
      {"no file", "", defaults},
      {"no channel", R"({"installDir":"/g"})", defaults},
      {"channelChosen null", R"({"installDir":"/g","channel":"beta","channelChosen":null})", defaults},
      {"installDir twice", R"({"installDir":"/g","channel":"beta","installDir":"/h"})", defaults},
      {"store twice, first null", R"({"installDir":"/g","channel":"beta","store":null,"store":"s"})", defaults},
      {"key in another case", R"({"InstallDir":"/g","channel":"beta"})", defaults},
      {"a number for a string", R"({"installDir":7,"channel":"beta"})", defaults},
      {"an invalid display", R"({"installDir":"/g","channel":"beta","display":{"screenId":"a"}})", defaults},
      {"six elements", R"(["/g","beta",true,null,null,1])", defaults},
      {"one element", R"(["/g"])", defaults},
      {"byte-order mark", "\xEF\xBB\xBF{\"installDir\":\"/g\",\"channel\":\"beta\"}", defaults},
      {"text after the value", R"({"installDir":"/g","channel":"beta"} x)", defaults},
      {"a second value", R"({"installDir":"/g","channel":"beta"}{})", defaults},
      {"not UTF-8", "{\"installDir\":\"/g\xFF\",\"channel\":\"beta\"}", defaults},
      {"a lone surrogate", R"({"installDir":"/g\ud800","channel":"beta"})", defaults},
      {"cut short", R"({"installDir":"/g","channel":"be)", defaults},
      {"nested too deep", std::string(10000, '['), defaults},
      {"a string", R"("settings")", defaults},
      {"null", "null", defaults},
  };
  corbelwick::test::TempDir dir;
  for (const auto& c : cases) {
    const fs::path file = dir.path() / "settings.json";
    // All rows share one path, so the text of the previous row has to go first; otherwise "no
    // file" would read whatever was left there.
    fs::remove(file);
    // An empty text stands for a missing file here. A file that exists with zero bytes is not in
    // this table; the next test covers it with the cut of length 0.
    if (!c.file.empty()) corbelwick::test::write_file(file, c.file);
    EXPECT_EQ(load_settings(file), c.expected) << c.what;
    if (!c.file.empty()) {
      EXPECT_EQ(corbelwick::test::read_file(file), c.file) << c.what << ": the file is never written";
    }
  }
  // A folder where the file should be, and an unreadable file.
  fs::create_directory(dir.path() / "folder.json");
  // Opening a folder for reading can succeed on POSIX systems while the read itself fails, so this
  // is a different path from a missing file.
  EXPECT_EQ(load_settings(dir.path() / "folder.json"), defaults);
}

TEST(LoadSettings, NeverStopsOnAnyContent) {
  // Every cut and every single-byte change of a valid file, and random bytes: the reader takes
  // the file or gives the defaults, and never stops the program.
  const std::string valid = R"({"installDir":"/g","channel":"beta","channelChosen":true,"store":"s",)"
                            R"("display":{"screenId":"D","screenIndex":0,"mode":{"windowed":null},"size":[1,2]}})";
  std::vector<std::string> files;
  // The bound is inclusive, so the list runs from the empty text at index 0 to the whole valid
  // text at index valid.size().
  for (std::size_t n = 0; n <= valid.size(); ++n) files.push_back(valid.substr(0, n));
  // Each position is overwritten in turn with 15 bytes that matter to a JSON reader: quotes,
  // brackets, separators, number parts, a NUL and a byte that UTF-8 never uses. The length is
  // given explicitly because a string_view built from the literal alone would end at the NUL and
  // lose the last four.
  for (std::size_t i = 0; i < valid.size(); ++i)
    for (const char c : std::string_view("\"\\{}[],:0-e\x00\xff n", 15)) {
      std::string changed = valid;
      changed[i] = c;
      files.push_back(std::move(changed));
    }
  // A fixed start value gives the same bytes on every run, so a failure can be repeated. It must
  // not be zero, since the shifts and XORs below would then produce zero for ever.
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (int k = 0; k < 200; ++k) {
    std::string bytes;
    for (int i = 0; i < 64; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      // Just the low eight bits of each 64-bit state are kept, giving 64 bytes per text.
      bytes.push_back(static_cast<char>(x));
    }
    files.push_back(std::move(bytes));
  }
  std::size_t taken = 0;
  // The bool adds as 0 or 1, which counts the accepted texts. Reaching the end of this loop is
  // itself the main check, as a crash or an escaped exception would end the test.
  for (const auto& text : files) taken += parse_settings(text).has_value();
  // The same through the file, for a sample.
  corbelwick::test::TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  // Every 97th text goes through the disk, beginning with the empty one, which keeps file writes
  // few while still touching cuts, changed bytes and random data.
  for (std::size_t i = 0; i < files.size(); i += 97) {
    corbelwick::test::write_file(file, files[i]);
    const auto parsed = parse_settings(files[i]);
    // The loader has to agree with the parser: the parsed value where there is one, otherwise the
    // defaults.
    EXPECT_EQ(load_settings(file), parsed ? *parsed : default_settings());
  }
  // The two bounds rule out a reader that refuses everything and one that accepts everything;
  // either would get through the loops above unnoticed.
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, files.size());
}

// A settings file swapped for something that is not one: a pipe held the start for ever, a
// device or a huge file filled memory before the launcher could start. Each is a damaged file:
// the defaults, and the entry is left as it is.
TEST(LoadSettings, OnlyASmallRegularFileIsRead) {
  corbelwick::test::TempDir dir;
  const Settings defaults = default_settings();
  const std::string valid = R"({"installDir":"/g","channel":"beta"})";
  const fs::path pipe = dir.path() / "pipe.json";
  // No process opens this pipe for writing, so a plain blocking open for reading would wait
  // without end.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path zero = dir.path() / "zero.json";
  // The link leads to a device that yields zero bytes without an end, so reading until end of file
  // would never finish.
  fs::create_symlink("/dev/zero", zero);
  const fs::path huge = dir.path() / "huge.json";
  corbelwick::test::write_file(huge, valid);
  // The size becomes 16 GiB (1 << 34 bytes). The file still begins with a valid object, so a
  // reader that looked at the first bytes alone would wrongly take it.
  fs::resize_file(huge, std::uint64_t{16} << 30);  // sparse: no disk used
  // The largest file read, white space after the value, and one byte more.
  const fs::path at_cap = dir.path() / "at_cap.json";
  // The object is 36 bytes long, so kSettingsFileMax - 36 spaces bring the file to exactly the
  // limit. White space after the value is allowed, which leaves the size as the sole difference
  // between this file and the next.
  corbelwick::test::write_file(at_cap, valid + std::string(kSettingsFileMax - valid.size(), ' '));
  const fs::path over = dir.path() / "over.json";
  corbelwick::test::write_file(over, valid + std::string(kSettingsFileMax + 1 - valid.size(), ' '));
  struct Case {
    fs::path file;
    Settings expected;
  };
  // The file at the limit is the one entry that loads; the limit is therefore inclusive.
  const Case cases[] = {
      {pipe, defaults}, {zero, defaults}, {huge, defaults}, {over, defaults}, {at_cap, make("/g", "beta")},
  };
  // Declared before the loop, so its 60 seconds cover all five loads together, not each one.
  const corbelwick::test::HangWatchdog watchdog("loading a swapped settings file", std::chrono::seconds(60));
  for (const Case& c : cases) {
    EXPECT_EQ(load_settings(c.file), c.expected) << c.file;
  }
  // The checks look at the entries themselves: loading must not have removed or replaced the pipe
  // or the link.
  EXPECT_TRUE(fs::is_fifo(pipe));
  EXPECT_TRUE(fs::is_symlink(zero));
}

// The next save replaces whatever stands at the file's name or the temporary's: a link is
// replaced, never written through (into a device, a pipe or another file).
TEST(SaveSettings, ReplacesALinkNeverWritesThroughIt) {
  corbelwick::test::TempDir dir;
  const fs::path outside = dir.path() / "outside";
  // This text is the marker for a write that went through a link: any change to it shows that the
  // save followed the link.
  corbelwick::test::write_file(outside, "not the launcher's");
  const fs::path pipe = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::string name;  // the entry planted in the settings folder
    fs::path target;
  };
  const Case cases[] = {
      {"settings.json links to a file", "settings.json", outside},
      {"settings.json links to a pipe", "settings.json", pipe},
      {"settings.json links to a device", "settings.json", "/dev/null"},
      {"the temporary links to a file", "settings.json.tmp", outside},
      {"the temporary links to a pipe", "settings.json.tmp", pipe},
  };
  const corbelwick::test::HangWatchdog watchdog("saving over a link", std::chrono::seconds(60));
  for (const Case& c : cases) {
    // The folder is rebuilt for each row, so the planted link is its sole entry and no saved file
    // from the row before can hide a failure.
    const fs::path folder = dir.path() / "config";
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::create_symlink(c.target, folder / c.name);
    AppState state;
    state.settings_path = folder / "settings.json";
    // Loading comes first, as it does at startup, and here it goes through the planted link in the
    // settings.json rows. The row with the pipe would hang at this point if the reader waited for
    // a writer.
    state.settings = load_settings(state.settings_path);
    ASSERT_TRUE(save_settings(state, make("/new", "beta"))) << c.what;
    // is_symlink examines the name without following it, so a true result would mean the planted
    // link survived the save.
    EXPECT_FALSE(fs::is_symlink(state.settings_path)) << c.what;
    EXPECT_EQ(load_settings(state.settings_path), make("/new", "beta")) << c.what;
    // In the rows that plant a link at the temporary's name, this shows that the link is gone as
    // well and was not merely written around.
    EXPECT_FALSE(fs::exists(folder / "settings.json.tmp")) << c.what;
    // Both targets are checked in each row, also in those that do not link to them.
    EXPECT_EQ(corbelwick::test::read_file(outside), "not the launcher's") << c.what;
    EXPECT_TRUE(fs::is_fifo(pipe)) << c.what;
  }
}

TEST(SaveSettings, WritesTheExactLayoutAndReplacesTheCopyInMemory) {
  corbelwick::test::TempDir dir;
  AppState state;
  // Neither of the two folders above the file exists yet, so the save has to create them.
  state.settings_path = dir.path() / "config" / "com.corbelwick.launcher" / "settings.json";
  state.settings = make("/old", "stable");

  ASSERT_TRUE(save_settings(state, make("C:\\Games\\\"x\"\x01", "beta", true)));
  EXPECT_EQ(corbelwick::test::read_file(state.settings_path),
            "{\n  \"installDir\": \"C:\\\\Games\\\\\\\"x\\\"\\u0001\",\n  \"channel\": \"beta\",\n"
            "  \"channelChosen\": true\n}");
  // Memory keeps the plain text; escaping belongs to the file alone.
  EXPECT_EQ(settings_snapshot(state).installDir, "C:\\Games\\\"x\"\x01");

  // This covers the optional members and values easy to get wrong: letters outside ASCII, which
  // stay as raw UTF-8 and are not escaped, and a screen index of -1, which must keep its sign.
  const Settings full = make("/spiele/grüße", "stable", false, "https://s.example",
                             Choice{"HDMI-1", -1, DisplayMode::Fullscreen, {1920, 1080}});
  ASSERT_TRUE(save_settings(state, full));
  EXPECT_EQ(corbelwick::test::read_file(state.settings_path), R"({
  "installDir": "/spiele/grüße",
  "channel": "stable",
  "channelChosen": false,
  "store": "https://s.example",
  "display": {
    "screenId": "HDMI-1",
    "screenIndex": -1,
    "mode": "fullscreen",
    "size": [
      1920,
      1080
    ]
  }
})");
  EXPECT_EQ(settings_snapshot(state), full);
  EXPECT_EQ(load_settings(state.settings_path), full) << "what is written reads back the same";
  EXPECT_FALSE(fs::exists(state.settings_path.parent_path() / "settings.json.tmp"));
}

TEST(SaveSettings, AFailedStepChangesNeitherFileNorMemoryAndTheNextSaveRecovers) {
  corbelwick::test::TempDir dir;
  AppState state;
  state.settings_path = dir.path() / "settings.json";
  state.settings = make("/old", "stable");
  ASSERT_TRUE(save_settings(state, make("/old", "stable")));

  // The rename fails: the target is a non-empty folder. The temporary file stays.
  fs::remove(state.settings_path);
  // A file cannot be renamed over a directory, so the save gets as far as writing the temporary
  // and fails at the last step.
  fs::create_directories(state.settings_path / "in-the-way");
  auto failed = save_settings(state, make("/new", "beta"));
  ASSERT_FALSE(failed);
  // The text ends in the form " (os error N)". The number is not compared, just the form and the
  // absence of the folder's path.
  EXPECT_TRUE(failed.error().ends_with(")")) << failed.error();
  EXPECT_NE(failed.error().find(" (os error "), std::string::npos) << failed.error();
  EXPECT_EQ(failed.error().find(dir.path().string()), std::string::npos) << "no path in the text";
  // Memory changes only once the file is in place, so after a failed rename it still holds the old
  // folder.
  EXPECT_EQ(settings_snapshot(state).installDir, "/old");
  EXPECT_TRUE(fs::exists(dir.path() / "settings.json.tmp"));

  // With the obstacle gone, the temporary left by the failed save is still there. The next save
  // must overwrite it and rename it away, not stop because it exists.
  fs::remove_all(state.settings_path);
  ASSERT_TRUE(save_settings(state, make("/new", "beta")));
  EXPECT_FALSE(fs::exists(dir.path() / "settings.json.tmp"));
  EXPECT_EQ(load_settings(state.settings_path).installDir, "/new");

  // The folder cannot be created.
  state.settings_path = dir.path() / "settings.json" / "below-a-file" / "settings.json";
  // settings.json is now a regular file, so no folder can be made beneath it and the save fails
  // before writing anything.
  EXPECT_FALSE(save_settings(state, make("/x", "beta")));
  EXPECT_EQ(settings_snapshot(state).installDir, "/new");
}

TEST(UpdateSettings, OverlappingChangesAllLandAndTheFileMatchesMemory) {
  corbelwick::test::TempDir dir;
  AppState state;
  state.settings_path = dir.path() / "settings.json";
  state.settings = make("", "stable");
  // Eight threads make 25 changes each, 200 in all.
  constexpr int threads = 8, per_thread = 25;
  std::vector<std::jthread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      // Each change appends one letter to what it finds. If two threads read the same old value,
      // one letter would be lost and the final length would fall below 200.
      for (int i = 0; i < per_thread; ++i)
        ASSERT_TRUE(update_settings(state, [](Settings& s) -> std::expected<void, std::string> {
          s.installDir += "x";
          return {};
        }));
    });
  // Destroying a jthread joins it, so all changes are finished before the length and the file are
  // compared.
  workers.clear();
  EXPECT_EQ(settings_snapshot(state).installDir.size(), std::size_t{threads * per_thread});
  EXPECT_EQ(load_settings(state.settings_path), settings_snapshot(state));

  // A change that refuses writes nothing.
  auto refused = update_settings(state, [](Settings& s) -> std::expected<void, std::string> {
    // The setting is altered before the refusal on purpose: the channel must still be "stable"
    // afterwards, so the callback's edits cannot reach the live settings unless it succeeds.
    s.channel = "beta";
    return std::unexpected(std::string("no"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no");
  EXPECT_EQ(settings_snapshot(state).channel, "stable");
}

TEST(LauncherPaths, FollowTheDataHomeAndTheStoreVariable) {
  EnvGuard env{"XDG_DATA_HOME", "HOME", "CORBELWICK_STORE"};
  ::setenv("XDG_DATA_HOME", "/xdg", 1);
  EXPECT_EQ(default_install_dir(), "/xdg/Programs/corbelwick");
  EXPECT_EQ(game_saved_dir(), "/xdg/corbelwick/Saved");
  ::setenv("XDG_DATA_HOME", "relative", 1);
  ::setenv("HOME", "/home/p", 1);
  // A relative XDG_DATA_HOME is ignored, and the folder comes from HOME with .local/share added.
  EXPECT_EQ(default_install_dir(), "/home/p/.local/share/Programs/corbelwick");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(default_install_dir(), "Programs/corbelwick") << "relative without a known folder";
  EXPECT_EQ(game_saved_dir(), "corbelwick/Saved");

  AppState state;
  state.launcher_version = "0.2.1";
  EXPECT_EQ(user_agent(state), "corbelwick-launcher/0.2.1 (win-x64)");
  ::unsetenv("CORBELWICK_STORE");
  // The address is looked up in the order variable, setting, built-in default. Here the first two
  // are absent.
  EXPECT_EQ(store_url(state), "https://dl.corbelwick.games");
  EXPECT_EQ(kDefaultStoreUrl.size(), 27u);
  state.settings.store = "/srv/store";
  EXPECT_EQ(store_url(state), "/srv/store");
  ::setenv("CORBELWICK_STORE", "", 1);
  EXPECT_EQ(store_url(state), "") << "an empty variable still wins";
  ::setenv("CORBELWICK_STORE", "http://h/\xFF", 1);
  // Byte 0xFF occurs nowhere in UTF-8, so the variable is passed over and the setting decides. An
  // empty variable, by contrast, counts as present.
  EXPECT_EQ(store_url(state), "/srv/store") << "not UTF-8: as if absent";
}

}  // namespace
}  // namespace corbelwick::launcher
