// Starting programs: arguments arrive one by one as given, the working folder is set, exit codes
// and start failures come back.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "file_text.hpp"
#include "platform/spawn.hpp"
#include "temp_dir.hpp"

namespace corbelwick::platform {
namespace {

namespace fs = std::filesystem;

TEST(Spawn, ArgumentsPassOneByOneAndTheWorkingFolderIsSet) {
  const test::TempDir tmp;
  const fs::path& dir = tmp.path();
  fs::create_directories(dir / "with space");
  const fs::path out = dir / "out.txt";
  // printf repeats its format for each argument: one line per argument, then the folder.
  auto child = spawn_process({"/bin/sh",
                              {"-c", "printf '%s\\n' \"$@\" > \"$0\"; pwd >> \"$0\"", out.string(), "a b",
                               "\"quoted\"", "", "-x=1"},
                              dir / "with space"});
  ASSERT_TRUE(child.has_value()) << child.error().text;
  EXPECT_GT(child->pid(), 0);
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(test::read_file(out), "a b\n\"quoted\"\n\n-x=1\n" + (dir / "with space").string() + "\n");

  auto failing = spawn_process({"sh", {"-c", "exit 7"}, std::nullopt});
  ASSERT_TRUE(failing.has_value()) << "a bare name is found in PATH";
  EXPECT_EQ(failing->wait(), 7);
}

TEST(Spawn, ARelativeProgramIsFoundFromTheCallersFolderNotFromItsWorkingFolder) {
  const test::TempDir tmp;
  const fs::path& dir = tmp.path();
  fs::create_directories(dir / "game");
  const fs::path out = dir / "out.txt";
  {
    std::ofstream script(dir / "game" / "run.sh");
    script << "#!/bin/sh\npwd > \"$1\"\n";
  }
  fs::permissions(dir / "game" / "run.sh", fs::perms::owner_all);
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  auto child = spawn_process({"game/run.sh", {out.string()}, fs::path("game")});
  fs::current_path(before);
  ASSERT_TRUE(child.has_value()) << child.error().text;
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(test::read_file(out), (dir / "game").string() + "\n") << "the working folder is still the one asked for";
}

TEST(Spawn, AMissingProgramOrFolderIsTheSystemsError) {
  auto missing = spawn_process({"/nonexistent/game", {}, std::nullopt});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
  auto no_folder = spawn_process({"/bin/true", {}, fs::path("/nonexistent/folder")});
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().kind, ErrorKind::NotFound);
}

}  // namespace
}  // namespace corbelwick::platform
