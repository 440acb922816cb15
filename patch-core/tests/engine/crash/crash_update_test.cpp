// The whole update killed with SIGKILL at seeded moments across the download, the assembly and
// the commit, and again while the next update resumes (its recovery of the commit included).
// After every kill, finishing the journal alone must leave exactly the old build or exactly
// the new one; and after the last kill the next update must finish with exactly the new build.
//
// A kill moment is the N-th event (file operation or progress report) of the update child,
// drawn from a generator seeded by CORBELWICK_CRASH_SEED (default fixed; "random" picks one).
// CORBELWICK_CRASH_KILLS sets how many kills to reach (default 250, 100 in sanitizer
// builds); CORBELWICK_CRASH_TRIAL reruns a single trial of a seed, the one a failure names.
// Each trial starts from the same installed folder and draws from its own generator, so the
// trials can be split among processes: CORBELWICK_CRASH_SHARDS=n and CORBELWICK_CRASH_SHARD=i
// run the trials whose number is i modulo n, and CORBELWICK_CRASH_REPORT_DIR receives each
// shard's kill table, which EveryStageIsKilledAcrossTheShards then adds up (CTest runs it so).
// Without them one process runs every trial and checks the whole table itself.
// The first kill of a trial is exact; a kill among the download threads may or may not let a
// rename already under way finish, so a later kill of the same trial can move by a few events
// in a rerun.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash_builds.hpp"
#include "engine/journal.hpp"
#include "engine/state.hpp"
#include "engine/verify.hpp"
#include "format/records.hpp"
#include "nginx.hpp"
#include "publisher.hpp"
#include "sha256.hpp"
#include "temp_dir.hpp"
#include "tree.hpp"
#include "update_child.hpp"

namespace corbelwick::crash {
namespace {

constexpr std::uint64_t kDefaultSeed = 20240501;
// Sanitizer builds run each update several times slower: fewer kills keep them in the limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kDefaultKills = 100;
#else
constexpr std::uint64_t kDefaultKills = 250;
#endif

using test::entries_of;
using test::Rng;

// The kills reached, by stage: kills[resumed][stage].
struct KillTable {
  std::uint64_t kills[2][kStages] = {};
  [[nodiscard]] std::uint64_t total() const {
    std::uint64_t sum = 0;
    for (const auto& row : kills) {
      for (std::uint64_t n : row) sum += n;
    }
    return sum;
  }
};

std::optional<std::uint64_t> env_number(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  if (*end != '\0') throw std::invalid_argument(std::string(name) + " is not a number: " + v);
  return n;
}

// This process's part of the trials: those whose number is `index` modulo `count`.
struct Shard {
  std::uint64_t index = 0;
  std::uint64_t count = 1;
};

Shard chosen_shard() {
  Shard shard;
  shard.count = env_number("CORBELWICK_CRASH_SHARDS").value_or(1);
  shard.index = env_number("CORBELWICK_CRASH_SHARD").value_or(0);
  if (shard.count == 0 || shard.index >= shard.count) {
    throw std::invalid_argument("CORBELWICK_CRASH_SHARD must be below CORBELWICK_CRASH_SHARDS");
  }
  return shard;
}

fs::path report_path(const fs::path& dir, const Shard& shard) {
  return dir / ("shard-" + std::to_string(shard.index) + "-of-" + std::to_string(shard.count) + ".txt");
}

// How many kills a trial plans: its generator's first draw.
std::uint64_t planned_kills(Rng& rng) {
  const std::uint64_t draw = rng.below(10);
  return draw < 3 ? 1 : draw < 7 ? 2 : 3;
}

Rng trial_rng(std::uint64_t seed, std::uint64_t trial) { return Rng{seed ^ ((trial + 1) * 0xd1b54a32d192ed03ULL)}; }

// Every trial plays out all of its planned kills (a run that ends before its kill fails the
// test), so the trials that reach `target` kills are known before any of them runs.
std::uint64_t trials_for(std::uint64_t seed, std::uint64_t target) {
  std::uint64_t trials = 0;
  for (std::uint64_t kills = 0; kills < target; ++trials) {
    Rng rng = trial_rng(seed, trials);
    kills += planned_kills(rng);
  }
  return trials;
}

// Every stage of the first update was hit, and, once there are enough kills to expect it, the
// resumed update's recovery of a killed commit.
void expect_every_stage_killed(const KillTable& table, std::uint64_t target) {
  for (Stage s : {Stage::Download, Stage::Assemble, Stage::Commit}) {
    EXPECT_GT(table.kills[0][static_cast<std::size_t>(s)], 0u) << stage_name(s);
  }
  if (target >= 60) {
    EXPECT_GT(table.kills[1][static_cast<std::size_t>(Stage::Recover)], 0u);
  }
}

std::uint64_t chosen_seed() {
  const char* v = std::getenv("CORBELWICK_CRASH_SEED");
  if (v != nullptr && std::string_view(v) == "random") {
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 32);
  }
  return env_number("CORBELWICK_CRASH_SEED").value_or(kDefaultSeed);
}

// A memory file system where there is one: the update flushes every chunk it writes, and the
// test runs some hundreds of updates. Such a file system keeps what a run stopped by its time
// limit left behind, so those leftovers go first.
fs::path work_base() {
  const fs::path base = test::fast_temp_base();
  test::TempDir::remove_abandoned(base);
  return base;
}

void copy_folder(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);  // keeps permission bits
}

class CrashUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  }

  // Publishes both builds (the channel names the new one), serves the store, lays the old
  // build down as a finished commit would, and runs one uninterrupted update to learn what it
  // leaves and how many events each stage has.
  void prepare() {
    test::Publisher publisher(work_.path() / "store");
    const auto options = [](const char* id) {
      test::BuildOptions o;
      o.build_id = id;
      o.chunk_size = kChunk;
      o.compress = test::Compress::Alternate;
      return o;
    };
    auto b1 = publisher.publish_build(old_files(), options("build-1"));
    ASSERT_TRUE(b1) << b1.error().display();
    auto b2 = publisher.publish_build(new_files(), options("build-2"));
    ASSERT_TRUE(b2) << b2.error().display();
    test::ChannelOptions channel;
    channel.seq = 2;
    ASSERT_TRUE(publisher.publish_channel(*b2, channel).has_value());
    old_build_ = *b1;
    new_build_ = *b2;
    trusted_ = publisher.key().trusted();

    auto nginx = test::Nginx::start(publisher.store_root());
    if (!nginx) GTEST_SKIP() << "nginx: " << nginx.error();
    nginx_ = std::move(*nginx);

    const fs::path root = template_root();
    ASSERT_TRUE(test::write_tree(root, old_files()).has_value());
    old_record_ = Installed{std::string(kInstalledSchema), "stable", "win-x64", "build-1", 1,
                            old_build_.manifest_sha256, "2024-05-01T12:00:00.000Z", "0.2.1"};
    const platform::Dir root_dir = open_install_dir(root).value();
    ASSERT_TRUE(write_atomic(root_dir, ".corbelwick/manifest.json.gz", old_build_.manifest_gz).has_value());
    ASSERT_TRUE(write_atomic(root_dir, ".corbelwick/installed.json", serialize_installed(old_record_)).has_value());
    old_tree_ = scan_tree(root);
    ASSERT_EQ(old_tree_.files.size(), old_files().size());

    const fs::path calibration = work_.path() / "calibration";
    copy_folder(root, calibration);
    ASSERT_EQ(scan_tree(calibration), old_tree_) << "a copy must keep contents and permission bits";
    const ChildOutcome whole = run_update_child(run(calibration, 0));
    ASSERT_EQ(whole.kind, ChildOutcome::Finished) << whole.error;
    first_run_ = whole.counts;
    new_tree_ = scan_tree(calibration);

    // The reference itself: the new build's files, byte for byte, and nothing else.
    std::set<std::string> want;
    for (const auto& f : new_files()) {
      want.insert(f.path);
      auto it = new_tree_.files.find(f.path);
      ASSERT_NE(it, new_tree_.files.end()) << f.path;
      EXPECT_EQ(it->second, sha256_hex(f.content)) << f.path;
      const unsigned mode = new_tree_.modes.at(f.path);
      EXPECT_EQ((mode & 0111) != 0, f.exec) << f.path << " " << mode_text(mode);
    }
    std::set<std::string> got;
    for (const auto& [path, state] : new_tree_.files) got.insert(path);
    ASSERT_EQ(got, want);
    expect_new_build_installed(calibration, "the uninterrupted update");
    fs::remove_all(calibration);
  }

  [[nodiscard]] fs::path template_root() const { return work_.path() / "template"; }

  [[nodiscard]] UpdateRun run(const fs::path& root, std::uint64_t kill_at) const {
    return UpdateRun{root, nginx_->http_url(), trusted_, "stable", kill_at};
  }

  // The folder after a finished update: the new build exactly, a clean state folder, a record
  // naming the build, and a verification that finds nothing wrong.
  void expect_new_build_installed(const fs::path& root, const std::string& where) {
    std::atomic<bool> no{false};
    auto bad = verify_install(open_install_dir(root), [](const Progress&) {}, no);
    ASSERT_TRUE(bad) << where << ": " << bad.error().display();
    EXPECT_TRUE(bad->empty()) << where << ": verification lists " << removed_path_list(*bad);
    const Tree tree = scan_tree(root);
    EXPECT_TRUE(tree == new_tree_) << where << ": not exactly the new build:\n" << tree_difference(tree, new_tree_);
    EXPECT_EQ(entries_of(state_dir(root)), (std::set<std::string>{"installed.json", "manifest.json.gz"})) << where;
    auto installed = load_installed(open_install_dir(root));
    ASSERT_TRUE(installed) << where << ": " << installed.error().display();
    ASSERT_TRUE(installed->has_value()) << where;
    const Installed& r = (*installed)->record;
    EXPECT_EQ(r.buildId, "build-2") << where;
    EXPECT_EQ(r.channel, "stable") << where;
    EXPECT_EQ(r.seq, 2u) << where;
    EXPECT_EQ(r.manifestSha256, new_build_.manifest_sha256) << where;
  }

  enum class Seen { Old, New };

  // What a killed update left, once the journal (if any) is finished on a copy: exactly one
  // whole build with a record naming it. The copy keeps the original for the next update,
  // which must do that recovery itself and may be killed while doing it.
  std::optional<Seen> observe(const fs::path& root, const std::string& where) {
    const fs::path copy = work_.path() / "observed";
    copy_folder(root, copy);
    auto recovered = recover_journal(open_install_dir(copy).value());
    EXPECT_TRUE(recovered) << where << ": recover_journal: " << recovered.error().display();
    if (!recovered) return std::nullopt;
    EXPECT_FALSE(fs::exists(journal_path(copy))) << where;
    auto installed = load_installed(open_install_dir(copy));
    EXPECT_TRUE(installed && installed->has_value())
        << where << ": no install record after recovery" << (installed ? "" : ": " + installed.error().display());
    if (!installed || !installed->has_value()) return std::nullopt;
    const Installed& r = (*installed)->record;
    const Tree tree = scan_tree(copy);
    fs::remove_all(copy);
    if (tree == old_tree_) {
      EXPECT_EQ(r, old_record_) << where << ": the old build's files under another record";
      return Seen::Old;
    }
    if (tree == new_tree_) {
      EXPECT_EQ(r.buildId, "build-2") << where << ": the new build's files under another record";
      EXPECT_EQ(r.manifestSha256, new_build_.manifest_sha256) << where;
      return Seen::New;
    }
    ADD_FAILURE() << where << ": after recovery the folder is neither build (record names " << r.buildId
                  << ")\n  against the old build:\n"
                  << tree_difference(tree, old_tree_) << "  against the new build:\n"
                  << tree_difference(tree, new_tree_);
    return std::nullopt;
  }

  test::TempDir work_{work_base()};
  std::unique_ptr<test::Nginx> nginx_;
  TrustedKeys trusted_;
  test::PublishedBuild old_build_;
  test::PublishedBuild new_build_;
  Installed old_record_;
  Tree old_tree_;
  Tree new_tree_;
  StageCounts first_run_;
};

