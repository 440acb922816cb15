/*
 * Checks hash_file through a fixture that writes a file into a temporary folder, reopens it for
 * reading and collects the positions reported while it is hashed. Short inputs pin known digests
 * and the single closing report. A 130 MiB file pins the spacing of reports and the digest of a
 * long input.
 */
#include "assemble.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "temp_dir.hpp"

namespace corbelwick {
namespace {

namespace fs = std::filesystem;

class HashFile : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    // The temporary stream dies at the semicolon, which flushes and closes it before the path is
    // reopened; opening truncates, so cases can share one name.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  static Result<std::string> hash(const fs::path& p, const PositionFn& on_position) {
    auto file = platform::File::open_read(p);
    if (!file) return fail(PatchError::io(file.error()));
    return hash_file(*file, on_position);
  }

  test::TempDir tmp_;
  // Must stay declared after tmp_, because members initialise in declaration order and this one
  // reads its path.
  const fs::path dir_ = tmp_.path();
};

TEST_F(HashFile, KnownDigestsAndFinalPosition) {
  struct Case {
    std::string content;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    const fs::path p = write("f", c.content);
    std::vector<std::uint64_t> positions;
    auto got = hash(p, [&](std::uint64_t n) { positions.push_back(n); });
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, c.digest);
    // Even an empty file reports once, with its full length.
    EXPECT_EQ(positions, std::vector<std::uint64_t>{c.content.size()});
  }
}

TEST_F(HashFile, ReportsOncePer64MiBThenAtTheEnd) {
  // A sparse file of 130 MiB reads as zeros: reports at 64 and 128 MiB, then at the end.
  const fs::path p = dir_ / "big";
  // Two steps of 64 MiB leave 2 MiB over, so the closing report differs from the second one.
  const std::uint64_t size = 130ull * 1024 * 1024;
  { std::ofstream(p, std::ios::binary).flush(); }
  fs::resize_file(p, size);
  std::vector<std::uint64_t> positions;
  auto got = hash(p, [&](std::uint64_t n) { positions.push_back(n); });
  ASSERT_TRUE(got.has_value()) << got.error().display();
  ASSERT_EQ(positions.size(), 3u);
  // Lower bounds only: a report may come past the step, but not before it.
  EXPECT_GE(positions[0], kHashReportStep);
  EXPECT_GE(positions[1] - positions[0], kHashReportStep);
  EXPECT_EQ(positions[2], size);
  // The digest streams across read buffers exactly as one pass over the bytes would.
  const std::string zeros(size, '\0');
  const fs::path copy = write("copy", zeros);
  auto again = hash(copy, [](std::uint64_t) {});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *got);
}

}  // namespace
}  // namespace corbelwick
