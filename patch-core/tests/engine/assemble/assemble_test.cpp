#include "assemble.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "../apply/engine_fixture.hpp"
#include "engine/state.hpp"
#include "publisher.hpp"
#include "staging.hpp"

namespace corbelwick {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using ::testing::HasSubstr;

constexpr std::uint64_t kChunk = 1000;

// One root with an empty staging area, an in-memory store holding raw chunks, and helpers to
// describe files by their content.
class Assemble : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(chunks_dir());
    fs::create_directories(files_dir());
  }

  fs::path root() const { return tmp_.path() / "root"; }
  fs::path chunks_dir() const { return staging_dir(root()) / "chunks"; }
  fs::path files_dir() const { return staging_dir(root()) / "files"; }
  fs::path staged(const std::string& rel) const { return files_dir() / rel; }

  // A file entry for `content`, its chunks put into the store.
  FileEntry file(const std::string& path, const std::string& content) {
    FileEntry f{path, content.size(), test::sha256_hex_of(content), false, test::cut_chunks(content, kChunk)};
    std::size_t off = 0;
    for (const Chunk& c : f.chunks) {
      inner_.put(chunk_store_key(c), content.substr(off, c.size));
      off += c.size;
    }
    return f;
  }

  // Every file staged, no old build.
  Plan plan_all() const {
    Plan plan;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      plan.stage.push_back(i);
      plan.stageBytes += files_[i].size;
    }
    return plan;
  }

  // The install folder as a job holds it.
  platform::Dir root_dir() const { return open_install_dir(root()).value(); }

  Status run(const Plan& plan) { return assemble_files(root_dir(), store_, files_, plan, reports_.fn(), cancel_); }

  test::TempDir tmp_;
  test::MapStore inner_;
  test::CountingStore store_{inner_};
  test::Reports reports_;
  std::atomic<bool> cancel_{false};
  std::vector<FileEntry> files_;
};

std::string text(std::size_t n, std::uint64_t seed) { return test::random_bytes(n, seed); }

TEST_F(Assemble, FreshFilesShareAChunkFetchedOnceAndDroppedAfterItsLastUse) {
  const std::string x = text(kChunk, 1), y = text(kChunk, 2), z = text(500, 3);
  files_ = {file("a/one.pak", x + y), file("b/two.pak", x + z), file("empty.txt", "")};
  const Plan plan = plan_all();

  // Whether the shared chunk's cache file exists at each assembling report of pass 3.
  const std::string shared_id = files_[0].chunks[0].id;
  std::vector<bool> shared_cached;
  reports_.on_report([&](const Progress& p) {
    if (p.done > 0) shared_cached.push_back(fs::exists(chunks_dir() / shared_id));
  });

  ASSERT_TRUE(run(plan).has_value());
  EXPECT_EQ(read_file(staged("a/one.pak")), x + y);
  EXPECT_EQ(read_file(staged("b/two.pak")), x + z);
  ASSERT_TRUE(fs::is_regular_file(staged("empty.txt")));
  EXPECT_EQ(fs::file_size(staged("empty.txt")), 0u);
  EXPECT_EQ(store_.count(chunk_store_key(files_[0].chunks[0])), 1);
  EXPECT_EQ(store_.chunk_gets(), 3);
  EXPECT_TRUE(fs::is_empty(chunks_dir()));
  // Reports x, y of one.pak, then x, z of two.pak: x stays cached until after its second write.
  EXPECT_EQ(shared_cached, (std::vector<bool>{true, true, true, false}));

  const auto reports = reports_.of(JobPhase::Assembling);
  ASSERT_EQ(reports.size(), 3u + 4u);
  for (std::size_t k = 0; k < 3; ++k) {  // pass 1: one per file, nothing staged yet
    EXPECT_EQ(reports[k].itemsDone, k);
    EXPECT_EQ(reports[k].done, 0u);
    EXPECT_EQ(reports[k].detail, files_[k].path);
  }
  const std::vector<std::uint64_t> items = {0, 0, 1, 1};
  for (std::size_t i = 0; i < 4; ++i) {
    const Progress& p = reports[3 + i];
    EXPECT_EQ(p.itemsDone, items[i]);
    EXPECT_EQ(p.itemsTotal, 3u);
    EXPECT_EQ(p.total, plan.stageBytes);
    EXPECT_LE(p.done, plan.stageBytes);
  }
  EXPECT_EQ(reports.back().done, plan.stageBytes);
}

