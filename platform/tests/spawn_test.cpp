// Starting programs: arguments arrive one by one as given, the working folder is set, nothing of
// ours but standard input, output and error goes along, exit codes and start failures come back.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Descriptors that are not close-on-exec, as libcurl's sockets are: a pipe, a socket pair and
// one at a high number.
struct OpenDescriptors {
  OpenDescriptors() {
    int pipe_fds[2];
    int sockets[2];
    if (::pipe(pipe_fds) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) return;
    fds = {pipe_fds[0], pipe_fds[1], sockets[0], sockets[1], ::dup2(sockets[0], 1000)};
  }
  ~OpenDescriptors() {
    for (const int fd : fds) ::close(fd);
  }
  std::vector<int> fds;
};

// A shell whose exit code counts the descriptors among `fds` that it has, plus 50 when it lacks
// `kept` and 100 when it lacks standard error. The shell's own test builtin looks at the shell's
// own descriptors.
std::vector<std::string> count_open(const std::vector<int>& fds, std::optional<int> kept = std::nullopt) {
  std::string script = "n=0; [ -e /proc/self/fd/2 ] || n=100; ";
  if (kept) script += "[ -e /proc/self/fd/" + std::to_string(*kept) + " ] || n=$((n+50)); ";
  script += "for fd in \"$@\"; do [ -e /proc/self/fd/$fd ] && n=$((n+1)); done; exit $n";
  std::vector<std::string> args = {"-c", script, "sh"};
  for (const int fd : fds) args.push_back(std::to_string(fd));
  return args;
}

TEST(Spawn, TheProgramGetsNoDescriptorOfOursButTheStandardThree) {
  const OpenDescriptors ours;
  ASSERT_EQ(ours.fds.size(), 5u);
  auto child = spawn_process({"/bin/sh", count_open(ours.fds), std::nullopt});
  ASSERT_TRUE(child.has_value()) << child.error().text;
  EXPECT_EQ(child->wait().value_or(-1), 0) << "descriptors of ours were open in the program";
}

TEST(Exec, TheNewProgramGetsTheStandardThreeAndTheKeptDescriptorOnly) {
  for (const bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "marked one by one" : "marked by range");
    const OpenDescriptors ours;
    ASSERT_EQ(ours.fds.size(), 5u);
    // Kept: one between the others, so that descriptors below and above it are marked.
    const int keep = ours.fds[2];
    std::vector<int> others = ours.fds;
    std::erase(others, keep);
    std::vector<std::string> argv = count_open(others, keep);
    argv.insert(argv.begin(), "sh");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      testing::force_descriptor_walk(walk);
      (void)exec_program("/bin/sh", argv, {}, keep);
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "50: the kept descriptor was closed; 1 to 4: others came along";
  }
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
