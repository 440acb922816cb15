/*
 * Checks the rules for relative paths in a build, the joining of such a path to a base folder, and
 * the validation of a whole manifest. The exact reason texts are compared, and many inputs break
 * several rules at once, so the order in which rules are tested is fixed as well. The same path
 * reasons come back through safe_join as they are and through the validator behind "path rules: ".
 * The manifest tests build their input with file and manifest, whose defaults are valid, and
 * reduce the result to one text with failure.
 */
#include "paths/paths.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace corbelwick {
namespace {

// This and the next constant have the form the validator accepts, 64 lowercase hex digits;
// ContentRules tries the refused forms.
const std::string kHashA(64, 'a');
const std::string kIdB(64, 'b');

struct PathCase {
  std::string path;
  // None when the path must be accepted, otherwise the exact reason.
  std::optional<std::string> problem;
};

TEST(CheckRelPath, RulesAndTheirTexts) {
  const std::string rule4 = R"(contains one of \ : * ? " < > |)";
  // Within one segment the ending is tested before the reserved names, so "nul." is reported for
  // its dot. A reserved name counts in any letter case and up to the first dot, so aux.tar.gz is
  // refused, while com10 and console.txt are longer names and pass.
  const std::vector<PathCase> cases = {
      {"Game/Binaries/Win64/Game.exe", std::nullopt},
      {"", "empty path"},
      {std::string(240, 'a'), std::nullopt},
      {std::string(241, 'a'), "longer than 240 characters"},
      // Length is checked before the byte rule, so a long non-ASCII path fails on length.
      {std::string(241, '\xc3'), "longer than 240 characters"},
      {"a\tb", "not printable ASCII"},
      {"caf\xc3\xa9", "not printable ASCII"},
      {"a\x7f", "not printable ASCII"},
      // Byte rule before the character rule, and the character rule before the segment rules.
      {"a\\\x01", "not printable ASCII"},
      {"a\\b", rule4},
      {"C:/x", rule4},
      {"a*b", rule4}, {"a?b", rule4}, {"a\"b", rule4}, {"a<b", rule4}, {"a>b", rule4}, {"a|b", rule4},
      {"a//b\\", rule4},
      {".Corbelwick/installed.json", "reserved for the launcher state"},
      {".corbelwick", "reserved for the launcher state"},
      {".CORBELWICK/", "reserved for the launcher state"},
      {".corbelwickx/a", std::nullopt},
      {"data/.corbelwick/a", std::nullopt},
      {"game/.corbelwick/x", std::nullopt},
      {"a//b", "empty, . or .. segment"},
      {"/a", "empty, . or .. segment"},
      {"a/", "empty, . or .. segment"},
      {"a/./b", "empty, . or .. segment"},
      {"../x", "empty, . or .. segment"},
      {"..", "empty, . or .. segment"},
      {"a/b./c", "segment b. ends in a space or dot"},
      {"a/b /c", "segment b  ends in a space or dot"},
      {"...", "segment ... ends in a space or dot"},
      {"Saved/CON.txt", "segment CON.txt is a Windows reserved name"},
      {"aux.tar.gz", "segment aux.tar.gz is a Windows reserved name"},
      {"LPT9", "segment LPT9 is a Windows reserved name"},
      {"com1.log", "segment com1.log is a Windows reserved name"},
      {"x/Prn", "segment Prn is a Windows reserved name"},
      {"nul.", "segment nul. ends in a space or dot"},
      {"com0", std::nullopt},
      {"com10", std::nullopt},
      {"console.txt", std::nullopt},
      {"conx", std::nullopt},
      {".con", std::nullopt},
      {"lpt", std::nullopt},
      // Segments are checked in order: the first bad one is reported.
      {"con/a./b", "segment con is a Windows reserved name"},
      {"a./con", "segment a. ends in a space or dot"},
      {"a b/c d.e", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_rel_path(c.path), c.problem) << "path '" << c.path << "'";
  }
}