void print_summary(const KillTable& table, std::uint64_t seen_old, std::uint64_t seen_new) {
  std::printf("crash test: %llu kills; after recovery %llu old builds, %llu new builds\n",
              static_cast<unsigned long long>(table.total()), static_cast<unsigned long long>(seen_old),
              static_cast<unsigned long long>(seen_new));
  for (int resumed = 0; resumed < 2; ++resumed) {
    std::printf("crash test: %s update killed in", resumed ? "resumed" : "first");
    for (std::size_t s = 0; s < kStages; ++s) {
      std::printf("%s %s %llu", s ? "," : "", std::string(stage_name(static_cast<Stage>(s))).c_str(),
                  static_cast<unsigned long long>(table.kills[resumed][s]));
    }
    std::printf("\n");
  }
}

// A stage with events, each equally likely, then an event of it.
std::uint64_t pick_kill(Rng& rng, const StageCounts& counts) {
  std::vector<Stage> stages;
  for (std::size_t s = 0; s < kStages; ++s) {
    if (counts.n[s] > 0) stages.push_back(static_cast<Stage>(s));
  }
  if (stages.empty()) return 0;
  const Stage stage = stages[rng.below(stages.size())];
  return counts.first(stage) + rng.below(counts.n[static_cast<std::size_t>(stage)]);
}

