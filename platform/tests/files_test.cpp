// The file calls: their results, their error kinds and the test fault hook.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "temp_dir.hpp"

namespace corbelwick::platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::clear_fault_injector(); }
  void write(const fs::path& p, std::string_view text) {
    auto f = File::create(p);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all(text));
    ASSERT_TRUE(f->close());
  }
  corbelwick::test::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

TEST(SysErrorFromErrno, KindsAndText) {
  struct Case {
    int err;
    ErrorKind kind;
  };
  const Case cases[] = {{ENOENT, ErrorKind::NotFound},         {ENOTDIR, ErrorKind::NotFound},
                        {EACCES, ErrorKind::PermissionDenied}, {EPERM, ErrorKind::PermissionDenied},
                        {EBUSY, ErrorKind::Sharing},           {ETXTBSY, ErrorKind::Lock},
                        {EEXIST, ErrorKind::AlreadyExists},    {EXDEV, ErrorKind::Other}};
  for (const Case& c : cases) {
    const SysError e = from_errno(c.err);
    EXPECT_EQ(e.kind, c.kind) << c.err;
    EXPECT_EQ(e.code, c.err);
    EXPECT_TRUE(e.text.ends_with(" (os error " + std::to_string(c.err) + ")")) << e.text;
  }
  EXPECT_EQ(from_errno(ENOENT).text, "No such file or directory (os error 2)");
}

TEST_F(FilesTest, MoveReplacesTheTarget) {
  write(dir_ / "a", "new");
  write(dir_ / "b", "old");
  ASSERT_TRUE(move_file_replace(dir_ / "a", dir_ / "b"));
  EXPECT_EQ(*read_file(dir_ / "b"), "new");
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  auto r = move_file_replace(dir_ / "a", dir_ / "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
}

TEST_F(FilesTest, DeleteAndRemoveDirectory) {
  write(dir_ / "f", "x");
  fs::permissions(dir_ / "f", fs::perms::owner_read);  // read-only files go too
  ASSERT_TRUE(delete_file(dir_ / "f"));
  EXPECT_EQ(delete_file(dir_ / "f").error().kind, ErrorKind::NotFound);
  EXPECT_EQ(delete_file(dir_ / "nodir" / "f").error().kind, ErrorKind::NotFound);

  fs::create_directories(dir_ / "d" / "e");
  EXPECT_FALSE(delete_file(dir_ / "d"));       // a folder is not a file
  EXPECT_FALSE(remove_directory(dir_ / "d"));  // not empty
  EXPECT_TRUE(fs::exists(dir_ / "d" / "e"));
  ASSERT_TRUE(remove_directory(dir_ / "d" / "e"));
  ASSERT_TRUE(remove_directory(dir_ / "d"));

  fs::create_directories(dir_ / "t" / "u");
  write(dir_ / "t" / "u" / "f", "x");
  ASSERT_TRUE(remove_tree(dir_ / "t"));
  EXPECT_FALSE(fs::exists(dir_ / "t"));
  EXPECT_TRUE(remove_tree(dir_ / "t"));  // already gone
}

TEST_F(FilesTest, FileWriteFlushTruncateRead) {
  const fs::path p = dir_ / "sub" / "f";
  ASSERT_TRUE(platform::create_directories(p.parent_path()));
  ASSERT_TRUE(platform::create_directories(p.parent_path()));  // existing folder is fine
  {
    auto f = File::create(p);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all("hello world"));
    ASSERT_TRUE(f->flush());
    ASSERT_TRUE(f->set_end_of_file(5));
    EXPECT_EQ(f->metadata()->len, 5u);
    ASSERT_TRUE(f->set_end_of_file(1 << 20));  // grows sparse
  }
  auto meta = metadata(p);
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->is_file);
  EXPECT_EQ(meta->len, 1u << 20);
  auto bytes = read_file(p);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->substr(0, 6), std::string("hello\0", 6));
  EXPECT_EQ(bytes->size(), 1u << 20);

  auto d = metadata(dir_ / "sub");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->is_dir);
  EXPECT_FALSE(d->is_file);
  EXPECT_EQ(metadata(dir_ / "none").error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(read_file(dir_ / "sub"));  // a folder cannot be read as a file
  EXPECT_FALSE(platform::create_directories(p / "x"));
}

TEST_F(FilesTest, ReadFileOfFilesWithoutAKnownLength) {
  // /proc files report length 0 and still hold text.
  auto bytes = read_file("/proc/self/status");
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find("Name:"), std::string::npos);
}