TEST(CheckRelPath, RandomInputNeverEscapesTheRules) {
  // Whatever the bytes, an accepted path is printable, free of the banned characters and made
  // of non-empty segments that are not "." or "..".
  std::mt19937 rng(12345);
  // A small alphabet of separators, dots, banned bytes and the letters of "con", so that short
  // random texts run into the rules often. The fixed seed above makes a failing round repeatable.
  const std::string alphabet = "ab./\\: .CcOoNn1\x01\xff";
  for (int round = 0; round < 20000; ++round) {
    std::string path(rng() % 12, '\0');
    for (char& c : path) c = alphabet[rng() % alphabet.size()];
    // A returned value is a reason for refusal, so only accepted paths reach the checks below.
    if (check_rel_path(path)) continue;
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(path.find_first_of("\\:\x01\xff"), std::string::npos) << path;
    ASSERT_EQ(path.find("//"), std::string::npos) << path;
    ASSERT_NE(path.front(), '/') << path;
    ASSERT_NE(path.back(), '/') << path;
    // This also rules out a last segment of "." or ".."; the next three checks look for those at
    // the start and in the middle.
    ASSERT_NE(path.back(), '.') << path;
    ASSERT_FALSE(path.starts_with("./") || path.starts_with("../")) << path;
    ASSERT_EQ(path.find("/./"), std::string::npos) << path;
    ASSERT_EQ(path.find("/../"), std::string::npos) << path;
  }
}

TEST(SafeJoin, JoinsSegmentsWithThePlatformSeparator) {
  const std::filesystem::path base = "C:\\Games\\X";
  const auto joined = safe_join(base, "Game/a.pak");
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*joined, base / "Game" / "a.pak");
  // Path equality compares part by part and would overlook a doubled separator, so the text itself
  // is compared too.
  EXPECT_EQ(joined->native(), base.native() + std::filesystem::path::preferred_separator + "Game" +
                                  std::filesystem::path::preferred_separator + "a.pak");

  const auto escaped = safe_join(base, "../x");
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error(), PatchError::malformed("../x: empty, . or .. segment"));
  EXPECT_EQ(escaped.error().display(), "the build data is malformed: ../x: empty, . or .. segment");

  // Appending an absolute path with the standard library's operator would drop the base
  // altogether. Here the leading slash makes an empty first segment, which is refused before any
  // joining.
  EXPECT_EQ(safe_join("/base", "/etc/passwd").error(), PatchError::malformed("/etc/passwd: empty, . or .. segment"));
  EXPECT_EQ(safe_join("/base", ".corbelwick/journal.json").error(),
            PatchError::malformed(".corbelwick/journal.json: reserved for the launcher state"));
}

TEST(SafeJoin, AppendsEachSegmentToTheBaseAsWritten) {
  struct Case {
    std::filesystem::path base;
    std::string_view rel;
    std::string joined;
  };
  // A separator is added only where one is needed: an empty base gives plain "a", and "/base/"
  // gives "/base/a" without a second slash.
  const std::vector<Case> cases = {
      {"", "a", "a"},
      {"", "Game/Binaries/Win64/Game.exe", "Game/Binaries/Win64/Game.exe"},
      {".", "a.pak", "./a.pak"},
      {"..", ".hidden/x", "../.hidden/x"},
      {"/", "a", "/a"},
      {"//", "a b/c d.txt", "//a b/c d.txt"},
      {"/base", "Game/Binaries/Win64/Game.exe", "/base/Game/Binaries/Win64/Game.exe"},
      {"/base/", "a", "/base/a"},
      {"base/..", "a.pak", "base/../a.pak"},  // the base is taken as it is, never normalised
      {"a/b/.", ".hidden/x", "a/b/./.hidden/x"},
      {"C:\\Games\\X", "a b/c d.txt", "C:\\Games\\X/a b/c d.txt"},
  };
  for (const Case& c : cases) {
    const auto joined = safe_join(c.base, c.rel);
    ASSERT_TRUE(joined.has_value()) << c.base << " " << c.rel;
    EXPECT_EQ(joined->native(), c.joined) << c.base << " " << c.rel;
  }
}

// The defaults describe an empty file, which needs no chunks, so tests about paths do not trip
// over the content rules.
FileEntry file(std::string path, std::uint64_t size = 0, std::vector<Chunk> chunks = {}) {
  FileEntry f;
  f.path = std::move(path);
  f.size = size;
  f.sha256 = kHashA;
  f.chunks = std::move(chunks);
  return f;
}

// The launch target must be one of the files or a folder above one, so a test that expects "ok"
// has to include the default target or pass its own.
Manifest manifest(std::vector<FileEntry> files, std::string launch = "Game/Binaries/x.exe") {
  Manifest m;
  m.schema = std::string(kManifestSchema);
  m.buildId = "b42";
  m.platform = "win-x64";
  m.launch = Launch{"exe", std::move(launch)};
  m.files = std::move(files);
  return m;
}

// Turns the outcome into one text to compare: "ok" or the message of the malformed error. An error
// of another kind is recorded as a failure, and its developer text is returned so that the output
// shows what came back.
std::string failure(const Manifest& m, std::string_view build = "b42") {
  const auto r = validate_manifest(m, build);
  if (r) return "ok";
  EXPECT_EQ(r.error().kind(), ErrorKind::Malformed);
  const auto* mal = r.error().get<PatchError::Malformed>();
  return mal ? mal->message : r.error().developer();
}

