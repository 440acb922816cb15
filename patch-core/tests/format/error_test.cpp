/*
 * Pins the exact texts of PatchError. Each error has a kind for code to branch on, a display text
 * for the user and a developer text that shows the variant with its fields, strings quoted and
 * escaped. The first test runs a table over the factories, and the other two look closer at the
 * shortened path list and at the system error kept inside an Io error.
 */
#include "format/error.hpp"

#include <gtest/gtest.h>

namespace corbelwick {
namespace {

struct DisplayCase {
  PatchError error;
  ErrorKind kind;
  std::string display;
  std::string developer;
};

TEST(PatchErrorTest, DisplayAndDeveloperTexts) {
  // The system kind NotFound still gives ErrorKind::Io. ErrorKind::NotFound is kept for a key that
  // is not in the store.
  platform::SysError sys{platform::ErrorKind::NotFound, 2, "No such file or directory (os error 2)"};
  const std::vector<DisplayCase> cases = {
      {PatchError::io(sys), ErrorKind::Io, "No such file or directory (os error 2)",
       R"x(Io("No such file or directory (os error 2)"))x"},
      {PatchError::not_found("ue5/channels/beta/win-x64.json"), ErrorKind::NotFound,
       "ue5/channels/beta/win-x64.json is not in the store", R"x(NotFound { key: "ue5/channels/beta/win-x64.json" })x"},
      {PatchError::http("ue5/chunks/ab/abc.zst", "HTTP 503"), ErrorKind::Http,
       "download failed for ue5/chunks/ab/abc.zst: HTTP 503",
       R"x(Http { key: "ue5/chunks/ab/abc.zst", reason: "HTTP 503" })x"},
      {PatchError::untrusted("bad signature"), ErrorKind::Untrusted, "the update is not trustworthy: bad signature",
       R"x(Untrusted("bad signature"))x"},
      {PatchError::malformed("pointer: missing field `seq` at line 1 column 180"), ErrorKind::Malformed,
       "the build data is malformed: pointer: missing field `seq` at line 1 column 180",
       R"x(Malformed("pointer: missing field `seq` at line 1 column 180"))x"},
      {PatchError::refused("nothing is installed here"), ErrorKind::Refused, "nothing is installed here",
       R"x(Refused("nothing is installed here"))x"},
      {PatchError::no_space(100, 7), ErrorKind::NoSpace, "not enough free space: 100 bytes needed, 7 available",
       "NoSpace { need: 100, free: 7 }"},
      {PatchError::no_space(18446744073709551615ULL, 0), ErrorKind::NoSpace,
       "not enough free space: 18446744073709551615 bytes needed, 0 available",
       "NoSpace { need: 18446744073709551615, free: 0 }"},
      {PatchError::removed({"a.pak"}), ErrorKind::Removed,
       "another program, often antivirus, removed a.pak after the launcher wrote it: allow corbelwick there, then "
       "update again or Repair",
       R"x(Removed(["a.pak"]))x"},
      {PatchError::cancelled(), ErrorKind::Cancelled, "stopped", "Cancelled"},
      {PatchError::refused("say \"hi\"\\\n"), ErrorKind::Refused, "say \"hi\"\\\n", R"x(Refused("say \"hi\"\\\n"))x"},
      // C1 controls are escaped; a byte that is not UTF-8 stays as it is, and so does its neighbour.
      {PatchError::refused("a\xc2" "A\xc2\x85"), ErrorKind::Refused, "a\xc2" "A\xc2\x85",
       "Refused(\"a\xc2" "A\\u{85}\")"},
  };
  for (const auto& c : cases) {
    // The developer texts differ from case to case, so a failure names its row.
    SCOPED_TRACE(c.developer);
    EXPECT_EQ(c.error.kind(), c.kind);
    // The display text passes a reason through unchanged, so a newline in it stays a real newline.
    EXPECT_EQ(c.error.display(), c.display);
    // Here the same newline becomes a backslash and an n, and a quote gets a backslash before it.
    // The sizes in NoSpace stay exact up to 18446744073709551615, the largest 64-bit value.
    EXPECT_EQ(c.error.developer(), c.developer);
  }
}

// Up to three paths are written out, and a longer list ends in the number left over: five paths
// give three names and 5 - 3 = 2 more. An empty list gives an empty text.
TEST(PatchErrorTest, RemovedPathList) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, ""},
      {{"a.pak"}, "a.pak"},
      {{"a", "b"}, "a, b"},
      {{"a", "b", "c"}, "a, b, c"},
      {{"a", "b", "c", "d"}, "a, b, c and 1 more"},
      {{"a", "b", "c", "d", "e"}, "a, b, c and 2 more"},
  };
  for (const auto& [paths, text] : cases) EXPECT_EQ(removed_path_list(paths), text);
  EXPECT_EQ(PatchError::removed({"a", "b", "c", "d", "e"}).display(),
            "another program, often antivirus, removed a, b, c and 2 more after the launcher wrote it: allow "
            "corbelwick there, then update again or Repair");
}

TEST(PatchErrorTest, IoWithPathKeepsSystemKind) {
  platform::SysError sys{platform::ErrorKind::PermissionDenied, 13, "Permission denied (os error 13)"};
  // with_text swaps the text for one that starts with the path and leaves the kind alone, so
  // callers can add context without losing the cause.
  auto e = PatchError::io(sys.with_text("game/a.pak: " + sys.text));
  EXPECT_EQ(e.display(), "game/a.pak: Permission denied (os error 13)");
  // Must be an ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(e.get<PatchError::Io>(), nullptr);
  EXPECT_EQ(e.get<PatchError::Io>()->error.kind, platform::ErrorKind::PermissionDenied);
}

}  // namespace
}  // namespace corbelwick