std::string counts_text(const StageCounts& c) {
  std::ostringstream s;
  for (std::size_t i = 0; i < kStages; ++i) {
    s << (i ? ", " : "") << stage_name(static_cast<Stage>(i)) << ' ' << c.n[i];
  }
  return s.str();
}

TEST_F(CrashUpdate, KilledAnywhereTheNextUpdateEndsWithExactlyTheNewBuild) {
  const std::uint64_t seed = chosen_seed();
  const std::uint64_t target = env_number("CORBELWICK_CRASH_KILLS").value_or(kDefaultKills);
  const std::optional<std::uint64_t> only_trial = env_number("CORBELWICK_CRASH_TRIAL");
  const Shard shard = chosen_shard();
  const char* report_dir = std::getenv("CORBELWICK_CRASH_REPORT_DIR");
  if (report_dir != nullptr && *report_dir != '\0') fs::remove(report_path(report_dir, shard));

  std::vector<std::uint64_t> mine;
  if (only_trial) {
    if (*only_trial % shard.count == shard.index) mine.push_back(*only_trial);
  } else {
    const std::uint64_t all = trials_for(seed, target);
    for (std::uint64_t trial = shard.index; trial < all; trial += shard.count) mine.push_back(trial);
  }
  std::printf("crash test: seed %llu, %llu kills (CORBELWICK_CRASH_SEED, CORBELWICK_CRASH_KILLS); "
              "shard %llu of %llu runs %zu trials\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(target),
              static_cast<unsigned long long>(shard.index), static_cast<unsigned long long>(shard.count),
              mine.size());
  if (mine.empty()) GTEST_SKIP() << "no trial falls to this shard";

  prepare();
  if (HasFatalFailure() || IsSkipped()) return;
  std::printf("crash test: an uninterrupted update has %llu events: %s\n",
              static_cast<unsigned long long>(first_run_.total()), counts_text(first_run_).c_str());

  KillTable table;
  std::uint64_t planned_total = 0;
  std::uint64_t seen_old = 0;
  std::uint64_t seen_new = 0;

  for (const std::uint64_t trial : mine) {
    Rng rng = trial_rng(seed, trial);
    const std::uint64_t planned = planned_kills(rng);
    planned_total += planned;

    const fs::path root = work_.path() / "install";
    copy_folder(template_root(), root);
    std::string chain;
    auto where = [&] {
      return "seed " + std::to_string(seed) + ", trial " + std::to_string(trial) + chain +
             " (rerun: CORBELWICK_CRASH_SEED=" + std::to_string(seed) + " CORBELWICK_CRASH_TRIAL=" +
             std::to_string(trial) + ")";
    };

    for (std::uint64_t attempt = 0;; ++attempt) {
      std::uint64_t kill_at = 0;
      if (attempt < planned) {
        StageCounts counts = first_run_;
        if (attempt > 0) {
          // The events of the resumed update, learnt on a copy: a run's events follow from
          // what is on disk when it starts.
          const fs::path probe = work_.path() / "probe";
          copy_folder(root, probe);
          const ChildOutcome whole = run_update_child(run(probe, 0));
          fs::remove_all(probe);
          ASSERT_EQ(whole.kind, ChildOutcome::Finished) << where() << ": unkilled resumed update: " << whole.error;
          counts = whole.counts;
        }
        kill_at = pick_kill(rng, counts);
      }

      const ChildOutcome o = run_update_child(run(root, kill_at));
      ASSERT_NE(o.kind, ChildOutcome::Failed)
          << where() << (kill_at ? ", next kill at event " + std::to_string(kill_at) : ", unkilled run") << ": "
          << o.error;
      if (o.kind == ChildOutcome::Finished) {
        ASSERT_EQ(kill_at, 0u) << where() << ": the run ended before event " << kill_at
                               << " although an identical run had that many events (" << counts_text(o.counts)
                               << ")";
        break;
      }
      ASSERT_EQ(o.event, kill_at) << where();
      chain += std::string(attempt == 0 ? ": killed" : ", then") + " at event " + std::to_string(o.event) + " (" +
               std::string(stage_name(o.stage)) + ")";
      table.kills[attempt > 0 ? 1 : 0][static_cast<std::size_t>(o.stage)] += 1;
      const auto seen = observe(root, where());
      if (HasFailure()) return;
      (seen == Seen::Old ? seen_old : seen_new) += 1;
    }

    expect_new_build_installed(root, where() + ", after the update that finished");
    if (HasFailure()) return;
    fs::remove_all(root);
  }

  std::printf("crash test: %zu trials\n", mine.size());
  print_summary(table, seen_old, seen_new);
  EXPECT_EQ(table.total(), planned_total);
  if (only_trial) return;
  if (shard.count == 1) {
    expect_every_stage_killed(table, target);
  } else if (report_dir != nullptr && *report_dir != '\0') {
    fs::create_directories(report_dir);
    std::ofstream out(report_path(report_dir, shard));
    for (const auto& row : table.kills) {
      for (std::uint64_t n : row) out << n << ' ';
    }
    out << seen_old << ' ' << seen_new << '\n';
    ASSERT_TRUE(out.good()) << "cannot write " << report_path(report_dir, shard);
  }
}