TEST(ValidateManifest, AcceptsAValidBuild) {
  // The chunk lengths, the second number of each, must add up to the file's size: 6 + 4 = 10. The
  // same chunk id may appear more than once, and a chunk of 16777216 bytes is still accepted;
  // ContentRules shows one byte more being refused.
  Manifest m = manifest({file("Game/Binaries/x.exe", 10, {{kIdB, 6, 6}, {kIdB, 4, 1}}), file("Game/Content/empty.txt"),
                         file("readme.txt", 16777216, {{kIdB, 16777216, 1}})});
  EXPECT_EQ(failure(m), "ok");
}

TEST(ValidateManifest, PlatformAndBuildComeFirst) {
  // The path stays bad through both checks below, so getting the platform or build message proves
  // that those are tested before the paths.
  Manifest m = manifest({file("bad//path")});
  m.platform = "linux-x64";
  EXPECT_EQ(failure(m), "manifest is for linux-x64, not win-x64");
  m.platform = "win-x64";
  EXPECT_EQ(failure(m, "b43"), "manifest is build b42, pointer says b43");
}

TEST(ValidateManifest, PathRules) {
  struct Case {
    std::vector<std::string> paths;
    std::string expected;
  };
  // In the case with a/b/c, A, x and x, ignoring case A is also a folder above a/b/c, yet the
  // repeated x is what gets reported.
  const std::vector<Case> cases = {
      {{"Data/A.pak", "data/a.pak"}, "path rules: data/a.pak: same path as Data/A.pak ignoring case"},
      {{"Data/A.pak", "x", "DATA/a.PAK"}, "path rules: DATA/a.PAK: same path as Data/A.pak ignoring case"},
      {{"Content", "content/x.pak"}, "path rules: Content: is a file but also the folder of content/x.pak"},
      // The folder test runs only when every path passed the duplicate test, whatever the order.
      {{"a/b/c", "A", "x", "x"}, "path rules: x: same path as x ignoring case"},
      {{"deep/er/still/f", "Deep/Er"}, "path rules: Deep/Er: is a file but also the folder of deep/er/still/f"},
      // Only the first bad path in manifest order is reported.
      {{"ok", "a//b", "con"}, "path rules: a//b: empty, . or .. segment"},
      {{"ok", "con", "a//b"}, "path rules: con: segment con is a Windows reserved name"},
      // The rule check of a later file comes after the duplicate test of an earlier one.
      {{"a", "A", "con"}, "path rules: A: same path as a ignoring case"},
  };
  for (const auto& c : cases) {
    std::vector<FileEntry> files;
    for (const auto& p : c.paths) files.push_back(file(p));
    // The first path doubles as the launch target, so a missing target is not a second problem in
    // the manifest.
    EXPECT_EQ(failure(manifest(std::move(files), c.paths.front())), c.expected) << c.paths.front();
  }
}

TEST(ValidateManifest, FolderPrefixesThatAreNotFilesPass) {
  // Shared folders, names that only share a prefix without a "/", and names differing in case
  // inside a folder that exists only as a folder.
  Manifest m = manifest({file("Game/Binaries/x.exe"), file("Game/Binaries/y.dll"), file("Game/Bin"),
                         file("Gamer/z"), file("Game.pak")});
  EXPECT_EQ(failure(m), "ok");
}

