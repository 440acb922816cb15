#include "engine/apply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/journal.hpp"
#include "engine/plan.hpp"
#include "engine/prepare.hpp"
#include "engine/state.hpp"
#include "engine/verify.hpp"
#include "engine_fixture.hpp"
#include "file_text.hpp"
#include "folder_snapshot.hpp"
#include "http_store.hpp"
#include "nginx.hpp"
#include "platform/beneath.hpp"
#include "platform/disk.hpp"
#include "publisher.hpp"
#include "staging.hpp"
#include "sha256.hpp"
#include "test_seams.hpp"

extern char** environ;

namespace corbelwick {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::SourceFile;
using ::testing::StartsWith;

constexpr std::uint64_t kChunk = 64 * 1024;

std::vector<SourceFile> build_one() {
  return {
      {"Game/Binaries/Game.exe", test::random_bytes(3 * kChunk + 100, 1), true},
      {"Game/Content/base.pak", test::random_bytes(5 * kChunk, 2)},
      {"Game/Content/text.pak", test::compressible_bytes(4 * kChunk + 7, 3)},
      {"Game/Content/copy.pak", test::random_bytes(5 * kChunk, 2)},  // same chunks as base.pak
      {"Game/Config/empty.ini", ""},
      {"Game/Old/gone.txt", "dropped by the next build"},
  };
}

// The second build: base.pak changes only in its last chunk, so its other chunks come out of
// the installed copy; Game.exe and the empty file are unchanged; gone.txt goes; new.txt comes.
std::vector<SourceFile> build_two() {
  auto files = build_one();
  files[1].content = files[1].content.substr(0, 4 * kChunk) + test::random_bytes(kChunk, 20);
  files[2].content = test::compressible_bytes(4 * kChunk + 7, 30);
  files.erase(files.begin() + 5);
  files.push_back({"Game/New/new.txt", "added"});
  return files;
}

template <class F>
ApplyOptions with_options(F&& set) {
  return test::options_with<ApplyOptions>(std::forward<F>(set));
}

class Apply : public ::testing::Test {
 protected:
  void TearDown() override { platform::testing::clear_free_space_override(); }

  fs::path root() const { return tmp_.path() / "root"; }
  // The install folder as an install holds it, made when missing.
  platform::Dir root_dir() const { return create_install_dir(root()).value(); }

  test::PublishedBuild publish(const std::vector<SourceFile>& files, const std::string& build_id, std::uint64_t seq,
                               test::ChannelOptions channel = {}) {
    auto build = publisher_.publish_build(files, test::build_options([&](auto& o) {
                                            o.build_id = build_id;
                                            o.chunk_size = kChunk;
                                            o.compress = test::Compress::Alternate;
                                          }));
    EXPECT_TRUE(build.has_value()) << build.error().display();
    channel.seq = seq;
    EXPECT_TRUE(publisher_.publish_channel(*build, channel).has_value());
    return *build;
  }

  // One update job: the channel check, then the update unless the install is current.
  // The folder is opened once, and made for the update when it was not there.
  Status update(Store& store, ApplyOptions options = {}) {
    std::optional<platform::Dir> dir = open_install_dir(root());
    auto prepared = prepare_update(store, trusted_, "stable", "0.2.1", dir);
    if (!prepared) return fail(prepared.error());
    last_plan_ = prepared->plan;
    const UpdateTarget target{"stable", prepared->manifest, prepared->manifestBytes, prepared->pointer.seq};
    if (options.launcherVersion.empty()) options.launcherVersion = "0.2.1";
    if (auto made = ensure_install_dir(dir, root()); !made) return made;
    return apply_update(*dir, store, target, prepared->plan, options, reports_.fn(), cancel_);
  }
  Status update(ApplyOptions options = {}) { return update(store_, std::move(options)); }

  // The install matches `files` exactly, the record names `build_id`, nothing is left staged,
  // and the verification finds no bad file.
  void expect_installed(const std::vector<SourceFile>& files, const std::string& build_id) {
    auto state = load_installed(open_install_dir(root()));
    ASSERT_TRUE(state.has_value()) << state.error().display();
    ASSERT_TRUE(state->has_value());
    EXPECT_EQ((*state)->record.buildId, build_id);
    for (const auto& f : files) EXPECT_EQ(read_file(root() / f.path), f.content) << f.path;
    EXPECT_FALSE(fs::exists(staging_dir(root())));
    EXPECT_FALSE(fs::exists(journal_path(root())));
    std::atomic<bool> no{false};
    auto bad = verify_install(open_install_dir(root()), [](const Progress&) {}, no);
    ASSERT_TRUE(bad.has_value()) << bad.error().display();
    EXPECT_TRUE(bad->empty());
  }