// The shards' kill tables together: as many kills as asked for, every stage hit.
TEST_F(CrashUpdate, EveryStageIsKilledAcrossTheShards) {
  const Shard shard = chosen_shard();
  const char* report_dir = std::getenv("CORBELWICK_CRASH_REPORT_DIR");
  if (shard.count == 1 || report_dir == nullptr || *report_dir == '\0') {
    GTEST_SKIP() << "one process runs every trial and checks its own table";
  }
  const std::uint64_t target = env_number("CORBELWICK_CRASH_KILLS").value_or(kDefaultKills);
  KillTable table;
  std::uint64_t seen_old = 0;
  std::uint64_t seen_new = 0;
  for (std::uint64_t i = 0; i < shard.count; ++i) {
    const fs::path path = report_path(report_dir, Shard{i, shard.count});
    std::ifstream in(path);
    ASSERT_TRUE(in.is_open()) << path << ": that shard did not finish";
    KillTable part;
    for (auto& row : part.kills) {
      for (auto& n : row) in >> n;
    }
    std::uint64_t old_builds = 0;
    std::uint64_t new_builds = 0;
    in >> old_builds >> new_builds;
    ASSERT_TRUE(in) << path << " is unreadable";
    for (std::size_t r = 0; r < 2; ++r) {
      for (std::size_t s = 0; s < kStages; ++s) table.kills[r][s] += part.kills[r][s];
    }
    seen_old += old_builds;
    seen_new += new_builds;
  }
  print_summary(table, seen_old, seen_new);
  EXPECT_EQ(seen_old + seen_new, table.total()) << "every kill was followed by exactly one of the two builds";
  EXPECT_GE(table.total(), target);
  expect_every_stage_killed(table, target);
}

}  // namespace
}  // namespace corbelwick::crash