TEST(ValidateManifest, ContentRules) {
  struct Case {
    FileEntry entry;
    std::string expected;
  };
  // Size 0 without chunks is valid, so the digest is the only thing wrong with this entry and the
  // next.
  FileEntry upper_hash = file("f", 0);
  upper_hash.sha256 = std::string(64, 'A');
  FileEntry short_hash = file("f", 0);
  short_hash.sha256 = std::string(63, 'a');
  const std::string upper_id(64, 'B');
  // A chunk's length must be 1 to 16777216 and its last number 1 up to that length, so (5, 0), (0,
  // 0) and (5, 6) are refused while (5, 5) passes. The size sum is compared exactly, so covering
  // too much, 1 of 0 bytes, fails like covering too little.
  const std::vector<Case> cases = {
      {upper_hash, "f: bad sha256"},
      {short_hash, "f: bad sha256"},
      {file("f", 5, {{kIdB, 5, 0}}), "f: bad chunk Chunk(\"" + kIdB + "\", 5, 0)"},
      {file("f", 5, {{kIdB, 0, 0}}), "f: bad chunk Chunk(\"" + kIdB + "\", 0, 0)"},
      {file("f", 5, {{kIdB, 5, 6}}), "f: bad chunk Chunk(\"" + kIdB + "\", 5, 6)"},
      {file("f", 16777217, {{kIdB, 16777217, 1}}), "f: bad chunk Chunk(\"" + kIdB + "\", 16777217, 1)"},
      {file("f", 5, {{upper_id, 5, 5}}), "f: bad chunk Chunk(\"" + upper_id + "\", 5, 5)"},
      // A hostile id is quoted with its quotation marks, backslashes and control bytes escaped.
      {file("f", 5, {{"a\"b\\c\n\x01", 5, 5}}), "f: bad chunk Chunk(\"a\\\"b\\\\c\\n\\u{1}\", 5, 5)"},
      {file("f", 7, {{kIdB, 5, 5}}), "f: chunks cover 5 of 7 bytes"},
      {file("f", 3, {}), "f: chunks cover 0 of 3 bytes"},
      {file("f", 0, {{kIdB, 1, 1}}), "f: chunks cover 1 of 0 bytes"},
      // The first bad chunk is reported, before the size sum is looked at.
      {file("f", 9, {{kIdB, 4, 4}, {kIdB, 0, 0}, {"x", 4, 4}}), "f: bad chunk Chunk(\"" + kIdB + "\", 0, 0)"},
  };
  for (const auto& c : cases) {
    // The valid launch target stands first, so the reported error can only come from the entry
    // under test.
    EXPECT_EQ(failure(manifest({file("Game/Binaries/x.exe"), c.entry})), c.expected);
  }
}

TEST(ValidateManifest, OrderOfTheSteps) {
  // A path problem in a later file wins over a content problem in an earlier one.
  FileEntry bad_content = file("Game/Binaries/x.exe", 1);
  // Size 1 without chunks would be reported as a content problem if the paths were not all checked
  // first.
  EXPECT_EQ(failure(manifest({bad_content, file("a/")})), "path rules: a/: empty, . or .. segment");
  // Content problems are reported in manifest order, before the launch target is looked at.
  EXPECT_EQ(failure(manifest({file("first", 2), file("second", 3)}, "nowhere")), "first: chunks cover 0 of 2 bytes");
  // An empty file passes the path and content rules, which leaves only the launch target to fail.
  EXPECT_EQ(failure(manifest({file("a")}, "nowhere")), "launch target nowhere is not in the build");
}

TEST(LaunchTarget, FileOrFolderAboveOne) {
  const std::vector<FileEntry> files = {file("Game/Binaries/x.exe"), file("Tool.exe")};
  struct Case {
    std::string launch;
    bool expected;
  };
  // A target must equal a whole path or be followed by a slash in one, with letter case counted:
  // "Game" matches Game/Binaries/x.exe, but "Gam" stops inside a name. A target that brings its
  // own trailing slash does not match, nor does an empty one.
  for (const Case& c : std::vector<Case>{{"Game", true},
                                         {"Game/Binaries", true},
                                         {"Game/Binaries/x.exe", true},
                                         {"Tool.exe", true},
                                         {"Gam", false},
                                         {"game", false},
                                         {"Game/", false},
                                         {"Game/Binaries/x.exe/", false},
                                         {"Tool", false},
                                         {"", false}}) {
    EXPECT_EQ(launch_target_in_build(files, c.launch), c.expected) << c.launch;
  }
}

TEST(ValidateManifest, ManyFilesSharingFolders) {
  // Enough paths to fill many slots of the duplicate set, with a collision planted at the end.
  std::vector<FileEntry> files;
  // The files are spread over 50 folders by i % 50. Folder d7 therefore starts with f7 and also
  // holds f4957, since 4957 = 99 * 50 + 7.
  for (int i = 0; i < 5000; ++i) files.push_back(file("Game/Content/d" + std::to_string(i % 50) + "/f" + std::to_string(i)));
  files.push_back(file("Game/Binaries/x.exe"));
  EXPECT_EQ(failure(manifest(files)), "ok");
  files.push_back(file("GAME/content/D7"));
  // A hundred files lie below d7; the one named is f7, the first of them in the manifest.
  EXPECT_EQ(failure(manifest(files)), "path rules: GAME/content/D7: is a file but also the folder of Game/Content/d7/f7");
  // Overwrites the planted entry instead of adding another, so the folder clash is gone and the
  // duplicate is the only problem left.
  files.back() = file("game/content/D7/F4957");
  EXPECT_EQ(failure(manifest(files)), "path rules: game/content/D7/F4957: same path as Game/Content/d7/f4957 ignoring case");
}

}  // namespace
}  // namespace corbelwick
