#include "platform/disk.hpp"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>

#include "temp_dir.hpp"

namespace corbelwick::platform {
namespace {

namespace fs = std::filesystem;

using corbelwick::test::TempDir;

TEST(Disk, CanonicalPathResolvesLinksAndDots) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "real" / "inner");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  fs::create_directory_symlink("link", tmp.path() / "link2");  // relative link to a link

  auto a = canonical_path(tmp.path() / "link2" / "inner" / ".." / "inner");
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(*a, tmp.path() / "real" / "inner");

  auto missing = canonical_path(tmp.path() / "link" / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_NE(missing.error().text.find("(os error 2)"), std::string::npos);
}

// The volume's own numbers, read just before and just after the call under test.
std::uint64_t statvfs_available(const fs::path& p, std::uint64_t* all_free = nullptr) {
  struct statvfs vfs{};
  if (::statvfs(p.c_str(), &vfs) != 0) return 0;
  if (all_free != nullptr) *all_free = static_cast<std::uint64_t>(vfs.f_bfree) * vfs.f_frsize;
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

TEST(Disk, FreeBytesAreTheCallersShareNotTheVolumesFreeBlocks) {
  TempDir tmp;
  std::uint64_t all_free = 0;
  const std::uint64_t before = statvfs_available(tmp.path(), &all_free);
  auto free = free_bytes_available(tmp.path());
  const std::uint64_t after = statvfs_available(tmp.path());
  ASSERT_TRUE(free);
  // Other programs may write to this volume meanwhile: the answer lies between the two readings.
  constexpr std::uint64_t kSlack = 64ull << 20;
  EXPECT_GE(*free + kSlack, std::min(before, after));
  EXPECT_LE(*free, std::max(before, after) + kSlack);
  if (all_free > std::max(before, after) + 4 * kSlack) {
    EXPECT_LT(*free + 2 * kSlack, all_free);  // not the volume's free blocks
  }

  EXPECT_EQ(free_bytes_available(tmp.path() / "missing").error().kind, ErrorKind::NotFound);
}

}  // namespace
}  // namespace corbelwick::platform
