/*
 * Checks how verify_install judges an installed build against its recorded manifest. The tests lay
 * a published build out under root with install(), may then damage files, the record or
 * permissions, and call run(), which gives either the list of bad paths or one error for the whole
 * run. Progress lands in reports_, whose callback can also set the cancel_ flag that run() passes
 * on. One test skips install() and leaves staged files and a journal instead, so that run() has to
 * finish the commit first.
 */
#include "engine/verify.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "../apply/engine_fixture.hpp"
#include "engine/journal.hpp"
#include "engine/state.hpp"
#include "publisher.hpp"
#include "staging.hpp"

namespace corbelwick {
namespace {

namespace fs = std::filesystem;
using test::write_file;

class Verify : public ::testing::Test {
 protected:
  // A failed ASSERT returns from install() alone, so the calling test still goes on to its next
  // line.
  void install(const std::vector<test::SourceFile>& files) {
    auto build = publisher_.publish_build(files, test::build_options([&](auto& o) { o.chunk_size = 4096; }));
    ASSERT_TRUE(build.has_value()) << build.error().display();
    build_ = *build;
    test::install_by_hand(root(), files, build_);
  }
  fs::path root() const { return tmp_.path() / "root"; }
  Result<std::vector<std::string>> run() {
    return verify_install(open_install_dir(root()), reports_.fn(), cancel_);
  }

  // Declared first because publisher_ takes its store path from it and members are initialised in
  // this order. It is also destroyed last, after the members that may use the folder.
  test::TempDir tmp_;
  test::Publisher publisher_{tmp_.path() / "store"};
  test::PublishedBuild build_;
  test::Reports reports_;
  std::atomic<bool> cancel_{false};
};

// The order is not alphabetical, so a list in manifest order can be told from a sorted one. The
// empty file stands between others to show that it adds an item but no bytes.
const std::vector<test::SourceFile> kFiles = {
    {"Game/Binaries/Game.exe", test::random_bytes(10000, 1), true},
    {"Game/Content/a.pak", test::random_bytes(20000, 2)},
    {"Game/empty.ini", ""},
    {"Game/Content/b.pak", test::random_bytes(5000, 3)},
};

TEST_F(Verify, IntactInstallGivesAnEmptyListAndReportsUpToTheTotal) {
  install(kFiles);
  auto bad = run();
  ASSERT_TRUE(bad.has_value()) << bad.error().display();
  EXPECT_TRUE(bad->empty());
  const auto reports = reports_.of(JobPhase::Verifying);
  ASSERT_EQ(reports.size(), 4u);  // small files: one report each, at their end
  const std::uint64_t total = 10000 + 20000 + 0 + 5000;
  // Running sums at the end of each file: 10000, then 10000 + 20000 = 30000, unchanged by the
  // empty file, then 35000.
  const std::vector<std::uint64_t> done = {10000, 30000, 30000, total};
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].done, done[i]);
    EXPECT_EQ(reports[i].total, total);
    // Counts the files finished before the reported one, so the last report says 3 of 4.
    EXPECT_EQ(reports[i].itemsDone, i);
    EXPECT_EQ(reports[i].itemsTotal, 4u);
    EXPECT_EQ(reports[i].detail, kFiles[i].path);
  }
}

TEST_F(Verify, ListsMissingResizedReplacedAndChangedFilesInManifestOrder) {
  install(kFiles);
  fs::remove(root() / "Game/Binaries/Game.exe");
  std::string changed = kFiles[1].content;
  // Flipping one bit keeps the size at 20000, so only the hash can show the change.
  changed[777] ^= 1;
  write_file(root() / "Game/Content/a.pak", changed);
  fs::remove(root() / "Game/empty.ini");
  fs::create_directory(root() / "Game/empty.ini");  // a folder where a file belongs
  // One byte too long, 5001 against 5000, so the size alone condemns it and it is never hashed.
  write_file(root() / "Game/Content/b.pak", kFiles[3].content + "x");
  write_file(root() / "Game/unlisted.txt", "not looked at");

  auto bad = run();
  ASSERT_TRUE(bad.has_value()) << bad.error().display();
  EXPECT_EQ(*bad, (std::vector<std::string>{"Game/Binaries/Game.exe", "Game/Content/a.pak", "Game/empty.ini",
                                            "Game/Content/b.pak"}));
  // Only the file of the right size was hashed, and its report counts the missing file before it.
  const auto reports = reports_.of(JobPhase::Verifying);
  ASSERT_EQ(reports.size(), 1u);
  // 10000 for the missing file plus 20000 for a.pak. The two bad files after it send no report, so
  // the total of 35000 is not reached.
  EXPECT_EQ(reports[0].done, 30000u);
  EXPECT_EQ(reports[0].itemsDone, 1u);
  // Nothing was changed.
  EXPECT_EQ(test::read_file(root() / "Game/Content/a.pak"), changed);
  EXPECT_FALSE(fs::exists(root() / "Game/Binaries/Game.exe"));
}