  // A refused or failed update left build one in place, untouched.
  void expect_staging_kept_and_build_one_intact() {
    EXPECT_EQ(installed_build(), "build-1");
    EXPECT_TRUE(fs::exists(staging_dir(root())));
    for (const auto& f : build_one()) EXPECT_EQ(read_file(root() / f.path), f.content) << f.path;
    std::atomic<bool> no{false};
    auto bad = verify_install(open_install_dir(root()), [](const Progress&) {}, no);
    ASSERT_TRUE(bad.has_value()) << bad.error().display();
    EXPECT_TRUE(bad->empty());
  }

  std::optional<std::string> installed_build() {
    auto state = load_installed(open_install_dir(root()));
    if (!state || !*state) return std::nullopt;
    return (*state)->record.buildId;
  }

  test::TempDir tmp_;
  test::Publisher publisher_{tmp_.path() / "store"};
  FolderStore folder_{tmp_.path() / "store"};
  test::CountingStore store_{folder_};
  TrustedKeys trusted_ = publisher_.key().trusted();
  test::Reports reports_;
  std::atomic<bool> cancel_{false};
  Plan last_plan_;
};

TEST_F(Apply, FreshInstallFetchesEachChunkOnce) {
  const auto files = build_one();
  const auto build = publish(files, "build-1", 1);
  ASSERT_TRUE(update().has_value());
  expect_installed(files, "build-1");

  for (const Chunk& c : build.chunks) EXPECT_EQ(store_.count(chunk_store_key(c)), 1) << c.id;
  EXPECT_EQ(store_.chunk_gets(), static_cast<int>(build.chunks.size()));
  EXPECT_EQ(reports_.of(JobPhase::Downloading).size(), build.chunks.size());
  const auto committing = reports_.of(JobPhase::Committing);
  ASSERT_EQ(committing.size(), 1u);
  EXPECT_EQ(committing[0].total, files.size());
  EXPECT_EQ(committing[0].itemsTotal, files.size());
  EXPECT_EQ(committing[0].done, 0u);
  EXPECT_EQ(reports_.of(JobPhase::Assembling).back().done, last_plan_.stageBytes);
}

// A caller that wants no reports passes an empty callback; nothing is reported and nothing fails.
TEST_F(Apply, AnUpdateAndItsVerificationTakeAnEmptyProgressCallback) {
  const auto files = build_one();
  publish(files, "build-1", 1);
  auto prepared = prepare_update(store_, trusted_, "stable", "0.2.1", open_install_dir(root()));
  ASSERT_TRUE(prepared.has_value()) << prepared.error().display();
  const UpdateTarget target{"stable", prepared->manifest, prepared->manifestBytes, prepared->pointer.seq};
  auto applied = apply_update(root_dir(), store_, target, prepared->plan,
                              with_options([](auto& o) { o.launcherVersion = "0.2.1"; }), ProgressFn{}, cancel_);
  ASSERT_TRUE(applied.has_value()) << applied.error().display();
  test::write_file(root() / files[1].path, "damaged");
  auto bad = verify_install(open_install_dir(root()), ProgressFn{}, cancel_);
  ASSERT_TRUE(bad.has_value()) << bad.error().display();
  EXPECT_THAT(*bad, ::testing::ElementsAre(files[1].path));
}

TEST_F(Apply, UpdateKeepsUnchangedFilesAndCopiesChunksOutOfOldOnes) {
  publish(build_one(), "build-1", 1);
  ASSERT_TRUE(update().has_value());
  struct stat exe_before {};
  ::stat((root() / "Game/Binaries/Game.exe").c_str(), &exe_before);

  const auto files = build_two();
  publish(files, "build-2", 2);
  store_.reset();
  ASSERT_TRUE(update().has_value());
  expect_installed(files, "build-2");
  EXPECT_FALSE(fs::exists(root() / "Game/Old"));  // emptied folder pruned

  // Only base.pak's new last chunk and text.pak's chunks came from the store.
  std::unordered_set<std::string> fresh;
  for (const Chunk& c : last_plan_.download) fresh.insert(chunk_store_key(c));
  EXPECT_EQ(store_.chunk_gets(), static_cast<int>(fresh.size()));
  for (const auto& [key, n] : store_.counts()) {
    if (key.starts_with("ue5/chunks/")) {
      EXPECT_TRUE(fresh.contains(key)) << key;
    }
  }
  EXPECT_EQ(last_plan_.stage.size(), 3u);  // base.pak, text.pak, new.txt
  EXPECT_EQ(last_plan_.reuseBytes, 4 * kChunk);
  struct stat exe_after {};
  ::stat((root() / "Game/Binaries/Game.exe").c_str(), &exe_after);
  EXPECT_EQ(exe_after.st_ino, exe_before.st_ino);  // never rewritten
  auto state = load_installed(open_install_dir(root()));
  EXPECT_EQ((*state)->record.seq, 2u);
}

TEST_F(Apply, StopDuringTheDownloadThenResumeFetchesNothingTwice) {
  const auto files = build_one();
  const auto build = publish(files, "build-1", 1);
  std::atomic<int> gets{0};
  store_.set_hook([&](std::string_view key) -> std::optional<Result<std::string>> {
    if (key.starts_with("ue5/chunks/") && ++gets == 3) cancel_ = true;
    return std::nullopt;
  });
  auto r = update(with_options([](auto& o) { o.workers = 2; }));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  EXPECT_FALSE(installed_build().has_value());
  EXPECT_LT(store_.chunk_gets(), static_cast<int>(build.chunks.size()));

  cancel_ = false;
  ASSERT_TRUE(update().has_value());
  expect_installed(files, "build-1");
  for (const Chunk& c : build.chunks) EXPECT_EQ(store_.count(chunk_store_key(c)), 1) << c.id;
}

TEST_F(Apply, StopDuringTheAssemblyThenResumeFetchesNothingTwice) {
  const auto files = build_one();
  const auto build = publish(files, "build-1", 1);
  reports_.on_report([&](const Progress& p) {
    if (p.phase == JobPhase::Assembling && p.done > 0) cancel_ = true;
  });
  auto r = update();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  EXPECT_FALSE(installed_build().has_value());
  // The file in hand was finished; later ones were not started.
  EXPECT_EQ(read_file(staging_dir(root()) / "files" / files[0].path), files[0].content);
  EXPECT_FALSE(fs::exists(staging_dir(root()) / "files" / files[1].path));

  reports_.on_report(nullptr);
  cancel_ = false;
  ASSERT_TRUE(update().has_value());
  expect_installed(files, "build-1");
  for (const Chunk& c : build.chunks) EXPECT_EQ(store_.count(chunk_store_key(c)), 1) << c.id;
}

TEST_F(Apply, StopAfterTheAssemblyCommitsNothing) {
  const auto files = build_one();
  publish(files, "build-1", 1);
  reports_.on_report([&](const Progress& p) {
    if (p.phase == JobPhase::Assembling && p.done == p.total && p.done > 0) cancel_ = true;
  });
  auto r = update();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(reports_.of(JobPhase::Committing).empty());
  EXPECT_FALSE(installed_build().has_value());
  for (const auto& f : files) EXPECT_TRUE(fs::exists(staging_dir(root()) / "files" / f.path)) << f.path;
}

TEST_F(Apply, RepairRebuildsOnlyTheDamagedFile) {
  const auto files = build_one();
  publish(files, "build-1", 1);
  ASSERT_TRUE(update().has_value());
  std::string damaged = files[1].content;
  damaged[kChunk + 5] ^= 0x40;  // second chunk of base.pak
  test::write_file(root() / files[1].path, damaged);

  std::atomic<bool> no{false};
  auto bad = verify_install(open_install_dir(root()), [](const Progress&) {}, no);
  ASSERT_TRUE(bad.has_value());
  ASSERT_EQ(*bad, std::vector<std::string>{files[1].path});

  // The repair job's way: the installed build planned against itself, restricted to the list.
  auto state = load_installed(open_install_dir(root()));
  auto manifest_bytes = read_installed_manifest(root_dir());
  ASSERT_TRUE(state.has_value() && manifest_bytes.has_value());
  const Manifest& manifest = (*state)->manifest;
  auto plan = plan_update(open_install_dir(root()), *state, manifest.files, {bad->begin(), bad->end()});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->stage.size(), 1u);
  store_.reset();
  const UpdateTarget target{"stable", manifest, *manifest_bytes, (*state)->record.seq};
  ASSERT_TRUE(apply_update(root_dir(), store_, target, *plan, with_options([](auto& o) { o.launcherVersion = "0.2.1"; }), reports_.fn(),
                           cancel_)
                  .has_value());
  expect_installed(files, "build-1");
  // Every intact chunk came out of the installed files; only the damaged one was fetched.
  EXPECT_EQ(store_.chunk_gets(), 1);
}

