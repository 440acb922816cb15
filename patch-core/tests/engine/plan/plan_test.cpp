// The update plan: what is kept, re-flagged, staged, deleted, fetched or copied, and the peak
// disk space, all from manifests and file sizes.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <stdexcept>

#include "../state/install_fixture.hpp"
#include "engine/plan.hpp"
#include "engine/state.hpp"
#include "paths/paths.hpp"
#include "sha256.hpp"
#include "staging.hpp"

namespace corbelwick {
namespace {

namespace fs = std::filesystem;
using fixture::Build;
using fixture::SpecFile;

const std::unordered_set<std::string> kAll;

std::vector<std::string> ids(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const Chunk& c : chunks) out.push_back(c.id);
  return out;
}

std::string id_of(std::string_view content) { return sha256_hex(content); }

// The source of `id`, a failure and a default one when there is none.
ChunkSource source_of(const ChunkSources& sources, std::string_view id) {
  const ChunkSource* found = sources.find(id);
  if (found == nullptr) {
    ADD_FAILURE() << "no source for chunk " << id;
    return {};
  }
  return *found;
}

// Plans as the channel check does: the folder opened and its install state loaded once, an
// error of the load ending it, then the plan made against both.
Result<Plan> plan_at(const fs::path& root, const std::vector<FileEntry>& files,
                     const std::unordered_set<std::string>& restrict_to) {
  const std::optional<platform::Dir> dir = open_install_dir(root);
  auto installed = load_installed(dir);
  if (!installed) return fail(installed.error());
  return plan_update(dir, *installed, files, restrict_to);
}

Plan must_plan(const fs::path& root, const std::vector<FileEntry>& files,
               const std::unordered_set<std::string>& restrict_to = kAll) {
  auto plan = plan_at(root, files, restrict_to);
  EXPECT_TRUE(plan) << plan.error().display();
  return plan ? std::move(*plan) : Plan{};
}

// Old build "1111222233334444" style contents, cut into 4-byte chunks.
const Build kOld = fixture::make_build(
    "old", {{"Game/game.exe", "EXE1EXE2", true}, {"Game/data.pak", "PAK1PAK2PAK3"}, {"readme.txt", "READ"}});

TEST(PlanUpdate, NothingInstalledStagesAndDownloadsEverything) {
  fixture::TempDir dir;
  // The chunk "SAME" occurs twice in one file and once in another: fetched once.
  const Build b = fixture::make_build("new", {{"a.bin", "SAMEXXXXSAME"}, {"b.bin", "SAMEYYYY"}, {"empty", ""}});
  const Plan plan = must_plan(dir.path(), b.entries);
  EXPECT_EQ(plan.stage, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_TRUE(plan.chmod.empty());
  EXPECT_TRUE(plan.deletes.empty());
  EXPECT_TRUE(plan.sources.empty());
  EXPECT_EQ(plan.reuseBytes, 0u);
  EXPECT_EQ(ids(plan.download), (std::vector<std::string>{id_of("SAME"), id_of("XXXX"), id_of("YYYY")}));
  EXPECT_EQ(plan.downloadBytes, 12u);
  EXPECT_EQ(plan.stageBytes, 20u);
  // run 12; SAME +4 (two uses left) 16, XXXX 20 then 16, SAME 20, SAME 24 then 20, YYYY 24 then 20.
  EXPECT_EQ(plan.needBytes, 67108864u + 24);
  EXPECT_TRUE(fs::is_empty(dir.path()));  // planning writes nothing
}

TEST(PlanUpdate, SameBuildInPlaceNeedsNothing) {
  fixture::TempDir dir;
  fixture::install_build(dir.path(), kOld);
  const Plan plan = must_plan(dir.path(), kOld.entries);
  EXPECT_TRUE(plan.stage.empty());
  EXPECT_TRUE(plan.chmod.empty());
  EXPECT_TRUE(plan.deletes.empty());
  EXPECT_TRUE(plan.download.empty());
  EXPECT_EQ(plan.needBytes, 0u);
  EXPECT_EQ(plan.stageBytes, 0u);
  EXPECT_EQ(plan.reuseBytes, 0u);
  // Every chunk of every intact installed file is offered as a source, at its offset.
  ASSERT_EQ(plan.sources.size(), 6u);
  EXPECT_EQ(*source_of(plan.sources, id_of("PAK3")).path, dir.path() / "Game" / "data.pak");
  EXPECT_EQ(source_of(plan.sources, id_of("PAK3")).offset, 8u);
  EXPECT_EQ(source_of(plan.sources, id_of("EXE2")).offset, 4u);
}

TEST(PlanUpdate, OnlyTheExecFlagChanged) {
  fixture::TempDir dir;
  fixture::install_build(dir.path(), kOld);
  const Build flipped = fixture::make_build(
      "new", {{"Game/game.exe", "EXE1EXE2", false}, {"Game/data.pak", "PAK1PAK2PAK3"}, {"readme.txt", "READ", true}});
  const Plan plan = must_plan(dir.path(), flipped.entries);
  EXPECT_TRUE(plan.stage.empty());
  EXPECT_EQ(plan.chmod, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(plan.needBytes, 0u);
}

TEST(PlanUpdate, DamagedInstalledFilesAreStagedAndOfferNoSources) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;  // applied to Game/data.pak
  };
  const Case cases[] = {
      {"truncated", [](const fs::path& p) { fs::resize_file(p, 5); }},
      {"grown", [](const fs::path& p) { fs::resize_file(p, 20); }},
      {"removed", [](const fs::path& p) { fs::remove(p); }},
      {"replaced by a folder", [](const fs::path& p) { fs::remove(p); fs::create_directories(p / "x"); }},
      {"a link to nowhere", [](const fs::path& p) { fs::remove(p); fs::create_symlink(p.string() + ".gone", p); }},
  };
  for (const Case& c : cases) {
    fixture::TempDir dir;
    fixture::install_build(dir.path(), kOld);
    c.damage(dir.path() / "Game" / "data.pak");
    const Plan plan = must_plan(dir.path(), kOld.entries);
    EXPECT_EQ(plan.stage, (std::vector<std::size_t>{1}));
    EXPECT_EQ(plan.stageBytes, 12u) << c.name;
    EXPECT_FALSE(plan.sources.contains(id_of("PAK1"))) << c.name;
    EXPECT_TRUE(plan.sources.contains(id_of("EXE1"))) << c.name;
    EXPECT_EQ(ids(plan.download), (std::vector<std::string>{id_of("PAK1"), id_of("PAK2"), id_of("PAK3")}))
        << c.name;
  }
}

TEST(PlanUpdate, RestrictionSetForcesOnlyTheNamedPaths) {
  fixture::TempDir dir;
  fixture::install_build(dir.path(), kOld);
  const Plan plan = must_plan(dir.path(), kOld.entries, {"Game/data.pak", "not/in/build"});
  EXPECT_EQ(plan.stage, (std::vector<std::size_t>{1}));
  // The file named is intact, so its own chunks come from it rather than from the store.
  EXPECT_TRUE(plan.download.empty());
  EXPECT_EQ(plan.reuseBytes, 12u);
  // Sources are never held in the cache: the staged bytes add up and nothing is taken back.
  EXPECT_EQ(plan.needBytes, 67108864u + 12);
}

TEST(PlanUpdate, ChangedFilesReuseChunksFromInstalledFiles) {
  fixture::TempDir dir;
  fixture::install_build(dir.path(), kOld);
  const Build next = fixture::make_build(
      "new", {{"Game/game.exe", "EXE1NEW2", true}, {"Game/data.pak", "PAK1PAK2PAK3"}, {"readme.txt", "READ"}});
  const Plan plan = must_plan(dir.path(), next.entries);
  EXPECT_EQ(plan.stage, (std::vector<std::size_t>{0}));
  EXPECT_EQ(ids(plan.download), (std::vector<std::string>{id_of("NEW2")}));
  EXPECT_EQ(plan.downloadBytes, 4u);
  EXPECT_EQ(plan.reuseBytes, 4u);  // EXE1 from the installed game.exe
  EXPECT_EQ(*source_of(plan.sources, id_of("EXE1")).path, dir.path() / "Game" / "game.exe");
  EXPECT_EQ(source_of(plan.sources, id_of("EXE1")).offset, 0u);
  // run 4; EXE1 +4 = 8 (from a source, stays); NEW2 +4 = 12, then its cache file goes.
  EXPECT_EQ(plan.needBytes, 67108864u + 12);
}

TEST(PlanUpdate, ResumeFromTheStagedPrefix) {
  struct Case {
    const char* name;
    std::optional<std::string> staged;  // what staging/files/f.bin holds
    std::vector<std::string> download;
  };
  const Case cases[] = {
      {"nothing staged", std::nullopt, {"AAAA", "BBBB", "CCCC"}},
      {"first two chunks in place", "AAAABBBB", {"CCCC"}},
      {"part of the second chunk", "AAAABB", {"BBBB", "CCCC"}},
      {"complete", "AAAABBBBCCCC", {}},
      {"longer than the file", "AAAABBBBCCCCDDDD", {"AAAA", "BBBB", "CCCC"}},
  };
  const Build b = fixture::make_build("new", {{"f.bin", "AAAABBBBCCCC"}});
  for (const Case& c : cases) {
    fixture::TempDir dir;
    if (c.staged) fixture::put_file(staging_dir(dir.path()) / "files" / "f.bin", *c.staged);
    const Plan plan = must_plan(dir.path(), b.entries);
    std::vector<std::string> want;
    for (const std::string& s : c.download) want.push_back(id_of(s));
    EXPECT_EQ(ids(plan.download), want) << c.name;
    EXPECT_EQ(plan.stage, (std::vector<std::size_t>{0})) << c.name;
    // The downloads, plus one staged chunk at a time before its cache file goes.
    EXPECT_EQ(plan.needBytes, want.empty() ? 0u : 67108864u + 4 * want.size() + 4) << c.name;
  }
}

TEST(PlanUpdate, CachedChunksAreNotDownloadedAndGoAfterTheirLastUse) {
  fixture::TempDir dir;
  const fs::path cache = staging_dir(dir.path()) / "chunks";
  const Build b = fixture::make_build("new", {{"a.bin", "HITSMISS"}, {"b.bin", "HITSSHRT"}});
  fixture::put_file(cache / id_of("HITS"), "HITS");  // right length: cached
  fixture::put_file(cache / id_of("MISS"), "MIS");   // wrong length: not cached
  fixture::put_file(cache / id_of("SHRT") / "x", "");  // a folder: not cached
  const Plan plan = must_plan(dir.path(), b.entries);
  EXPECT_EQ(ids(plan.download), (std::vector<std::string>{id_of("MISS"), id_of("SHRT")}));
  EXPECT_EQ(plan.downloadBytes, 8u);
  // run 8 (downloads); HITS +4=12 (one use left); MISS +4=16 -4; HITS +4=16 -4; SHRT +4=16 -4.
  EXPECT_EQ(plan.needBytes, 67108864u + 16);
}

TEST(PlanUpdate, PeakOfThreeDownloadedChunks) {
  fixture::TempDir dir;
  // Chunks of 10, 20 and 30 bytes, each needed once: 60, 70/60, 80/60, 90/60.
  const Build b = fixture::make_build("new", {{"f", std::string(10, 'a') + std::string(20, 'b') + std::string(30, 'c')}},
                                      /*chunk_size=*/64);
  std::vector<FileEntry> files = b.entries;
  files[0].chunks = {Chunk{id_of(std::string(10, 'a')), 10, 10}, Chunk{id_of(std::string(20, 'b')), 20, 20},
                     Chunk{id_of(std::string(30, 'c')), 30, 30}};
  const Plan plan = must_plan(dir.path(), files);
  EXPECT_EQ(plan.downloadBytes, 60u);
  EXPECT_EQ(plan.needBytes, 67108954u);
}

TEST(PlanUpdate, StoredSizeCountsForTheDownloadAndRawSizeForTheDisk) {
  fixture::TempDir dir;
  const Build b = fixture::make_build("new", {{"f", "RAW1"}});
  std::vector<FileEntry> files = b.entries;
  files[0].chunks[0].storedSize = 2;  // compressed in the store
  const Plan plan = must_plan(dir.path(), files);
  EXPECT_EQ(plan.downloadBytes, 2u);
  EXPECT_EQ(plan.needBytes, 67108864u + 8);
  EXPECT_EQ(plan.download[0], files[0].chunks[0]);
}

TEST(PlanUpdate, DeletesInByteOrder) {
  fixture::TempDir dir;
  const Build old = fixture::make_build("old", {{"b/x", "1"}, {"a", "2"}, {"keep", "3"}, {"B", "4"}, {"ab", "5"}});
  fixture::install_build(dir.path(), old);
  const Build next = fixture::make_build("new", {{"keep", "3"}, {"ab", "5"}, {"A", "6"}});
  const Plan plan = must_plan(dir.path(), next.entries);
  EXPECT_EQ(plan.deletes, (std::vector<std::string>{"B", "a", "b/x"}));
  EXPECT_EQ(plan.stage, (std::vector<std::size_t>{2}));
}

TEST(PlanUpdate, APathTheInstalledCopyListsTwiceIsNotDeletedWhenTheNewBuildHasIt) {
  // The installed copy is not checked again, so it may list a path twice. The new build's file
  // of that path must stay out of the deletions, or the commit would remove it.
  fixture::TempDir dir;
  Build old = fixture::make_build("old", {{"dup", "1111"}, {"gone", "2222"}});
  old.entries.push_back(old.entries[0]);
  old.entries.push_back(old.entries[1]);
  old.gz = fixture::manifest_gz(old.id, old.entries);
  fixture::install_build(dir.path(), old);
  const Build next = fixture::make_build("new", {{"dup", "1111"}});
  const Plan plan = must_plan(dir.path(), next.entries);
  EXPECT_EQ(plan.deletes, (std::vector<std::string>{"gone", "gone"}));
  EXPECT_TRUE(plan.stage.empty());
}

TEST(PlanUpdate, HostileOrDamagedStateIsRefusedWithoutTouchingAnything) {
  // Sentinels beside the root: a path that escapes would reach them.
  const Build good = fixture::make_build("new", {{"a", "1"}});
  struct Case {
    const char* name;
    std::vector<SpecFile> installed;  // paths of the installed copy (not validated when read)
    std::vector<FileEntry> next;      // files planned
    std::string text;
  };
  auto entries = [](std::vector<SpecFile> files) { return fixture::make_build("x", std::move(files)).entries; };
  const Case cases[] = {
      {"installed path with ..", {{"../sentinel", "s"}}, good.entries, "../sentinel: empty, . or .. segment"},
      {"installed absolute path", {{"/etc/passwd", "s"}}, good.entries, "/etc/passwd: empty, . or .. segment"},
      {"installed path in the state folder", {{".corbelwick/installed.json", "s"}}, good.entries,
       ".corbelwick/installed.json: reserved for the launcher state"},
      {"new path with ..", {{"a", "1"}}, entries({{"x/../../sentinel", "s"}}), "x/../../sentinel: empty, . or .. segment"},
      {"new reserved name", {{"a", "1"}}, entries({{"Saved/CON.txt", "s"}}),
       "Saved/CON.txt: segment CON.txt is a Windows reserved name"},
  };
  for (const Case& c : cases) {
    fixture::TempDir dir;
    const fs::path root = dir.path() / "root";
    fixture::put_file(dir.path() / "sentinel", "keep me");
    const Build installed = fixture::make_build("old", c.installed);
    for (const SpecFile& f : installed.files) {
      if (!check_rel_path(f.path)) fixture::put_file(root / f.path, f.content);
    }
    fixture::put_file(root / ".corbelwick/manifest.json.gz", installed.gz);
    fixture::put_file(root / ".corbelwick/installed.json",
                      serialize_installed(fixture::installed_record(installed, installed.gz)));
    const fixture::Snapshot before = fixture::snapshot(dir.path());
    auto plan = plan_at(root, c.next, kAll);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().display(), "the build data is malformed: " + c.text) << c.name;
    EXPECT_EQ(fixture::snapshot(dir.path()), before) << c.name;
  }
}

