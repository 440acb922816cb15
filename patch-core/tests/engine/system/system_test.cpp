#include "engine/system.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "case_fold.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace corbelwick {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A child process that is killed and reaped when the test ends.
class Child {
 public:
  Child(const fs::path& program, std::vector<std::string> args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns once the child has replaced itself with the program.
    spawned_ = posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
  }
  ~Child() {
    if (!spawned_) return;
    ::kill(pid_, SIGKILL);
    wait();
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    spawned_ = false;
    return status;
  }
  [[nodiscard]] bool spawned() const { return spawned_; }

 private:
  pid_t pid_ = 0;
  bool spawned_ = false;
};

void copy_program(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all, fs::perm_options::add);
}

// An install folder with a game (a copy of sleep) running from it, plus look-alike folders.
class RunningGame : public ::testing::Test {
 protected:
  void SetUp() override {
    install = tmp.path() / "Jeux-Été" / "x";
    copy_program("/bin/sleep", install / "bin" / "game");
    fs::create_directories(tmp.path() / "Jeux-Été" / "xy");
    fs::create_directories(tmp.path() / "JEUX-ÉTÉ" / "X");  // exists, so it canonicalises as typed
    fs::create_directory_symlink(install, tmp.path() / "link");
  }

  TempDir tmp;
  fs::path install;
};

TEST_F(RunningGame, MatchesWholeComponentsInAnyLetterCaseThroughLinks) {
  Child game(install / "bin" / "game", {"30"});
  ASSERT_TRUE(game.spawned());
  struct Case {
    fs::path root;
    bool running;
  };
  const Case cases[] = {
      {install, true},
      {install / "bin", true},
      {install / "bin" / "game", true},                 // the executable itself
      {tmp.path() / "Jeux-Été", true},                    // a folder further up
      {tmp.path() / "link", true},                        // root through a link
      {tmp.path() / "link" / "bin" / ".." / "bin", true},
      {tmp.path() / "JEUX-ÉTÉ" / "X", true},              // another letter case, non-ASCII too
      {tmp.path() / "Jeux-Été" / "xy", false},            // sibling whose name starts with "x"
      {install / "b", false},                           // a missing root: false, not an error
      {install / "bin" / "gam", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(game_is_running(c.root), c.running) << c.root;
  }
}

TEST_F(RunningGame, ProcessStartedThroughALinkIsFound) {
  Child game(tmp.path() / "link" / "bin" / "game", {"30"});
  ASSERT_TRUE(game.spawned());
  EXPECT_TRUE(game_is_running(install));
  EXPECT_FALSE(game_is_running(tmp.path() / "Jeux-Été" / "xy"));
}

TEST_F(RunningGame, SiblingWhoseNameExtendsTheRootIsNotAMatch) {
  copy_program("/bin/sleep", tmp.path() / "Jeux-Été" / "xy" / "game");
  Child game(tmp.path() / "Jeux-Été" / "xy" / "game", {"30"});
  ASSERT_TRUE(game.spawned());
  EXPECT_FALSE(game_is_running(install));
  EXPECT_TRUE(game_is_running(tmp.path() / "Jeux-Été" / "xy"));
}

TEST_F(RunningGame, EndedGameIsNoLongerFound) {
  {
    Child game(install / "bin" / "game", {"0"});
    ASSERT_TRUE(game.spawned());
    game.wait();
  }
  EXPECT_FALSE(game_is_running(install));
}

// The launcher itself inside the install folder: a copy of this test program is started from a
// folder of its own, so no other process can be in that folder, and checks from inside.
constexpr const char* kSelfCheckEnv = "CORBELWICK_SELF_CHECK_ROOT";

// Disabled so that only the copy started by OwnProcessInsideRoot runs it.
TEST(RunningGameSelf, DISABLED_OwnProcessNeverCounts) {
  const char* root_env = std::getenv(kSelfCheckEnv);
  ASSERT_NE(root_env, nullptr);
  const fs::path root = root_env;
  ASSERT_EQ(fs::read_symlink("/proc/self/exe").parent_path().parent_path(), root);
  EXPECT_FALSE(game_is_running(root));
  // The same folder with another program running in it does count.
  Child game(root / "other" / "game", {"30"});
  ASSERT_TRUE(game.spawned());
  EXPECT_TRUE(game_is_running(root));
}

TEST(RunningGameSelf, OwnProcessInsideRoot) {
  TempDir tmp;
  copy_program(fs::read_symlink("/proc/self/exe"), tmp.path() / "bin" / "launcher");
  copy_program("/bin/sleep", tmp.path() / "other" / "game");
  ASSERT_EQ(::setenv(kSelfCheckEnv, tmp.path().c_str(), 1), 0);
  Child self(tmp.path() / "bin" / "launcher", {"--gtest_filter=RunningGameSelf.DISABLED_OwnProcessNeverCounts", "--gtest_also_run_disabled_tests"});
  ::unsetenv(kSelfCheckEnv);
  ASSERT_TRUE(self.spawned());
  const int status = self.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the copy's own checks failed; its output is above";
}

TEST(ComparableForm, LowerCasesUnicodeAndReplacesBadBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"/Games/X/Game.EXE", "/games/x/game.exe"},
      {"ÀÉÎÕÜÞ×ÿ", "àéîõüþ×ÿ"},          // Latin-1 letters fold, the multiplication sign does not
      {"ΑΣΤΡΟ ЖУК Ǆ", "αστρο жук ǆ"},    // Greek, Cyrillic, a title-case digraph
      {"İ", "i\xCC\x87"},                  // full mapping: i and a combining dot
      {"ΟΔΟΣ/ΣΑΣ.ΣΥΣ", "οδος/σασ.συς"},  // final sigma before a separator, not before "." and a letter
      {"ΣΑΣ'Σ Σ", "σασ'ς σ"},            // an apostrophe joins the word; a lone sigma ends none
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},  // not UTF-8
      {"\xC3(", "\xEF\xBF\xBD("},          // cut-short sequence
      {"\xC0\xAF", "\xEF\xBF\xBD"},        // overlong form of '/'
      {"\xED\xA0\x80", "\xEF\xBF\xBD"},    // a surrogate
      {"𝐀", "𝐀"},                          // outside the BMP, no lower case
  };
  for (const auto& c : cases) EXPECT_EQ(comparable_form(c.in), c.out) << c.in;
}