TEST_F(Apply, TamperedChunkIsRefusedAndNothingCommitted) {
  publish(build_one(), "build-1", 1);
  ASSERT_TRUE(update().has_value());
  const auto files = build_two();
  const auto build = publish(files, "build-2", 2);
  // new.txt's one chunk is stored raw ("added" does not shrink under zstd).
  const Chunk& chunk = build.manifest.files.back().chunks.front();
  ASSERT_EQ(chunk.storedSize, chunk.size);
  ASSERT_TRUE(publisher_.corrupt_object(chunk_store_key(chunk)).has_value());

  auto r = update();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "the update is not trustworthy: " + chunk_store_key(chunk) + " does not hash to its id");
  EXPECT_EQ(installed_build(), "build-1");
  expect_staging_kept_and_build_one_intact();
}

TEST_F(Apply, RefusedChannelOrManifestLeavesTheInstalledBuild) {
  publish(build_one(), "build-1", 5);
  ASSERT_TRUE(update().has_value());
  const auto files = build_two();

  struct Case {
    std::string name;
    std::function<void(test::ChannelOptions&)> channel;
    std::function<void(const test::PublishedBuild&)> damage;
    std::string expected;
  };
  const std::string key2 = test::store_manifest_key("build-2");
  const std::vector<Case> cases = {
      {"tampered manifest", [](auto&) {},
       [&](const auto& b) { ASSERT_TRUE(publisher_.corrupt_object(b.manifest_key, 30).has_value()); },
       "the update is not trustworthy: " + key2 + " does not match its signed pointer"},
      {"tampered signature", [](auto& o) { o.tamper_after_signing = [](std::string& p) { p.back() = ' '; }; }, nullptr,
       "the update is not trustworthy: the channel pointer's signature does not verify"},
      {"rolled-back seq", [](auto& o) { o.seq = 4; }, nullptr,
       "the update is not trustworthy: the store offers seq 4 but this install already saw seq 5"},
      {"minLauncher above ours", [](auto& o) { o.min_launcher = "0.3.0"; }, nullptr,
       "this build needs launcher 0.3.0 or newer (this is 0.2.1); update the launcher first"},
      {"manifest length", [](auto& o) { o.manifest_bytes = 12345; }, nullptr,
       "the update is not trustworthy: " + key2 + " does not match its signed pointer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ChannelOptions o;
    o.seq = 6;
    c.channel(o);
    auto build = publisher_.publish_build(files, test::build_options([&](auto& b) {
                                            b.build_id = "build-2";
                                            b.chunk_size = kChunk;
                                          }));
    ASSERT_TRUE(build.has_value());
    ASSERT_TRUE(publisher_.publish_channel(*build, o).has_value());
    if (c.damage) c.damage(*build);
    store_.reset();
    auto r = update();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.expected);
    EXPECT_EQ(store_.chunk_gets(), 0);
    expect_installed(build_one(), "build-1");
  }
}

