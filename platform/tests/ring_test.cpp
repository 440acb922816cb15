// The ring's writes, flushes and closes, queued (io_uring) and done at once alike.

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/beneath.hpp"
#include "platform/files.hpp"
#include "platform/ring.hpp"
#include "file_text.hpp"
#include "open_descriptors.hpp"
#include "temp_dir.hpp"

namespace {

using corbelwick::platform::Dir;
using corbelwick::platform::File;
using corbelwick::platform::Ring;
using corbelwick::test::open_descriptors;
using corbelwick::test::read_file;
using corbelwick::test::TempDir;

class RingTest : public ::testing::TestWithParam<bool> {
 protected:
  // A deep queue, or one so shallow that most operations wait for room.
  std::unique_ptr<Ring> make(unsigned depth) {
    return GetParam() ? Ring::create(depth) : Ring::create_immediate();
  }
  TempDir tmp_;
};

TEST_P(RingTest, WritesFlushesAndClosesManyFilesInAShallowQueue) {
  auto ring = make(4);
  ASSERT_EQ(ring->queued(), GetParam());
  auto dir = Dir::open(tmp_.path());
  ASSERT_TRUE(dir);
  const std::size_t fds_before = open_descriptors().size();
  // Each file: two writes out of order, then the tail with its flush and close; the buffers
  // stay alive until everything is done.
  std::vector<std::string> heads, mids, tails;
  for (int i = 0; i < 16; ++i) {
    heads.push_back("head" + std::to_string(i) + "|");
    mids.push_back(std::string(100000 + i, static_cast<char>('a' + i % 26)));
    tails.push_back("|tail" + std::to_string(i));
  }
  for (int i = 0; i < 16; ++i) {
    auto file = dir->open_or_create("f" + std::to_string(i));
    ASSERT_TRUE(file);
    auto mid = ring->write(*file, mids[i], heads[i].size());
    ASSERT_TRUE(mid);
    auto head = ring->write(*file, heads[i], 0);
    ASSERT_TRUE(head);
    ASSERT_TRUE(ring->wait(*mid));
    ASSERT_TRUE(ring->wait(*head));
    ASSERT_TRUE(ring->write_flush_close(std::move(*file), tails[i], heads[i].size() + mids[i].size()));
  }
  ASSERT_TRUE(ring->wait_all());
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(read_file(tmp_.path() / ("f" + std::to_string(i))), heads[i] + mids[i] + tails[i]) << i;
  }
  EXPECT_EQ(open_descriptors().size(), fds_before);  // every close happened
}

TEST_P(RingTest, AFailedWriteIsReportedAndItsFileStillCloses) {
  auto ring = make(8);
  std::ofstream(tmp_.path() / "ro") << "old";
  const std::size_t fds_before = open_descriptors().size();
  {
    // Open for reading only: every write on it fails.
    auto file = File::open_read(tmp_.path() / "ro");
    ASSERT_TRUE(file);
    const std::string bytes = "new bytes";
    auto queued = ring->write_flush_close(std::move(*file), bytes, 0);
    // Done at once, the failure comes back here; queued, from the wait.
    const bool failed = !queued || !ring->wait_all();
    EXPECT_TRUE(failed);
  }
  EXPECT_FALSE(ring->wait_all());  // the first failure stays
  EXPECT_EQ(read_file(tmp_.path() / "ro"), "old");
  EXPECT_EQ(open_descriptors().size(), fds_before);
}

TEST_P(RingTest, DroppingTheRingWaitsForItsWrites) {
  const std::string bytes(1 << 20, 'z');
  {
    auto ring = make(8);
    auto dir = Dir::open(tmp_.path());
    ASSERT_TRUE(dir);
    auto file = dir->open_or_create("big");
    ASSERT_TRUE(file);
    ASSERT_TRUE(ring->write_flush_close(std::move(*file), bytes, 0));
  }
  EXPECT_EQ(read_file(tmp_.path() / "big"), bytes);
}

// A write that stops part way (the disk filled, the file size limit met) is reported with the
// system's own reason, as a plain write would report it, and the file still closes.
TEST_P(RingTest, AShortWriteReportsWhyTheRestCouldNotBeWritten) {
  constexpr rlim_t kLimit = 1 << 20;
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < kLimit) GTEST_SKIP() << "file size limit already lower";
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit lower = old;
  lower.rlim_cur = kLimit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lower), 0);
  const std::size_t fds_before = open_descriptors().size();
  bool failed = false;
  std::optional<int> code;
  {
    auto ring = make(8);
    auto dir = Dir::open(tmp_.path());
    ASSERT_TRUE(dir);
    auto file = dir->open_or_create("big");
    ASSERT_TRUE(file);
    const std::string bytes(2 * kLimit, 'q');
    auto queued = ring->write_flush_close(std::move(*file), bytes, 0);
    auto waited = ring->wait_all();
    failed = !queued || !waited;
    code = !queued ? queued.error().code : !waited ? waited.error().code : std::nullopt;
  }
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(failed);
  EXPECT_EQ(code, EFBIG);
  EXPECT_EQ(open_descriptors().size(), fds_before);
}

INSTANTIATE_TEST_SUITE_P(QueuedAndImmediate, RingTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Queued" : "Immediate"; });

}  // namespace