TEST(PlanUpdate, DamagedInstallRecordIsReturnedAsIs) {
  fixture::TempDir dir;
  fixture::install_build(dir.path(), kOld);
  fixture::put_file(dir.path() / ".corbelwick/manifest.json.gz", fixture::make_build("other", {{"a", "b"}}).gz);
  auto plan = plan_at(dir.path(), kOld.entries, kAll);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().display(),
            "the build data is malformed: the installed manifest does not match installed.json: uninstall and "
            "install again");
}

TEST(PlanUpdate, ChunkIdsThatAreNoFileNamesAreNeverLookedUpInTheCache) {
  // A damaged installed copy planned against itself (repair): its ids are not checked again.
  fixture::TempDir dir;
  fixture::put_file(dir.path() / "outside", "1234");
  const fs::path root = dir.path() / "root";
  std::vector<FileEntry> files = fixture::make_build("x", {{"f", "1234"}}).entries;
  files[0].chunks[0].id = (dir.path() / "outside").string();  // absolute: would replace the folder
  const Plan plan = must_plan(root, files);
  ASSERT_EQ(plan.download.size(), 1u);  // not taken for a cached chunk
}

TEST(PlanUpdate, InstalledChunkIdsThatAreNotHexStillOfferSources) {
  // Repair plans a damaged installed copy against itself: an id that is no digest text is a
  // key like any other, and still never a cache file name.
  fixture::TempDir dir;
  Build b = fixture::make_build("x", {{"f", "12345678"}});
  std::string upper = b.entries[0].chunks[0].id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  b.entries[0].chunks[0].id = upper;
  b.entries[0].chunks[1].id = "short";
  b.gz = fixture::manifest_gz(b.id, b.entries);
  fixture::install_build(dir.path(), b);
  const Plan plan = must_plan(dir.path(), b.entries, {"f"});
  EXPECT_EQ(plan.stage, std::vector<std::size_t>{0});
  ASSERT_EQ(plan.sources.size(), 2u);
  EXPECT_EQ(*source_of(plan.sources, upper).path, dir.path() / "f");
  EXPECT_EQ(source_of(plan.sources, upper).offset, 0u);
  EXPECT_EQ(source_of(plan.sources, "short").offset, 4u);
  EXPECT_FALSE(plan.sources.contains(id_of("1234")));
  EXPECT_TRUE(plan.download.empty());
  EXPECT_EQ(plan.reuseBytes, 8u);
}