TEST_F(Apply, NoSpaceComesFromTheFreeSpaceAnswer) {
  const auto files = build_one();
  publish(files, "build-1", 1);
  std::uint64_t answer = 0;
  platform::testing::set_free_space_override(
      [&](const fs::path&) -> std::optional<std::expected<std::uint64_t, platform::SysError>> { return answer; });

  auto prepared = prepare_update(store_, trusted_, "stable", "0.2.1", open_install_dir(root()));
  ASSERT_TRUE(prepared.has_value());
  const std::uint64_t need = prepared->plan.needBytes;
  ASSERT_GT(need, 0u);
  answer = need - 1;
  auto r = update();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "not enough free space: " + std::to_string(need) + " bytes needed, " +
                                     std::to_string(need - 1) + " available");
  EXPECT_EQ(store_.chunk_gets(), 0);
  EXPECT_FALSE(installed_build().has_value());

  answer = need;  // exactly enough
  ASSERT_TRUE(update().has_value());
  expect_installed(files, "build-1");
}

TEST_F(Apply, StagedFileRemovedBeforeTheCommitIsReportedAndRebuiltNextTime) {
  publish(build_one(), "build-1", 1);
  ASSERT_TRUE(update().has_value());
  const auto files = build_two();
  publish(files, "build-2", 2);
  Status r;
  {
    // The commit runs on this thread, where the seam is set; only this update loses the file.
    test_seams::ScopedCommitSeams seams(
        {.before_commit = [](const fs::path& root) { fs::remove(staging_dir(root) / "files" / "Game/New/new.txt"); }});
    r = update();
  }
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().kind(), ErrorKind::Removed);
  EXPECT_EQ(r.error().get<PatchError::Removed>()->paths, std::vector<std::string>{"Game/New/new.txt"});
  expect_staging_kept_and_build_one_intact();

  store_.reset();
  ASSERT_TRUE(update().has_value());
  expect_installed(files, "build-2");
  EXPECT_EQ(store_.chunk_gets(), 1);  // only the vanished file's chunk
}