// A staged file left by an earlier run keeps its verified leading chunks; the rest is written
// again from the store.
TEST_F(Assemble, ResumesFromTheVerifiedPrefix) {
  const std::string content = text(4 * kChunk + 300, 7);
  struct Case {
    std::string name;
    std::string left_over;
    std::uint64_t kept;  // bytes counted as done in pass 1
    int fetched;         // chunk gets
  };
  const std::string junk = text(kChunk, 99);
  const std::vector<Case> cases = {
      {"three chunks and half of the fourth", content.substr(0, 3 * kChunk + kChunk / 2), 3 * kChunk, 2},
      {"first chunk wrong", junk + content.substr(kChunk, 2 * kChunk), 0, 5},
      {"longer than the file, second chunk wrong", content.substr(0, kChunk) + junk + content, kChunk, 4},
      {"nothing staged", "", 0, 5},
  };
  files_ = {file("game.pak", content)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.reset();
    reports_.clear();
    fs::remove_all(files_dir());
    if (!c.left_over.empty()) write_file(staged("game.pak"), c.left_over);
    ASSERT_TRUE(run(plan_all()).has_value());
    EXPECT_EQ(read_file(staged("game.pak")), content);
    EXPECT_EQ(store_.chunk_gets(), c.fetched);
    EXPECT_EQ(reports_.of(JobPhase::Assembling).front().done, c.kept);
  }
}

TEST_F(Assemble, CompleteStagedFileIsOnlyHashedButItsTurnStillLooksAtTheFlag) {
  const std::string content = text(2 * kChunk, 5);
  files_ = {file("done.pak", content)};
  write_file(staged("done.pak"), content);
  const auto before = fs::last_write_time(staged("done.pak"));

  ASSERT_TRUE(run(plan_all()).has_value());
  EXPECT_EQ(fs::last_write_time(staged("done.pak")), before);
  EXPECT_EQ(store_.chunk_gets(), 0);
  const auto reports = reports_.of(JobPhase::Assembling);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].done, content.size());

  // The flag raised during the last check of pass 1 is seen at the file's turn in pass 3.
  reports_.on_report([&](const Progress&) { cancel_ = true; });
  auto r = run(plan_all());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
}

TEST_F(Assemble, EachChunkComesFromTheCheapestIntactSource) {
  const std::string a = text(kChunk, 11), b = text(kChunk, 12), c = text(kChunk, 13);
  files_ = {file("new.pak", a + b + c)};
  Plan plan = plan_all();
  // The old build holds b after some other bytes; c is promised there too but the file is short.
  const fs::path old_file = root() / "old.pak";
  write_file(old_file, text(123, 14) + b);
  const auto old_path = std::make_shared<const fs::path>(old_file);
  plan.sources[files_[0].chunks[1].id] = ChunkSource{old_path, 123};
  plan.sources[files_[0].chunks[2].id] = ChunkSource{old_path, 123 + kChunk};
  // A cached a of the right length but wrong bytes, a cached b that is damaged as well.
  write_file(chunks_dir() / files_[0].chunks[0].id, text(kChunk, 15));
  write_file(chunks_dir() / files_[0].chunks[1].id, text(kChunk, 16));

  ASSERT_TRUE(run(plan).has_value());
  EXPECT_EQ(read_file(staged("new.pak")), a + b + c);
  EXPECT_EQ(store_.count(chunk_store_key(files_[0].chunks[0])), 1);  // bad cache, no old copy
  EXPECT_EQ(store_.count(chunk_store_key(files_[0].chunks[1])), 0);  // copied from the old build
  EXPECT_EQ(store_.count(chunk_store_key(files_[0].chunks[2])), 1);  // old copy too short
  EXPECT_TRUE(fs::is_empty(chunks_dir()));
  EXPECT_EQ(read_file(old_file).substr(123), b);  // the old build is only read
}