TEST_F(Verify, EmptyManifestGivesNoListAndNoReport) {
  install({});
  auto bad = run();
  ASSERT_TRUE(bad.has_value()) << bad.error().display();
  EXPECT_TRUE(bad->empty());
  EXPECT_TRUE(reports_.all().empty());
}

TEST_F(Verify, NothingInstalledIsRefusedAfterAnInterruptedCommitIsFinished) {
  // A journal from an interrupted first install: finishing it installs the build.
  const std::vector<test::SourceFile> files = {{"a.bin", "abc"}};
  auto build = publisher_.publish_build(files);
  ASSERT_TRUE(build.has_value());
  write_file(staging_dir(root()) / "files" / "a.bin", "abc");
  write_file(staging_dir(root()) / "manifest.json.gz", build->manifest_gz);
  // The journal names a.bin as the one file to move and carries the install record to write, whose
  // manifest hash matches the staged manifest.
  const Journal journal{std::string(kJournalSchema), build->build_id, "moving", {"a.bin"}, {}, {},
                        Installed{std::string(kInstalledSchema), "stable", "win-x64", build->build_id, 1,
                                  build->manifest_sha256, "2024-05-01T12:00:00.000Z", "0.2.1"}};
  write_file(journal_path(root()), serialize_journal(journal));
  auto bad = run();
  ASSERT_TRUE(bad.has_value()) << bad.error().display();
  EXPECT_TRUE(bad->empty());
  EXPECT_FALSE(fs::exists(journal_path(root())));

  // Clears the install record along with the files, so the next run finds neither a build nor a
  // journal to finish.
  fs::remove_all(root());
  fs::create_directories(root());
  auto none = run();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "nothing is installed here");
}

TEST_F(Verify, StopsBeforeTheNextFile) {
  install(kFiles);
  // The first report comes at the end of the first file, so the flag is seen before the second one
  // is opened.
  reports_.on_report([&](const Progress&) { cancel_ = true; });
  auto bad = run();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(reports_.all().size(), 1u);  // the first file was hashed to its end
}

TEST_F(Verify, DamagedInstallRecordIsAnError) {
  install(kFiles);
  // Without a sound manifest there is nothing to compare the files with, so the result is an error
  // and not a list.
  write_file(root() / ".corbelwick" / "manifest.json.gz", "not the recorded manifest");
  auto bad = run();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Malformed);
}

TEST_F(Verify, UnreadableFileOfTheRightSizeFailsTheWholeVerification) {
  install(kFiles);
  // The size can still be read without read permission, so the file passes the size check and
  // fails only when it is opened for hashing.
  fs::permissions(root() / "Game/Content/a.pak", fs::perms::none);
  if (::geteuid() != 0) {
    auto bad = run();
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ErrorKind::Io);
    return;
  }
  // Root reads every file, so the verification runs in a child that has become nobody; the
  // rest of the tree, up to the test's own folder, stays readable to it.
  for (fs::path p = root();; p = p.parent_path()) {
    // Changes only the folders from root up to tmp_, not what lies below root, so a.pak keeps its
    // empty permissions.
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
    if (p == tmp_.path()) break;
  }
  // The exit code tells the outcomes apart: 0 for the expected Io error, 10 if the ids could not
  // be changed, 11 if verification succeeded, 12 for another error. The group goes first, since a
  // process that has given up root can no longer change it.
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(10);
        auto bad = run();
        std::_Exit(bad.has_value() ? 11 : bad.error().kind() == ErrorKind::Io ? 0 : 12);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corbelwick
