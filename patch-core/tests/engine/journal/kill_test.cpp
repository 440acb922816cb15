// The commit killed outright at every file operation, then the same commit's recovery killed
// at every file operation too: each time the next recovery must leave exactly one build,
// whole, and an install record naming it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include <gtest/gtest.h>

#include "commit.hpp"
#include "commit_fixture.hpp"
#include "engine/journal.hpp"
#include "engine/state.hpp"
#include "fault_hooks.hpp"
#include "staging.hpp"

namespace corbelwick {
namespace {

namespace fs = std::filesystem;
using fixture::CommitFolder;

enum class Outcome { Killed, Finished, Failed };

// Runs `body` in a child process that kills itself with SIGKILL just before its
// `kill_at`-th file operation (renames, deletions, folder removals, file creations).
Outcome run_killed_at(int kill_at, const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto count = std::make_shared<std::atomic<int>>(0);
    platform::testing::set_fault_injector(
        [count, kill_at](platform::testing::FileOp, const fs::path&, const fs::path*) -> std::optional<platform::SysError> {
          if (count->fetch_add(1) + 1 == kill_at) ::raise(SIGKILL);
          return std::nullopt;
        });
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return Outcome::Failed;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return Outcome::Killed;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Outcome::Finished;
  return Outcome::Failed;
}

bool commit(const CommitFolder& f) { return commit_install(f.root_dir(), f.target, f.plan, {}).has_value(); }
bool recover(const CommitFolder& f) { return recover_journal(f.root_dir()).has_value(); }

// After the last recovery: the new build whole, or (killed before the journal existed) the
// old build whole with its staged update intact, which a fresh commit then completes.
void expect_one_build(const CommitFolder& f, const std::string& where) {
  auto rec = recover_journal(f.root_dir());
  ASSERT_TRUE(rec) << where << ": " << rec.error().display();
  if (!*rec && fs::exists(f.state() / "installed.json") &&
      (*load_installed(open_install_dir(f.root)))->record.buildId == "build-1") {
    EXPECT_EQ(fixture::snapshot(f.root), fixture::expected_snapshot(f.old_b)) << where;
    for (std::size_t i : f.plan.stage) EXPECT_TRUE(fs::exists(f.staged(f.new_b.files[i].path))) << where;
    auto again = commit_install(f.root_dir(), f.target, f.plan, {});
    ASSERT_TRUE(again) << where << ": " << again.error().display();
  }
  EXPECT_EQ(fixture::snapshot(f.root), fixture::expected_snapshot(f.new_b)) << where;
  // A kill after the journal's deletion may leave the staging folder: nothing of the commit is
  // in it any more, and the next update clears it.
  std::set<std::string> state = fixture::entries_of(f.state());
  if (state.erase("staging") == 1) {
    EXPECT_FALSE(fs::exists(journal_path(f.root))) << where;
    for (auto it = fs::recursive_directory_iterator(staging_dir(f.root) / "files");
         it != fs::recursive_directory_iterator(); ++it) {
      EXPECT_TRUE(it->is_directory()) << where << ": " << it->path();
    }
  }
  EXPECT_EQ(state, (std::set<std::string>{"installed.json", "manifest.json.gz"})) << where;
  auto installed = load_installed(open_install_dir(f.root));
  ASSERT_TRUE(installed) << where << ": " << installed.error().display();
  ASSERT_TRUE(installed->has_value()) << where;
  EXPECT_EQ((*installed)->record.buildId, "build-2") << where;
  EXPECT_EQ((*installed)->record.channel, "beta") << where;
  EXPECT_EQ(*platform::read_file(f.dir.path() / "sentinel"), "outside the root") << where;
}

TEST(CommitKilled, EveryKillPointRecoversToOneWholeBuild) {
  const CommitFolder ready(fixture::fast_temp_base());
  int points = 0;
  for (int n = 1;; ++n) {
    CommitFolder f(ready, fixture::fast_temp_base());
    const Outcome o = run_killed_at(n, [&] { return commit(f); });
    ASSERT_NE(o, Outcome::Failed) << "commit killed at operation " << n;
    if (o == Outcome::Finished) break;
    points += 1;
    expect_one_build(f, "commit killed at operation " + std::to_string(n));
    if (HasFatalFailure()) return;
  }
  // Each deletion, each move, both journal writes and the record writes are kill points.
  EXPECT_GE(points, 20);
}

TEST(CommitKilled, RecoveryKilledAtEveryPointIsFinishedByTheNextOne) {
  const CommitFolder ready(fixture::fast_temp_base());
  int pairs = 0;
  for (int n = 1;; ++n) {
    // The commit runs on one thread, so a kill at the same operation always leaves the same
    // folder: kill it once, then start every recovery from a copy of what it left.
    CommitFolder killed(ready, fixture::fast_temp_base());
    const Outcome commit_outcome = run_killed_at(n, [&] { return commit(killed); });
    ASSERT_NE(commit_outcome, Outcome::Failed) << "commit killed at " << n;
    if (commit_outcome == Outcome::Finished) break;
    for (int m = 1;; ++m) {
      CommitFolder f(killed, fixture::fast_temp_base());
      const Outcome o = run_killed_at(m, [&] { return recover(f); });
      ASSERT_NE(o, Outcome::Failed) << "commit killed at " << n << ", recovery at " << m;
      if (o == Outcome::Finished) break;
      pairs += 1;
      expect_one_build(f, "commit killed at " + std::to_string(n) + ", recovery at " + std::to_string(m));
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GT(pairs, 100);
}

}  // namespace
}  // namespace corbelwick