TEST_F(Apply, RunningGameIsRefusedBeforeAnythingIsTouched) {
  const auto files = build_one();
  publish(files, "build-1", 1);
  ASSERT_TRUE(update().has_value());
  const fs::path exe = root() / "Game/Binaries/sleeper";
  fs::copy_file("/bin/sleep", exe);
  fs::permissions(exe, fs::perms::owner_exec, fs::perm_options::add);
  pid_t pid = 0;
  char arg0[] = "sleeper";
  char arg1[] = "3600";  // killed below: it must outlast the update however slow the machine
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  // Wait until the process runs from the install folder.
  std::error_code ec;
  for (int i = 0; i < 500 && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != exe; ++i) ::usleep(10000);
  publish(build_two(), "build-2", 2);
  store_.reset();
  auto r = update();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "corbelwick is running: close the game first");
  EXPECT_EQ(store_.chunk_gets(), 0);
  EXPECT_FALSE(fs::exists(staging_dir(root())));
  EXPECT_EQ(installed_build(), "build-1");
}

TEST_F(Apply, NothingToDoStillRunsEveryStepAndWritesANewRecord) {
  const auto files = build_one();
  publish(files, "build-1", 1);
  ASSERT_TRUE(update().has_value());
  auto prepared = prepare_update(store_, trusted_, "stable", "0.2.1", open_install_dir(root()));
  ASSERT_TRUE(prepared.has_value());
  ASSERT_TRUE(prepared->upToDate);
  reports_.clear();
  const UpdateTarget target{"stable", prepared->manifest, prepared->manifestBytes, prepared->pointer.seq};
  ASSERT_TRUE(apply_update(root_dir(), store_, target, prepared->plan, with_options([](auto& o) { o.launcherVersion = "9.9.9"; }),
                           reports_.fn(), cancel_)
                  .has_value());
  const auto reports = reports_.all();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].phase, JobPhase::Committing);
  EXPECT_EQ(reports[0].total, 0u);
  auto state = load_installed(open_install_dir(root()));
  EXPECT_EQ((*state)->record.launcherVersion, "9.9.9");
  expect_installed(files, "build-1");
}

// The same install over HTTP, counting what the server was asked for.
TEST_F(Apply, OverHttpAStoppedInstallResumesWithoutRepeatingARequest) {
  auto nginx = test::Nginx::start(publisher_.store_root());
  if (!nginx) GTEST_SKIP() << "nginx: " << nginx.error();
  HttpStoreOptions http_options;
  http_options.ca_file = (*nginx)->ca_file().string();
  auto http = HttpStore::open((*nginx)->https_url(), "corbelwick-launcher/0.2.1 (win-x64)", http_options);
  ASSERT_TRUE(http.has_value()) << http.error().display();
  test::CountingStore counted(**http);

  const auto files = build_one();
  const auto build = publish(files, "build-1", 1);
  // One worker, which raises the stop from its own report: the stop lands between two chunks,
  // with no transfer under way. A transfer the stop cuts is rightly asked for again.
  ApplyOptions one_worker;
  one_worker.workers = 1;
  reports_.on_report([&](const Progress& p) {
    if (p.phase == JobPhase::Downloading && p.itemsDone == 2) cancel_ = true;
  });
  auto r = update(counted, one_worker);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  reports_.on_report(nullptr);
  cancel_ = false;
  ASSERT_TRUE(update(counted, one_worker).has_value());
  expect_installed(files, "build-1");

  // Two channel files and two manifests, then every chunk exactly once.
  const auto log = (*nginx)->access_log(4 + build.chunks.size());
  std::map<std::string, int> seen;
  for (const auto& line : log) seen[line.uri] += 1;
  for (const Chunk& c : build.chunks) EXPECT_EQ(seen["/" + chunk_store_key(c)], 1) << c.id;
  EXPECT_EQ(seen["/" + test::store_channel_key("stable")], 2);
  EXPECT_EQ(seen["/" + build.manifest_key], 2);
  EXPECT_EQ(log.size(), 4 + build.chunks.size());
}

