/*
 * Pins down how the bytes of a GameUserSettings.ini become the saved display choice. A table
 * drives parse_game_user_settings over in-memory text: bytes that are not UTF-8 give no value,
 * while valid text without usable keys gives the defaults. A seeded random run then feeds it
 * arbitrary mixtures. The last two tests go through read_game_user_settings with real files, where
 * a missing, non-regular or oversized file gives no value as well.
 */
#include "display/game_user_settings.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "hang_watchdog.hpp"
#include "temp_dir.hpp"

namespace corbelwick::launcher {
namespace {

namespace fs = std::filesystem;

// The parser accepts both section names. Rows mix them to show that keys under either one land in
// the same record.
const std::string kHeader = "[/Script/CorbelwickGame.CorbelwickGameUserSettings]";
const std::string kOldHeader = "[/Script/BraskenGame.BraskenGameUserSettings]";

// Starts from the defaults and changes only what the lambda sets, so each expected value built
// this way also states that the other fields kept their defaults. The plain function pointer means
// that the lambdas in the rows cannot capture anything.
GameUserSettings with(void (*change)(GameUserSettings&)) {
  GameUserSettings s;
  change(s);
  return s;
}

TEST(GameUserSettingsTest, ReadsTheDisplayKeysByTheFileRules) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<GameUserSettings> want;  // none: counts as absent
  };
  // Expected when the text is valid but no line gives a usable value. This is a different result
  // from std::nullopt, which stands for bytes that could not be taken as text at all.
  const GameUserSettings defaults;
  // The members are positional: id, index, mode, width, height, chosen flag. Each backslash is
  // doubled for C++, so the id really begins with two backslashes, a question mark and one more
  // backslash.
  const GameUserSettings full{"\\\\?\\DISPLAY#GSM5B7F#5&1", 1, 2, 1600, 900, true};
  const std::string full_lines =
      "DisplayID=\\\\?\\DISPLAY#GSM5B7F#5&1\nDisplayIndex=1\nFullscreenMode=2\nResolutionSizeX=1600\n"
      "ResolutionSizeY=900\nbWindowModeChosen=True\n";
  const Case cases[] = {
      {"every key", kHeader + "\n" + full_lines, full},
      {"the older header", kOldHeader + "\n" + full_lines, full},
      {"CRLF line ends, no final line end",
       kHeader + "\r\nDisplayIndex=1\r\nResolutionSizeX=1600\r\nResolutionSizeY=900",
       with([](GameUserSettings& s) {
         // The carriage return must not reach the number, or "1\r" would fail as an integer. The
         // height is read although its line has no end.
         s.displayIndex = 1;
         s.resolutionX = 1600;
         s.resolutionY = 900;
       })},
      {"empty file", "", defaults},
      {"no accepted section", "[Other]\nDisplayIndex=1\n", defaults},
      {"keys before any header", "DisplayIndex=1\n" + kHeader + "\n", defaults},
      {"keys after another header", kHeader + "\nDisplayIndex=1\n[/Script/Engine.GameUserSettings]\nDisplayIndex=2\n",
       with([](GameUserSettings& s) { s.displayIndex = 1; })},
      {"a later accepted section takes keys again",
       kHeader + "\nDisplayIndex=1\n[Other]\nDisplayIndex=2\n" + kOldHeader + "\nResolutionSizeX=5\n",
       with([](GameUserSettings& s) {
         // The index stays 1 because [Other] closes the first section, so its 2 is ignored. The
         // older header opens reading again and adds to the same record instead of starting a
         // fresh one.
         s.displayIndex = 1;
         s.resolutionX = 5;
       })},
      {"header in lower case", "[/script/corbelwickgame.corbelwickgameusersettings]\nDisplayIndex=3\n",
       with([](GameUserSettings& s) { s.displayIndex = 3; })},
      {"header with blanks around it", "  \t" + kHeader + " \r\nDisplayIndex=3\n",
       with([](GameUserSettings& s) { s.displayIndex = 3; })},
      {"header with a blank inside", "[ /Script/CorbelwickGame.CorbelwickGameUserSettings]\nDisplayIndex=3\n",
       defaults},
      {"header with a trailing comment", kHeader + " ;x\nDisplayIndex=3\n", defaults},
      {"keys are case-sensitive", kHeader + "\ndisplayindex=3\nDISPLAYID=x\n", defaults},
      {"blanks around key and value", kHeader + "\n  DisplayIndex = +2  \n", with([](GameUserSettings& s) {
         s.displayIndex = 2;
       })},
      {"value split at the first equals sign", kHeader + "\nDisplayID=a=b\n",
       with([](GameUserSettings& s) { s.displayId = "a=b"; })},
      {"a line without equals sign is skipped", kHeader + "\nDisplayIndex\nDisplayIndex=4\n",
       with([](GameUserSettings& s) { s.displayIndex = 4; })},
      {"Unicode white space trims", kHeader + "\n\xE3\x80\x80" "DisplayIndex\xC2\xA0=\xE2\x80\x83" "5\xC2\x85\n",
       with([](GameUserSettings& s) { s.displayIndex = 5; })},
      {"a byte-order mark is not white space",
       "\xEF\xBB\xBF" + kHeader + "\nDisplayIndex=1\n" + kHeader + "\nResolutionSizeX=7\n",
       with([](GameUserSettings& s) { s.resolutionX = 7; })},
      {"a byte-order mark before a key", kHeader + "\n\xEF\xBB\xBF" "DisplayIndex=1\n", defaults},
      // Number rules.
      {"negative size", kHeader + "\nResolutionSizeX=-1920\n", defaults},
      {"fraction", kHeader + "\nResolutionSizeX=1920.0\nDisplayIndex=1.0\nFullscreenMode=0x1\n", defaults},
      {"empty index", kHeader + "\nDisplayIndex=\n", defaults},
      {"signs alone", kHeader + "\nDisplayIndex=-\nResolutionSizeX=+\nFullscreenMode=+\n", defaults},
      {"a blank inside a number", kHeader + "\nDisplayIndex=1 2\nResolutionSizeX=+ 5\n", defaults},
      {"leading zeros and plus", kHeader + "\nResolutionSizeX=+0001920\nResolutionSizeY=0\nDisplayIndex=-0\n",
       with([](GameUserSettings& s) {
         // A sign is no error by itself: "+0001920" reads as 1920 and "-0" as 0. The height sent
         // as 0 is expected to equal the default, so it needs no line here.
         s.resolutionX = 1920;
         s.displayIndex = 0;
       })},
      {"ranges at their edges",
       kHeader + "\nDisplayIndex=-2147483648\nFullscreenMode=2147483647\nResolutionSizeX=4294967295\n",
       with([](GameUserSettings& s) {
         // The index and mode take the full signed 32-bit range, the sizes the full unsigned one.
         // The next row goes one past these edges, for example 2147483648 and 4294967296, and
         // expects defaults, so a value out of range must be dropped, not wrapped or clamped.
         s.displayIndex = -2147483648;
         s.fullscreenMode = 2147483647;
         s.resolutionX = 4294967295u;
       })},
      {"ranges past their edges",
       kHeader + "\nDisplayIndex=2147483648\nFullscreenMode=-2147483649\nResolutionSizeX=4294967296\n"
                 "ResolutionSizeY=99999999999999999999999\n",
       defaults},
      {"non-ASCII digits", kHeader + "\nDisplayIndex=\xD9\xA3\n", defaults},
      {"window mode chosen in any case", kHeader + "\nbWindowModeChosen=tRuE\n",
       with([](GameUserSettings& s) { s.windowModeChosen = true; })},
      {"window mode chosen is only the word true", kHeader + "\nbWindowModeChosen=1\n", defaults},
      // The last line read wins, an invalid value included.
      {"later invalid values undo earlier ones",
       kHeader + "\n" + full_lines + kOldHeader + "\nDisplayIndex=x\nFullscreenMode=\nResolutionSizeX=-1\n"
           "ResolutionSizeY=1e3\nbWindowModeChosen=False\nDisplayID=\n",
       defaults},
      {"a later line replaces an earlier one", kHeader + "\nDisplayIndex=1\nDisplayIndex=2\n",
       with([](GameUserSettings& s) { s.displayIndex = 2; })},
      // Encoding.
      {"not UTF-8", kHeader + "\nDisplayIndex=1\n\xFF\n", std::nullopt},
      {"an overlong form", kHeader + "\nDisplayID=\xC0\xAF\n", std::nullopt},
      {"a surrogate", kHeader + "\nDisplayID=\xED\xA0\x80\n", std::nullopt},
      {"a cut sequence at the end", kHeader + "\nDisplayID=\xE2\x82", std::nullopt},
      {"UTF-16 with its byte-order mark", std::string("\xFF\xFE[\0/\0", 6), std::nullopt},
      {"a NUL byte is text", kHeader + "\nDisplayID=a" + std::string(1, '\0') + "b\n",
       with([](GameUserSettings& s) { s.displayId = std::string("a\0b", 3); })},
      {"non-ASCII id", kHeader + "\nDisplayID=\xC3\xA9\xF0\x9F\x96\xA5\n",
       with([](GameUserSettings& s) { s.displayId = "\xC3\xA9\xF0\x9F\x96\xA5"; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = parse_game_user_settings(c.bytes);
    // This has to be an ASSERT: if only one side had a value, the comparisons below would
    // dereference an empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // Both sides are empty here, so there are no fields to compare and the row has passed.
    if (!got) continue;
    EXPECT_EQ(got->displayId, c.want->displayId);
    EXPECT_EQ(got->displayIndex, c.want->displayIndex);
    EXPECT_EQ(got->fullscreenMode, c.want->fullscreenMode);
    EXPECT_EQ(got->resolutionX, c.want->resolutionX);
    EXPECT_EQ(got->resolutionY, c.want->resolutionY);
    EXPECT_EQ(got->windowModeChosen, c.want->windowModeChosen);
  }
}

// Most rounds check only that the parser returns. The fixed seed, with plain remainders instead of
// a library distribution, gives the same inputs on each run and platform, so a failure can be
// repeated.
TEST(GameUserSettingsTest, AnyBytesGiveAResultAndNeverACrash) {
  std::mt19937 random(7);
  // Fragments from the edges of the format: the header, line ends, white space of several bytes, a
  // number past 32 bits and a cut sequence. Bytes drawn purely at random would hardly ever form
  // the header and so would not reach the key handling.
  const std::string pieces[] = {kHeader, "\n", "\r\n", "=", "DisplayIndex", "ResolutionSizeX", "-", "+", "9999999999",
                                "\xEF\xBB\xBF", "\xC2\xA0", "\xE3\x80\x80", "[", "\xFF", "\xE2\x82", "True", " "};
  for (int round = 0; round < 2000; ++round) {
    std::string bytes;
    // Gives 0 to 23 parts, so the empty input comes up too.
    const int count = static_cast<int>(random() % 24);
    for (int i = 0; i < count; ++i) {
      // About one part in four is a single raw byte, which can split or spoil the fragments beside
      // it.
      if (random() % 4 == 0) {
        bytes.push_back(static_cast<char>(random() % 256));
      } else {
        bytes += pieces[random() % std::size(pieces)];
      }
    }
    const auto parsed = parse_game_user_settings(bytes);
    // 0xFF never occurs in UTF-8, so such a file is not text and gives nothing.
    if (bytes.find('\xFF') != std::string::npos) {
      // The check runs one way only. Without 0xFF the input may still be invalid, for instance
      // through the cut "\xE2\x82", so nothing can be expected of those rounds.
      EXPECT_FALSE(parsed.has_value()) << testing::PrintToString(bytes);
    }
  }
}

TEST(GameUserSettingsTest, FileBelowTheSavedFolderAndAbsentWhenUnreadable) {
  // The process id keeps test runs at the same time out of each other's folder.
  const fs::path saved = fs::temp_directory_path() / ("gus_test_" + std::to_string(::getpid())) / "Saved";
  const fs::path file = game_user_settings_path(saved);
  EXPECT_EQ(file, saved / "Config" / "Windows" / "GameUserSettings.ini");

  EXPECT_FALSE(read_game_user_settings(file).has_value());  // no file
  // Makes a directory at the file's own path. This also creates Config/Windows above it, which the
  // stream below needs, because opening a file does not create its parent folders.
  fs::create_directories(file);
  EXPECT_FALSE(read_game_user_settings(file).has_value());  // a folder of that name
  // Removes just the empty directory of that name and leaves its parents in place for the real
  // file.
  fs::remove(file);
  // The temporary stream closes at the end of this statement, so the text is on disk before it is
  // read back.
  std::ofstream(file) << kHeader << "\nDisplayIndex=2\n";
  const auto read = read_game_user_settings(file);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->displayIndex, 2);
  // The parent of Saved is the folder named after the process, so the whole tree goes.
  fs::remove_all(saved.parent_path());
}

// A file that the player, the game or anyone with access to the folder swapped: a pipe would hold
// the display status (and a thread of the blocking pool) for ever, a device or a huge file would
// fill memory. Each counts as unreadable: no saved choice.
TEST(GameUserSettingsTest, OnlyASmallRegularFileIsRead) {
  corbelwick::test::TempDir dir;
  const fs::path pipe = dir.path() / "pipe.ini";
  // Nothing ever opens the pipe for writing, so a plain blocking open for reading would wait
  // without end.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path zero = dir.path() / "zero.ini";
  // The link leads to a device that supplies zeros without end and reports no useful size, so a
  // size limit alone would not stop a read.
  fs::create_symlink("/dev/zero", zero);
  const std::string keys = kHeader + "\nDisplayIndex=1\n";
  // The largest file read, and one byte more; both sparse past their keys.
  const fs::path at_cap = dir.path() / "at_cap.ini";
  std::ofstream(at_cap) << keys;
  // Grows the file with zeros to exactly the limit. Together with the file one byte longer this
  // shows that the limit itself is still accepted.
  fs::resize_file(at_cap, kGameUserSettingsMax);
  const fs::path over = dir.path() / "over.ini";
  std::ofstream(over) << keys;
  fs::resize_file(over, kGameUserSettingsMax + 1);
  const fs::path huge = dir.path() / "huge.ini";
  std::ofstream(huge) << keys;
  // 16 GiB. The 64-bit operand matters, since 16 << 30 does not fit in an int.
  fs::resize_file(huge, std::uint64_t{16} << 30);
  // Set up before the first read, because a read that blocks would never reach its EXPECT.
  const corbelwick::test::HangWatchdog watchdog("reading a swapped GameUserSettings.ini", std::chrono::seconds(60));
  for (const fs::path& file : {pipe, zero, over, huge}) {
    EXPECT_FALSE(read_game_user_settings(file).has_value()) << file;
  }
  // NUL bytes are valid UTF-8 and carry no key: the keys before them stand.
  const auto read = read_game_user_settings(at_cap);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->displayIndex, 1);
}

}  // namespace
}  // namespace corbelwick::launcher