// A small file that anyone with access to its folder may swap: only a regular file is read, the
// open never waits, and neither the file's size nor what it turns out to hold takes the buffer
// past its cap.
TEST_F(FilesTest, ReadRegularFileRefusesWhatIsNotASmallRegularFile) {
  write(dir_ / "small", "0123456789");
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero");
  fs::create_symlink(dir_ / "small", dir_ / "link");
  write(dir_ / "sparse", "");
  fs::resize_file(dir_ / "sparse", std::uint64_t{1} << 30);  // no disk used
  fs::create_directory(dir_ / "folder");
  struct Case {
    fs::path path;
    std::uint64_t max;
    std::optional<std::string> bytes;  // none: refused
    int code = 0;                      // the refusal's system code
    ErrorKind kind = ErrorKind::Other;
  };
  const Case cases[] = {
      {dir_ / "small", 10, "0123456789"},
      {dir_ / "link", 10, "0123456789"},  // a link to a regular file is that file
      {dir_ / "small", 9, std::nullopt, EFBIG},
      {dir_ / "sparse", 4u << 20, std::nullopt, EFBIG},
      {dir_ / "pipe", 4u << 20, std::nullopt, EINVAL, ErrorKind::NotRegular},  // no writer: would wait for ever
      {dir_ / "zero", 4u << 20, std::nullopt, EINVAL, ErrorKind::NotRegular},  // never runs dry
      {dir_ / "folder", 4u << 20, std::nullopt, EISDIR, ErrorKind::NotRegular},
      {dir_ / "none", 4u << 20, std::nullopt, ENOENT, ErrorKind::NotFound},
      // Its size says 0, its content is longer: as a file that grows while it is read.
      {"/proc/self/maps", 16, std::nullopt, EFBIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string() + " max " + std::to_string(c.max));
    auto got = read_regular_file(c.path, c.max);
    if (c.bytes) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, *c.bytes);
    } else {
      ASSERT_FALSE(got) << got->size() << " bytes read";
      EXPECT_EQ(got.error().code, c.code) << got.error().text;
      EXPECT_EQ(got.error().kind, c.kind) << got.error().text;
    }
  }
}

// A read up to a limit stops there, whatever the file holds, and says nothing of the rest.
TEST_F(FilesTest, ReadUpToStopsAtTheLimit) {
  write(dir_ / "f", std::string(10000, 'x'));
  for (const std::uint64_t limit : {0u, 1u, 4096u, 9999u, 10000u, 10001u, 1u << 20}) {
    auto f = File::open_read_regular(dir_ / "f");
    ASSERT_TRUE(f);
    auto got = f->read_up_to(limit);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->size(), std::min<std::uint64_t>(limit, 10000)) << limit;
  }
  // A file whose size says 0: the buffer grows to the limit and no further.
  auto maps = File::open_read_regular("/proc/self/smaps");
  ASSERT_TRUE(maps);
  auto got = maps->read_up_to(5000);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 5000u);
  EXPECT_LE(got->capacity(), 5000u);
}

// A lookup below an open folder answers as metadata() of the joined path does, links followed.
TEST_F(FilesTest, FolderMetadataAnswersAsTheJoinedPath) {
  fs::create_directories(dir_ / "a" / "b");
  write(dir_ / "a" / "b" / "f", "12345");
  fs::create_symlink("b/f", dir_ / "a" / "to-file");
  fs::create_symlink("missing", dir_ / "a" / "dangling");
  fs::create_directory_symlink("b", dir_ / "a" / "to-dir");
  auto folder = Folder::open(dir_ / "a");
  ASSERT_TRUE(folder);
  for (const char* rel : {"b/f", "b", "to-file", "dangling", "to-dir/f", "missing", "b/f/x", "b//f", "./b/f"}) {
    const auto direct = metadata(dir_ / "a" / rel);
    const auto below = folder->metadata(rel);
    ASSERT_EQ(below.has_value(), direct.has_value()) << rel;
    if (direct) {
      EXPECT_EQ(below->is_file, direct->is_file) << rel;
      EXPECT_EQ(below->is_dir, direct->is_dir) << rel;
      EXPECT_EQ(below->len, direct->len) << rel;
    } else {
      EXPECT_EQ(below.error().kind, direct.error().kind) << rel;
    }
  }
  EXPECT_EQ(folder->metadata("b/f")->len, 5u);
  EXPECT_FALSE(Folder::open(dir_ / "a" / "b" / "f"));  // a file is no folder
  EXPECT_EQ(Folder::open(dir_ / "none").error().kind, ErrorKind::NotFound);
}

TEST_F(FilesTest, FaultInjectorFailsTheOperationWithoutDoingIt) {
  write(dir_ / "a", "1");
  write(dir_ / "b", "2");
  const SysError held{ErrorKind::Sharing, 32, "held (os error 32)"};
  int calls = 0;
  testing::set_fault_injector([&](testing::FileOp op, const fs::path& p, const fs::path* target) -> std::optional<SysError> {
    calls += 1;
    if (op == testing::FileOp::Move && p == dir_ / "a") {
      EXPECT_EQ(*target, dir_ / "b");
      return held;
    }
    if (op == testing::FileOp::Delete) return held;
    return std::nullopt;
  });
  auto moved = move_file_replace(dir_ / "a", dir_ / "b");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, 32);
  EXPECT_EQ(moved.error().kind, ErrorKind::Sharing);
  EXPECT_FALSE(delete_file(dir_ / "b"));
  EXPECT_EQ(*read_file(dir_ / "a"), "1");
  EXPECT_EQ(*read_file(dir_ / "b"), "2");
  ASSERT_TRUE(move_file_replace(dir_ / "b", dir_ / "c"));  // not chosen: goes through
  EXPECT_EQ(calls, 3);

  testing::clear_fault_injector();
  EXPECT_TRUE(delete_file(dir_ / "a"));
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace corbelwick::platform