// Every entry below a folder, files by their SHA-256, links by their target (never followed).
test::Snapshot tree_of(const fs::path& dir, std::vector<std::string> skip = {}) {
  return test::snapshot_folder(dir, {.skip = std::move(skip), .content = sha256_hex});
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Links put inside the install folder after build one is in place. The update to build two
// neither writes nor deletes anything through them, replaces every link that stands where the
// build has a file or a folder (the link, not its target), and leaves other links alone.
TEST_F(Apply, LinksBelowTheRootNeverLeadTheUpdateOutside) {
  // The paths of builds one and two with a few bytes each: the table runs eight updates.
  auto one = build_one();
  for (auto& f : one) f.content = f.content.substr(0, 40);
  one[3].content = one[1].content;  // copy.pak still shares base.pak's chunks
  auto two = one;
  two[1].content = "base.pak of build two";
  two[2].content = "text.pak of build two";
  two.erase(two.begin() + 5);
  two.push_back({"Game/New/new.txt", "added"});
  const auto built_one = publish(one, "build-1", 1);
  const auto built_two = publish(two, "build-2", 2);
  const fs::path outside = tmp_.path() / "outside";

  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& outside)> arrange;
    // What the verification lists before the update; none when it finds nothing installed.
    std::optional<std::vector<std::string>> verify_lists;
    std::vector<std::string> links_left;   // where build two has nothing
    std::vector<std::string> files_extra;  // besides build two's files
  };
  const Case cases[] = {
      {"a game folder to an outside folder holding an unrelated file",
       [](const fs::path& r, const fs::path& out) {
         test::write_file(out / "old" / "gone.txt", "never part of a build");
         fs::remove_all(r / "Game/Old");
         fs::create_directory_symlink(out / "old", r / "Game/Old");
       },
       std::vector<std::string>{"Game/Old/gone.txt"},
       {"Game/Old"},
       {}},
      {"a game folder to another outside folder",
       [](const fs::path& r, const fs::path& out) {
         test::write_file(out / "content" / "mine.txt", "the player's own");
         fs::remove_all(r / "Game/Content");
         fs::create_directory_symlink(out / "content", r / "Game/Content");
       },
       std::vector<std::string>{"Game/Content/base.pak", "Game/Content/text.pak", "Game/Content/copy.pak"},
       {},
       {}},
      // The record behind the link is not read: nothing counts as installed, the whole build
      // is installed again, and build one's dropped file is no longer known to be ours.
      {"the state folder to an outside folder",
       [](const fs::path& r, const fs::path& out) {
         fs::create_directories(out);
         fs::rename(r / ".corbelwick", out / "state");
         fs::create_directory_symlink(out / "state", r / ".corbelwick");
       },
       std::nullopt,
       {},
       {"Game/Old/gone.txt"}},
      {"a build file and a build folder to identical outside copies",
       [](const fs::path& r, const fs::path& out) {
         fs::create_directories(out);
         fs::rename(r / "Game/Binaries/Game.exe", out / "Game.exe");
         fs::create_symlink(out / "Game.exe", r / "Game/Binaries/Game.exe");
         fs::rename(r / "Game/Config", out / "config");
         fs::create_directory_symlink(out / "config", r / "Game/Config");
       },
       std::vector<std::string>{"Game/Binaries/Game.exe", "Game/Config/empty.ini"},
       {},
       {}},
  };

  std::uint64_t seq = 2;
  for (const bool walk : {false, true}) {
    platform::testing::force_beneath_walk(walk);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (walk ? " (walk)" : " (kernel)"));
      fs::remove_all(root());
      fs::remove_all(outside);
      ASSERT_TRUE(publisher_.publish_channel(built_one, [&] {
        test::ChannelOptions o;
        o.seq = ++seq;
        return o;
      }()).has_value());
      ASSERT_TRUE(update().has_value());
      c.arrange(root(), outside);
      const auto outside_before = tree_of(outside);

      std::atomic<bool> no{false};
      auto listed = verify_install(open_install_dir(root()), [](const Progress&) {}, no);
      if (c.verify_lists) {
        ASSERT_TRUE(listed.has_value()) << listed.error().display();
        EXPECT_EQ(*listed, *c.verify_lists);
      } else {
        ASSERT_FALSE(listed.has_value());
        EXPECT_EQ(listed.error().display(), "nothing is installed here");
      }

      ASSERT_TRUE(publisher_.publish_channel(built_two, [&] {
        test::ChannelOptions o;
        o.seq = ++seq;
        return o;
      }()).has_value());
      auto r = update();
      ASSERT_TRUE(r.has_value()) << r.error().display();

      EXPECT_EQ(tree_of(outside), outside_before);
      expect_installed(two, "build-2");
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(root() / ".corbelwick")));
      // Below the root: build two's files, the extras, the links left alone, and folders.
      std::map<std::string, std::string> files;
      for (const auto& f : two) files[f.path] = sha256_hex(f.content);
      for (const auto& f : one) {
        if (std::ranges::find(c.files_extra, f.path) != c.files_extra.end()) files[f.path] = sha256_hex(f.content);
      }
      std::map<std::string, std::string> links;
      for (const auto& link : c.links_left) links[link] = fs::read_symlink(root() / link).string();
      const test::Snapshot found = tree_of(root(), {".corbelwick"});
      EXPECT_EQ(found.files, files);
      EXPECT_EQ(found.links, links);
      EXPECT_TRUE(found.others.empty());
    }
  }
  platform::testing::force_beneath_walk(false);
}