TEST(FreeSpace, MeasuresTheFirstExistingFolderAbove) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "file_parent");
  { std::ofstream(tmp.path() / "file_parent" / "f") << "x"; }
  auto available = [&] {
    struct statvfs vfs{};
    EXPECT_EQ(::statvfs(tmp.path().c_str(), &vfs), 0);
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  };
  for (const fs::path& p : {tmp.path() / "not" / "yet" / "there", tmp.path() / "file_parent" / "f" / "below_a_file",
                            tmp.path() / "file_parent" / "f"}) {
    const std::uint64_t before = available();
    auto free = free_space(p);
    const std::uint64_t after = available();
    ASSERT_TRUE(free) << p << ": " << free.error().display();
    // Other programs may write to this volume meanwhile: the answer lies between the readings.
    constexpr std::uint64_t kSlack = 64ull << 20;
    EXPECT_GE(*free + kSlack, std::min(before, after)) << p;
    EXPECT_LE(*free, std::max(before, after) + kSlack) << p;
  }
  // A volume with a fixed answer: the walk from a missing path under /proc ends on /proc.
  struct statvfs proc{};
  if (::statvfs("/proc", &proc) == 0) {
    auto free = free_space("/proc/no-such-entry/deeper");
    ASSERT_TRUE(free);
    EXPECT_EQ(*free, static_cast<std::uint64_t>(proc.f_bavail) * proc.f_frsize);
  }
}

TEST(FreeSpace, PathWithNoExistingAncestorIsRefused) {
  // Relative paths walk up to a single name that has no parent; "/" would always exist.
  const std::string missing = "cw-no-such-folder-" + std::to_string(::getpid());
  ASSERT_FALSE(fs::exists(missing));
  for (const std::string& p : {missing + "/a/b", missing, std::string()}) {
    auto free = free_space(p);
    ASSERT_FALSE(free) << p;
    EXPECT_EQ(free.error().kind(), ErrorKind::Refused);
    EXPECT_EQ(free.error().display(), p + " has no existing parent folder");
  }
}

}  // namespace
}  // namespace corbelwick
