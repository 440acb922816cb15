// Paths below an open folder: no operation passes through a link, and none acts on a link's
// target. Every case runs with the kernel's own resolution and with the part-by-part walk.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "folder_snapshot.hpp"
#include "platform/beneath.hpp"
#include "temp_dir.hpp"

namespace corbelwick::platform {
namespace {

namespace fs = std::filesystem;

class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    testing::force_beneath_walk(GetParam());
    root_ = base_.path() / "root";
    outside_ = base_.path() / "outside";
    fs::create_directories(root_ / "real");
    fs::create_directories(outside_ / "sub");
    put(outside_ / "file", "outside");
    put(outside_ / "sub" / "x", "outside x");
    put(root_ / "real" / "file", "inside");
    fs::create_directory_symlink(outside_, root_ / "out");      // a folder link
    fs::create_symlink(outside_ / "file", root_ / "file_link");  // a file link
    fs::create_symlink(outside_ / "file", root_ / "real" / "link");
  }
  void TearDown() override { testing::force_beneath_walk(false); }
  static void put(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  Dir open_root() {
    auto dir = Dir::open(root_);
    EXPECT_TRUE(dir.has_value());
    return std::move(*dir);
  }

  test::TempDir base_;
  fs::path root_, outside_;
};

TEST_P(BeneathTest, NothingOutsideIsReachedThroughALinkOnTheWay) {
  const Dir root = open_root();
  const auto before = test::snapshot_folder(outside_);
  // Each operation aims through the folder link "out" at an entry that exists outside.
  const std::map<std::string, std::function<bool()>> attempts = {
      {"metadata", [&] { return root.metadata("out/file").has_value(); }},
      {"open_read", [&] { return root.open_read("out/file").has_value(); }},
      {"open_write", [&] { return root.open_write("out/file").has_value(); }},
      {"open_or_create", [&] { return root.open_or_create("out/new").has_value(); }},
      {"create", [&] { return root.create("out/file").has_value(); }},
      {"create_new", [&] { return root.create_new("out/new").has_value(); }},
      {"rename from", [&] { return root.rename("out/file", "taken").has_value(); }},
      {"rename to", [&] { return root.rename("real/file", "out/file").has_value(); }},
      {"remove_file", [&] { return root.remove_file("out/file").has_value(); }},
      {"remove_dir", [&] { return root.remove_dir("out/sub").has_value(); }},
      {"remove_tree", [&] { return root.remove_tree("out/sub").has_value(); }},
      {"remove_if_special", [&] { return root.remove_if_special("out/file").has_value(); }},
      {"open_dir", [&] { return root.open_dir("out/sub").has_value(); }},
      {"list", [&] { return root.list("out").has_value(); }},
      {"parent escape", [&] { return root.metadata("real/../../outside/file").has_value(); }},
  };
  for (const auto& [name, attempt] : attempts) EXPECT_FALSE(attempt()) << name;
  EXPECT_EQ(test::snapshot_folder(outside_), before);
  EXPECT_EQ(fs::read_symlink(root_ / "out"), outside_);
  EXPECT_TRUE(fs::exists(root_ / "real" / "file"));
}

TEST_P(BeneathTest, ALinkAsTheLastPartIsTheLinkItself) {
  const Dir root = open_root();
  const auto before = test::snapshot_folder(outside_);

  auto meta = root.metadata("file_link");
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->is_link);
  EXPECT_FALSE(meta->is_file);
  EXPECT_EQ(root.open_read("file_link").error().code, ELOOP);
  EXPECT_EQ(root.open_write("file_link").error().code, ELOOP);
  EXPECT_FALSE(root.create("file_link"));

  // A rename over a link replaces the link; the target keeps its content.
  ASSERT_TRUE(root.rename("real/file", "real/link"));
  EXPECT_FALSE(fs::is_symlink(root_ / "real" / "link"));
  ASSERT_TRUE(read_file(root, "real/link"));
  EXPECT_EQ(*read_file(root, "real/link"), "inside");

  // Removing a link removes the link.
  ASSERT_TRUE(root.remove_file("file_link"));
  EXPECT_FALSE(fs::is_symlink(root_ / "file_link"));
  // A tree whose top is a link: the link goes, the folder it names stays whole.
  ASSERT_TRUE(root.remove_tree("out"));
  EXPECT_FALSE(fs::is_symlink(root_ / "out"));
  EXPECT_EQ(test::snapshot_folder(outside_), before);
}

TEST_P(BeneathTest, CreateDirsReplacesLinksAndSpecialEntriesButNotFiles) {
  const Dir root = open_root();
  const auto before = test::snapshot_folder(outside_);
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);

  auto made = root.create_dirs("out/sub/deeper");
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(made->path(), root_ / "out" / "sub" / "deeper");
  EXPECT_FALSE(fs::is_symlink(root_ / "out"));
  EXPECT_TRUE(fs::is_directory(root_ / "out" / "sub" / "deeper"));
  ASSERT_TRUE(root.create_dirs("pipe/a"));
  EXPECT_TRUE(fs::is_directory(root_ / "pipe" / "a"));
  EXPECT_EQ(root.create_dirs("real/file/a").error().code, ENOTDIR);
  EXPECT_EQ(*read_file(root, "real/file"), "inside");
  // Writing into the new folder stays inside.
  auto f = made->create("n");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_all("new"));
  ASSERT_TRUE(f->close());
  EXPECT_EQ(test::snapshot_folder(outside_), before);
}