// The exec flag becomes the execute permission, as far as the read permission goes.
TEST_F(Apply, ExecuteBitsFollowTheManifestThroughInstallUpdateAndAResumedCommit) {
  const mode_t old_mask = ::umask(022);
  auto one = build_one();  // Game.exe is executable
  one[2].exec = true;      // text.pak too; build two changes its content
  publish(one, "build-1", 1);
  ASSERT_TRUE(update().has_value());
  EXPECT_EQ(mode_of(root() / "Game/Binaries/Game.exe"), 0755);
  EXPECT_EQ(mode_of(root() / "Game/Content/text.pak"), 0755);
  EXPECT_EQ(mode_of(root() / "Game/Content/copy.pak"), 0644);

  // Build two: Game.exe stops being executable and copy.pak becomes so, both with the same
  // content (the chmod list); text.pak is rebuilt without the flag, new.txt with it.
  auto two = build_two();
  two[0].exec = false;
  two[2].exec = false;
  two[3].exec = true;
  two.back().exec = true;
  publish(two, "build-2", 2);
  // The commit stops after its first move; the next update finishes it from the journal.
  Status stopped;
  {
    test_seams::ScopedCommitSeams seams({.fail_after = 1});
    stopped = update();
  }
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), ErrorKind::Refused);
  EXPECT_EQ(last_plan_.chmod.size(), 2u);
  EXPECT_EQ(mode_of(root() / "Game/Binaries/Game.exe"), 0755);  // not reached yet

  auto recovered = recover_journal(root_dir());
  ASSERT_TRUE(recovered.has_value());
  EXPECT_TRUE(*recovered);
  expect_installed(two, "build-2");
  const std::map<std::string, mode_t> modes = {{"Game/Binaries/Game.exe", 0644},
                                              {"Game/Content/base.pak", 0644},
                                              {"Game/Content/text.pak", 0644},
                                              {"Game/Content/copy.pak", 0755},
                                              {"Game/Config/empty.ini", 0644},
                                              {"Game/New/new.txt", 0755}};
  for (const auto& [path, mode] : modes) EXPECT_EQ(mode_of(root() / path), mode) << path;

  // The verification reads modes but never changes them.
  fs::permissions(root() / "Game/Content/base.pak", fs::perms::owner_exec, fs::perm_options::add);
  std::atomic<bool> no{false};
  auto bad = verify_install(open_install_dir(root()), [](const Progress&) {}, no);
  ASSERT_TRUE(bad.has_value());
  EXPECT_TRUE(bad->empty());
  EXPECT_EQ(mode_of(root() / "Game/Content/base.pak"), 0744);
  ::umask(old_mask);
}

}  // namespace
}  // namespace corbelwick
