// Renames and deletions that ride out short sharing, lock and access errors.

#include <cerrno>
#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "engine/state.hpp"
#include "fake_clock.hpp"
#include "fault_hooks.hpp"
#include "install_fixture.hpp"

namespace corbelwick {
namespace {

using namespace std::chrono_literals;
using fixture::FakeClock;
using fixture::ScopedFaults;
using platform::testing::FileOp;
namespace fs = std::filesystem;

// The first n waits the retry loop is expected to ask for: 50 ms, doubled each time and held at
// 1000 ms, so the sixth is 1000 and not 1600. N waits go with n + 1 attempts.
std::vector<std::chrono::nanoseconds> policy_waits(std::size_t n) {
  std::vector<std::chrono::nanoseconds> out;
  std::chrono::milliseconds w = 50ms;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(w);
    w = std::min<std::chrono::milliseconds>(w * 2, 1000ms);
  }
  return out;
}

// Fails every `op` on `path` with `error` while the fake clock is before `until`.
platform::testing::FaultInjector fail_until(FileOp op, fs::path path, platform::SysError error, FakeClock& clock,
                                            std::chrono::nanoseconds hold, int& attempts) {
  // The end of the hold is fixed when the injector is made, not at the first attempt. The clock
  // and the counter are captured by reference, so both must outlive the injector; the tests
  // declare them before their ScopedFaults for that reason.
  const auto until = clock.now() + hold;
  return [=, &clock, &attempts](FileOp o, const fs::path& p, const fs::path*) -> std::optional<platform::SysError> {
    // Returning nullopt leaves the call to the real file system, so other operations and paths are
    // neither failed nor counted.
    if (o != op || p != path) return std::nullopt;
    // Counted before the time is looked at, so the attempt that finally succeeds is included in
    // the total.
    attempts += 1;
    if (clock.now() < until) return error;
    return std::nullopt;
  };
}

// The table pairs Windows codes with the errno values treated alike. The number alone does not
// decide: sharing violation 32 is retried and EPIPE is not. An error without a code is not retried
// either.
TEST(IsRetryableIoError, PermissionSharingAndLockOnly) {
  struct Case {
    const char* name;
    platform::SysError error;
    bool retryable;
  };
  const Case cases[] = {
      {"access denied (5)", fixture::access_denied(), true},
      {"sharing violation (32)", fixture::sharing_violation(), true},
      {"lock violation (33)", fixture::lock_violation(), true},
      {"EACCES", platform::from_errno(EACCES), true},
      {"EPERM", platform::from_errno(EPERM), true},
      {"EBUSY stands for 32", platform::from_errno(EBUSY), true},
      {"ETXTBSY stands for 33", platform::from_errno(ETXTBSY), true},
      {"not found", platform::from_errno(ENOENT), false},
      {"already exists", platform::from_errno(EEXIST), false},
      {"cross-device", platform::from_errno(EXDEV), false},
      {"no space", platform::from_errno(ENOSPC), false},
      // Code 32 here is a broken pipe, not a sharing violation.
      {"EPIPE", platform::from_errno(EPIPE), false},
      {"a text without a code", {platform::ErrorKind::Other, std::nullopt, "x"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_retryable_io_error(c.error), c.retryable) << c.name;
}

// Attempts fall at 0, 50, 150, 350, 750, 1550 and 2550 ms. The sixth is still inside the 2 s hold
// and the seventh is the first one after it.
TEST(RenameWithRetry, HeldForTwoSecondsSucceedsOnTheSeventhAttempt) {
  fixture::TempDir dir;
  const fs::path from = dir.path() / "a.new";
  const fs::path to = dir.path() / "a";
  fixture::put_file(from, "new");
  fixture::put_file(to, "old");
  FakeClock clock;
  int attempts = 0;
  ScopedFaults faults(fail_until(FileOp::Move, from, fixture::sharing_violation(), clock, 2s, attempts));

  auto r = rename_with_retry(open_install_dir(dir.path()).value(), "a.new", "a", clock);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(attempts, 7);
  EXPECT_EQ(clock.sleeps(), policy_waits(6));  // 50, 100, 200, 400, 800, 1000
  EXPECT_EQ(*platform::read_file(to), "new");
  EXPECT_FALSE(fs::exists(from));
}

// The hold of one hour outlasts the whole policy, so the loop has to give up by itself. No rename
// succeeds, which is why the same two files serve all three errors.
TEST(RenameWithRetry, PersistentErrorGivesUpAfterThirtyFiveAttempts) {
  fixture::TempDir dir;
  const fs::path from = dir.path() / "a.new";
  const fs::path to = dir.path() / "a";
  fixture::put_file(from, "new");
  fixture::put_file(to, "old");
  for (const platform::SysError& held : {fixture::sharing_violation(), fixture::lock_violation(),
                                         fixture::access_denied()}) {
    // A new clock, counter and injector for each error keep the counts and waits of one round out
    // of the next.
    FakeClock clock;
    int attempts = 0;
    ScopedFaults faults(fail_until(FileOp::Move, from, held, clock, 1h, attempts));

    auto r = rename_with_retry(open_install_dir(dir.path()).value(), "a.new", "a", clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(attempts, 35) << held.text;
    EXPECT_EQ(clock.sleeps(), policy_waits(34)) << held.text;
    // The first five waits add up to 1550 ms and the other 29 take 1000 ms each, which makes
    // 30550. There is no wait after the last attempt.
    EXPECT_EQ(clock.elapsed(), 30550ms) << held.text;
    const auto* io = r.error().get<PatchError::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->error.kind, held.kind);
    EXPECT_EQ(r.error().display(), from.string() + " -> " + to.string() + ": " + held.text);
    // Giving up must leave the old target as it was.
    EXPECT_EQ(*platform::read_file(to), "old");
  }
}

TEST(RenameWithRetry, OtherErrorsEndAfterOneAttempt) {
  fixture::TempDir dir;
  FakeClock clock;
  // A real failure: the source does not exist.
  const fs::path from = dir.path() / "missing";
  const fs::path to = dir.path() / "b";
  const platform::Dir root = open_install_dir(dir.path()).value();
  auto r = rename_with_retry(root, "missing", "b", clock);
  ASSERT_FALSE(r);
  // An empty sleep list shows that the error was returned without any retry.
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(r.error().get<PatchError::Io>()->error.kind, platform::ErrorKind::NotFound);
  EXPECT_EQ(r.error().display(),
            from.string() + " -> " + to.string() + ": " + platform::from_errno(ENOENT).text);

  // An injected one that is not on the list.
  fixture::put_file(from, "x");
  // The source now exists, so the injected cross-device error is the one thing that can stop this
  // rename.
  int attempts = 0;
  ScopedFaults faults(fail_until(FileOp::Move, from, platform::from_errno(EXDEV), clock, 1h, attempts));
  ASSERT_FALSE(rename_with_retry(root, "missing", "b", clock));
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(clock.sleeps().empty());
}

// A file that is already gone counts as removed, even when the folders above it do not exist. A
// repeated deletion can therefore succeed.
TEST(RemoveFileWithRetry, MissingFileOrFolderIsRemovedAtOnce) {
  fixture::TempDir dir;
  FakeClock clock;
  const platform::Dir root = open_install_dir(dir.path()).value();
  EXPECT_TRUE(remove_file_with_retry(root, "nothing.bin", clock));
  EXPECT_TRUE(remove_file_with_retry(root, "no/such/folder.bin", clock));
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(RemoveFileWithRetry, RidesOutAShortHoldAndDeletesReadOnlyFiles) {
  fixture::TempDir dir;
  const fs::path p = dir.path() / "f.pak";
  fixture::put_file(p, "x");
  // Windows refuses to delete a read-only file until that attribute is cleared, whereas POSIX
  // systems look at the permissions of the folder instead.
  fs::permissions(p, fs::perms::owner_read);
  FakeClock clock;
  int attempts = 0;
  // With a hold of 300 ms the attempts at 0, 50 and 150 ms fail and the one at 350 ms deletes the
  // file.
  ScopedFaults faults(fail_until(FileOp::Delete, p, fixture::access_denied(), clock, 300ms, attempts));

  ASSERT_TRUE(remove_file_with_retry(open_install_dir(dir.path()).value(), "f.pak", clock));
  EXPECT_EQ(attempts, 4);  // at 0, 50, 150 and 350 ms
  EXPECT_EQ(clock.sleeps(), policy_waits(3));
  EXPECT_FALSE(fs::exists(p));
}

TEST(RemoveFileWithRetry, PersistentErrorCarriesThePath) {
  fixture::TempDir dir;
  const fs::path p = dir.path() / "f.pak";
  fixture::put_file(p, "x");
  FakeClock clock;
  int attempts = 0;
  ScopedFaults faults(fail_until(FileOp::Delete, p, fixture::sharing_violation(), clock, 1h, attempts));

  auto r = remove_file_with_retry(open_install_dir(dir.path()).value(), "f.pak", clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(attempts, 35);
  // A deletion reports the one path it worked on, where a rename reports source and target.
  EXPECT_EQ(r.error().display(), p.string() + ": " + fixture::sharing_violation().text);
  EXPECT_EQ(r.error().get<PatchError::Io>()->error.kind, platform::ErrorKind::Sharing);
  EXPECT_TRUE(fs::exists(p));
}

// The call has to fail and leave the folder in place.
TEST(RemoveFileWithRetry, AFolderIsNotAFileAndIsNotRetried) {
  fixture::TempDir dir;
  fs::create_directory(dir.path() / "d");
  FakeClock clock;
  auto r = remove_file_with_retry(open_install_dir(dir.path()).value(), "d", clock);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(dir.path() / "d"));
  // Only the start of the message is compared, so the system's own wording for the error stays
  // open.
  EXPECT_TRUE(r.error().display().starts_with((dir.path() / "d").string() + ": "));
}

}  // namespace
}  // namespace corbelwick