TEST_F(Assemble, GoodCacheIsUsedAndLeftoversGoBeforeWriting) {
  const std::string a = text(kChunk, 21);
  files_ = {file("x.pak", a)};
  write_file(chunks_dir() / files_[0].chunks[0].id, a);
  write_file(chunks_dir() / (std::string(64, 'e') + ".tmp"), "partial");
  write_file(chunks_dir() / std::string(64, 'f'), "chunk of an abandoned plan");
  std::vector<std::size_t> entries_at_write;
  reports_.on_report([&](const Progress& p) {
    if (p.done > 0) entries_at_write.push_back(std::distance(fs::directory_iterator(chunks_dir()), {}));
  });

  ASSERT_TRUE(run(plan_all()).has_value());
  EXPECT_EQ(store_.chunk_gets(), 0);
  EXPECT_EQ(entries_at_write, std::vector<std::size_t>{1});  // only the needed chunk was left
  EXPECT_TRUE(fs::is_empty(chunks_dir()));
}

TEST_F(Assemble, NothingToStageOnlyEmptiesTheCache) {
  write_file(chunks_dir() / std::string(64, 'a'), "old");
  ASSERT_TRUE(run(Plan{}).has_value());
  EXPECT_TRUE(reports_.all().empty());
  EXPECT_TRUE(fs::is_empty(chunks_dir()));
}

TEST_F(Assemble, StopDuringAFileTakesEffectBeforeTheNextFile) {
  files_ = {file("big.pak", text(3 * kChunk, 31)), file("next.pak", text(kChunk, 32))};
  reports_.on_report([&](const Progress& p) {
    if (p.done > 0) cancel_ = true;  // first chunk written
  });
  auto r = run(plan_all());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(fs::file_size(staged("big.pak")), 3 * kChunk);
  EXPECT_FALSE(fs::exists(staged("next.pak")));

  // The next run finds big.pak complete and writes only next.pak.
  cancel_ = false;
  reports_.on_report(nullptr);
  store_.reset();
  ASSERT_TRUE(run(plan_all()).has_value());
  EXPECT_EQ(store_.chunk_gets(), 1);
}

TEST_F(Assemble, StopBeforeAnythingIsChecked) {
  files_ = {file("a.pak", text(kChunk, 41))};
  cancel_ = true;
  auto r = run(plan_all());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(reports_.all().empty());
}

TEST_F(Assemble, Failures) {
  const std::string content = text(2 * kChunk, 51);
  files_ = {file("a.pak", content)};
  const std::string key0 = chunk_store_key(files_[0].chunks[0]);

  // The store's chunk is damaged: the download's check refuses it.
  inner_.put(key0, text(kChunk, 52));
  auto r = run(plan_all());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Untrusted);
  EXPECT_EQ(r.error().display(), "the update is not trustworthy: " + key0 + " does not hash to its id");

  // The store has lost it.
  test::MapStore empty;
  auto lost = assemble_files(root_dir(), empty, files_, plan_all(), [](const Progress&) {}, cancel_);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().kind(), ErrorKind::NotFound);

  // Chunks that are each right but a whole-file digest that is not: the file stays staged.
  inner_.put(key0, content.substr(0, kChunk));
  files_[0].sha256 = std::string(64, '0');
  r = run(plan_all());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "the build data is malformed: a.pak: assembled file does not match its manifest hash");
  EXPECT_EQ(read_file(staged("a.pak")), content);

  // A staged path that breaks the path rules.
  files_[0].path = "../escape.pak";
  r = run(plan_all());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Malformed);
  EXPECT_THAT(r.error().display(), HasSubstr("../escape.pak: empty, . or .. segment"));
  EXPECT_FALSE(fs::exists(staging_dir(root()) / "escape.pak"));
}

// A repair plans against the installed manifest copy, which is not validated again: a chunk id
// that is a path must not make the assembly read or delete the file it names.
TEST_F(Assemble, ChunkIdThatIsAPathTouchesNoFile) {
  const std::string victim(kChunk, 'v');
  write_file(tmp_.path() / "victim", victim);
  FileEntry f{"a.pak", victim.size(), test::sha256_hex_of(victim), false, {Chunk{"../../../../victim", kChunk, kChunk}}};
  files_ = {f};
  auto r = run(plan_all());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Untrusted);
  EXPECT_EQ(read_file(tmp_.path() / "victim"), victim);
  EXPECT_TRUE(store_.counts().empty());
}

TEST_F(Assemble, MissingChunksFolderIsAnIoError) {
  files_ = {file("a.pak", text(10, 61))};
  fs::remove_all(chunks_dir());
  auto r = run(plan_all());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace corbelwick
