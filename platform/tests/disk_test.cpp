#include "platform/disk.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/statvfs.h>

#include <filesystem>

namespace corbelwick::platform {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "cw-disk-XXXXXX").string();
    path = fs::canonical(mkdtemp(tmpl.data()));
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(Disk, CanonicalPathResolvesLinksAndDots) {
  TempDir tmp;
  fs::create_directories(tmp.path / "real" / "inner");
  fs::create_directory_symlink(tmp.path / "real", tmp.path / "link");
  fs::create_directory_symlink("link", tmp.path / "link2");  // relative link to a link

  auto a = canonical_path(tmp.path / "link2" / "inner" / ".." / "inner");
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(*a, tmp.path / "real" / "inner");

  auto missing = canonical_path(tmp.path / "link" / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_NE(missing.error().text.find("(os error 2)"), std::string::npos);
}

TEST(Disk, FreeBytesAreTheCallersShareNotTheVolumesFreeBlocks) {
  TempDir tmp;
  struct statvfs before{};
  ASSERT_EQ(::statvfs(tmp.path.c_str(), &before), 0);
  auto free = free_bytes_available(tmp.path);
  ASSERT_TRUE(free);
  // Other programs write to this volume meanwhile, so allow some drift.
  const auto available = static_cast<double>(before.f_bavail) * static_cast<double>(before.f_frsize);
  const auto all_free = static_cast<double>(before.f_bfree) * static_cast<double>(before.f_frsize);
  constexpr double kDrift = 256.0 * 1024 * 1024;
  EXPECT_NEAR(static_cast<double>(*free), available, kDrift);
  if (all_free - available > 2 * kDrift) {
    EXPECT_GT(all_free - static_cast<double>(*free), kDrift);
  }

  EXPECT_EQ(free_bytes_available(tmp.path / "missing").error().kind, ErrorKind::NotFound);
}

}  // namespace
}  // namespace corbelwick::platform