// Download workers make the same folders at once: one that another thread made between this
// thread's open and its look is opened, not an error (it failed with ENOENT, now and then).
TEST_P(BeneathTest, CreateDirsRacingForTheSameFoldersAllSucceed) {
  const Dir root = Dir::open(root_).value();
  std::atomic<int> failures{0};
  for (int round = 0; round < 50; ++round) {
    const std::string rel = "race" + std::to_string(round) + "/a/b";
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        if (!root.create_dirs(rel)) failures.fetch_add(1);
      });
    }
    for (std::thread& th : threads) th.join();
  }
  EXPECT_EQ(failures.load(), 0);
}

TEST_P(BeneathTest, RemoveIfSpecialTakesLinksAndPipesOnly) {
  const Dir root = open_root();
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* rel;
    bool removed;
  };
  for (const Case c : {Case{"pipe", true}, Case{"file_link", true}, Case{"out", true}, Case{"real", false},
                       Case{"real/file", false}, Case{"missing", false}}) {
    auto r = root.remove_if_special(c.rel);
    ASSERT_TRUE(r) << c.rel;
    EXPECT_EQ(*r, c.removed) << c.rel;
  }
  EXPECT_TRUE(fs::exists(root_ / "real" / "file"));
  EXPECT_TRUE(fs::exists(outside_ / "file"));
  // A pipe is never opened as a file (opening one for reading would wait for a writer).
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(root.open_read("pipe"));
}

TEST_P(BeneathTest, TheRootItselfMayBeALinkAndEntriesBelowItWork) {
  fs::create_directory_symlink(root_, base_.path() / "chosen");
  auto root = Dir::open(base_.path() / "chosen");
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->create_dirs("a/b"));
  auto f = root->create("a/b/c");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_all("abc"));
  ASSERT_TRUE(f->close());
  EXPECT_EQ(*read_file(*root, "a/b/c"), "abc");
  ASSERT_TRUE(root->rename("a/b/c", "a/d"));
  auto names = root->list("a");
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"b", "d"}));
  ASSERT_TRUE(root->remove_dir("a/b"));
  ASSERT_TRUE(root->remove_file("a/d"));
  ASSERT_TRUE(root->remove_tree("a"));
  EXPECT_FALSE(fs::exists(root_ / "a"));
  EXPECT_EQ(root->path_of("x/y"), base_.path() / "chosen" / "x" / "y");

  // The probe keeps the last folder open; a link on the way fails it all the same.
  EntryProbe probe(*root);
  EXPECT_TRUE(probe("real/file")->is_file);
  EXPECT_TRUE(probe("real/link")->is_link);
  EXPECT_FALSE(probe("out/file"));
  EXPECT_FALSE(probe("out/sub/x"));
  EXPECT_TRUE(probe("real/file")->is_file);
}

TEST_P(BeneathTest, ExecuteBitsFollowTheReadBits) {
  const Dir root = open_root();
  const mode_t old_mask = ::umask(027);
  auto f = root.create("tool");
  ::umask(old_mask);
  ASSERT_TRUE(f);
  struct Case {
    bool on;
    mode_t mode;
  };
  for (const Case c : {Case{true, 0750}, Case{true, 0750}, Case{false, 0640}}) {
    ASSERT_TRUE(f->set_executable(c.on));
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.on;
  }
}

TEST_P(BeneathTest, CreateNewTakesOnlyAFreeNameAndNeverWritesThroughWhatIsThere) {
  const Dir root = open_root();
  fs::create_symlink(base_.path() / "nowhere", root_ / "dangling");
  fs::create_hard_link(outside_ / "file", root_ / "hard");
  const auto before = test::snapshot_folder(outside_);
  for (const char* taken : {"file_link", "dangling", "hard", "real/file", "real", "out"}) {
    auto f = root.create_new(taken);
    ASSERT_FALSE(f) << taken;
    EXPECT_EQ(f.error().kind, ErrorKind::AlreadyExists) << taken;
  }
  EXPECT_EQ(test::snapshot_folder(outside_), before);
  EXPECT_FALSE(fs::exists(base_.path() / "nowhere"));
  EXPECT_EQ(fs::read_symlink(root_ / "dangling"), base_.path() / "nowhere");

  // A free name is made; its permissions are set exactly, whatever the umask took away.
  const mode_t old_mask = ::umask(077);
  auto f = root.create_new("real/new", 0644);
  ::umask(old_mask);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->metadata()->permissions, 0600u);
  ASSERT_TRUE(f->write_all("new"));
  ASSERT_TRUE(f->set_read_write(0640));
  EXPECT_EQ(root.metadata("real/new")->permissions, 0640u);
  // The execute bits are set_executable's; setting the read and write bits keeps them.
  ASSERT_TRUE(f->set_executable(true));
  ASSERT_TRUE(f->set_read_write(0751));
  EXPECT_EQ(root.metadata("real/new")->permissions, 0750u);
  EXPECT_EQ(*read_file(root, "real/new"), "new");
}

INSTANTIATE_TEST_SUITE_P(Resolution, BeneathTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? std::string("Walk") : std::string("Kernel"); });

}  // namespace
}  // namespace corbelwick::platform