TEST(ChunkSources, DigestAndOtherIdsAreKeptApart) {
  const auto p = std::make_shared<const fs::path>("/x/f");
  const std::string lower = id_of("A");
  std::string upper = lower;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ChunkSources sources;
  EXPECT_TRUE(sources.empty());
  EXPECT_FALSE(sources.contains(lower));
  EXPECT_TRUE(sources.add(lower, ChunkSource{p, 1}));
  EXPECT_FALSE(sources.add(lower, ChunkSource{p, 2}));  // the first source stays
  EXPECT_TRUE(sources.add(upper, ChunkSource{p, 3}));
  EXPECT_TRUE(sources.add("", ChunkSource{p, 4}));
  EXPECT_TRUE(sources.add(lower.substr(1), ChunkSource{p, 5}));
  EXPECT_TRUE(sources.add(lower + "0", ChunkSource{p, 6}));
  EXPECT_EQ(sources.size(), 5u);
  EXPECT_EQ(source_of(sources, lower).offset, 1u);
  EXPECT_EQ(source_of(sources, upper).offset, 3u);
  EXPECT_EQ(source_of(sources, "").offset, 4u);
  EXPECT_EQ(source_of(sources, lower.substr(1)).offset, 5u);
  EXPECT_EQ(source_of(sources, lower + "0").offset, 6u);
  EXPECT_EQ(*source_of(sources, lower).path, "/x/f");
  EXPECT_EQ(sources.find(id_of("B")), nullptr);
  EXPECT_EQ(sources.find(id_of("B")), nullptr);
  sources[id_of("B")].offset = 7;
  EXPECT_EQ(source_of(sources, id_of("B")).offset, 7u);
  EXPECT_EQ(source_of(sources, id_of("B")).path, nullptr);
  EXPECT_EQ(sources.size(), 6u);
}

TEST(ChunkSources, ManyIdsAcrossGrowth) {
  const auto p = std::make_shared<const fs::path>("/x/f");
  ChunkSources sources;
  std::vector<std::string> all;
  for (int i = 0; i < 5000; ++i) all.push_back(id_of(std::to_string(i)));
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_TRUE(sources.add(all[i], ChunkSource{p, i}));
  EXPECT_EQ(sources.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_TRUE(sources.contains(all[i]));
    EXPECT_EQ(source_of(sources, all[i]).offset, i);
  }
  EXPECT_FALSE(sources.contains(id_of("5000")));
}

}  // namespace
}  // namespace corbelwick
