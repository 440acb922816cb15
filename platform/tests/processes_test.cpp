/*
 * Takes process lists from the running system and looks up known pids in them: the test's own,
 * then a child's before and after it is killed and reaped. Executable paths are compared with what
 * the file system reports.
 */
#include "platform/processes.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

extern char** environ;

namespace corbelwick::platform {
namespace {

namespace fs = std::filesystem;

// The result points into `list`, so the list must outlive it; null means no entry has that pid.
const ProcessInfo* find(const std::vector<ProcessInfo>& list, std::uint32_t pid) {
  auto it = std::find_if(list.begin(), list.end(), [&](const ProcessInfo& p) { return p.pid == pid; });
  return it == list.end() ? nullptr : &*it;
}

TEST(Processes, ListsThisProcessWithItsExecutable) {
  EXPECT_EQ(current_process_id(), static_cast<std::uint32_t>(::getpid()));
  auto list = list_processes();
  ASSERT_TRUE(list) << list.error().text;
  const ProcessInfo* self = find(*list, current_process_id());
  ASSERT_NE(self, nullptr);
  ASSERT_TRUE(self->exe.has_value());
  EXPECT_EQ(*self->exe, fs::read_symlink("/proc/self/exe"));
}

TEST(Processes, ChildAppearsWhileItRunsAndGoesWhenReaped) {
  char arg0[] = "sleep";
  char arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);

  // The result is checked only after the kill and wait, because a failed ASSERT returns at once
  // and would leave the child running.
  auto running = list_processes();
  ::kill(child, SIGKILL);
  // Until it is waited for, a killed child stays a zombie that still holds its pid.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(running);
  const ProcessInfo* seen = find(*running, static_cast<std::uint32_t>(child));
  ASSERT_NE(seen, nullptr);
  ASSERT_TRUE(seen->exe.has_value());
  // Resolves links first, as /bin is itself a link on many systems.
  EXPECT_EQ(*seen->exe, fs::canonical("/bin/sleep"));

  auto after = list_processes();
  ASSERT_TRUE(after);
  EXPECT_EQ(find(*after, static_cast<std::uint32_t>(child)), nullptr);
}

}  // namespace
}  // namespace corbelwick::platform
