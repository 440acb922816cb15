// The whole update killed with SIGKILL at seeded moments across the download, the assembly and
// the commit, and again while the next update resumes (its recovery of the commit included).
// After every kill, finishing the journal alone must leave exactly the old build or exactly
// the new one; and after the last kill the next update must finish with exactly the new build.
//
// A kill moment is the N-th event (file operation or progress report) of the update child,
// drawn from a generator seeded by CORBELWICK_CRASH_SEED (default fixed; "random" picks one).
// CORBELWICK_CRASH_KILLS sets how many kills to reach (default 250, 100 in sanitizer
// builds); CORBELWICK_CRASH_TRIAL reruns a single trial of a seed, the one a failure names.
// The first kill of a trial is exact; a kill among the download threads may or may not let a
// rename already under way finish, so a later kill of the same trial can move by a few events
// in a rerun.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

using test::Rng;

std::optional<std::uint64_t> env_number(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  if (*end != '\0') throw std::invalid_argument(std::string(name) + " is not a number: " + v);
  return n;
}

std::uint64_t chosen_seed() {
  const char* v = std::getenv("CORBELWICK_CRASH_SEED");
  if (v != nullptr && std::string_view(v) == "random") {
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 32);
  }
  return env_number("CORBELWICK_CRASH_SEED").value_or(kDefaultSeed);
}

// A private folder on a memory file system where there is one: the update flushes every chunk
// it writes, and the test runs some hundreds of updates.
class WorkDir {
 public:
  WorkDir() {
    std::error_code ec;
    const char* env = std::getenv("TMPDIR");
    std::string base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                       : env != nullptr && *env != '\0'                                    ? env
                                                                                             : "/tmp";
    remove_abandoned(base);
    std::string tmpl = base + "/" + std::string(kPrefix) + std::to_string(::getpid()) + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  static constexpr std::string_view kPrefix = "corbelwick-crash-";

  // A run stopped by the test time limit cannot clean up after itself, and memory file
  // systems keep what is left: drop the folders of runs whose process is gone.
  static void remove_abandoned(const fs::path& base) {
    std::error_code ec;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with(kPrefix)) continue;
      const auto pid = std::strtol(name.c_str() + kPrefix.size(), nullptr, 10);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
      }
    }
  }

  fs::path path_;
};

void copy_folder(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);  // keeps permission bits
}

std::set<std::string> entries_of(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.insert(it->path().filename().string());
  }
  return out;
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
    ASSERT_TRUE(write_atomic(state_dir(root) / "manifest.json.gz", old_build_.manifest_gz).has_value());
    ASSERT_TRUE(write_atomic(state_dir(root) / "installed.json", serialize_installed(old_record_)).has_value());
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
      EXPECT_EQ(it->second.sha256, sha256_hex(f.content)) << f.path;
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
    auto bad = verify_install(root, [](const Progress&) {}, no);
    ASSERT_TRUE(bad) << where << ": " << bad.error().display();
    EXPECT_TRUE(bad->empty()) << where << ": verification lists " << removed_path_list(*bad);
    const Tree tree = scan_tree(root);
    EXPECT_TRUE(tree == new_tree_) << where << ": not exactly the new build:\n" << tree_difference(tree, new_tree_);
    EXPECT_EQ(entries_of(state_dir(root)), (std::set<std::string>{"installed.json", "manifest.json.gz"})) << where;
    auto installed = load_installed(root);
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
    auto recovered = recover_journal(copy);
    EXPECT_TRUE(recovered) << where << ": recover_journal: " << recovered.error().display();
    if (!recovered) return std::nullopt;
    EXPECT_FALSE(fs::exists(journal_path(copy))) << where;
    auto installed = load_installed(copy);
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

  WorkDir work_;
  std::unique_ptr<test::Nginx> nginx_;
  TrustedKeys trusted_;
  test::PublishedBuild old_build_;
  test::PublishedBuild new_build_;
  Installed old_record_;
  Tree old_tree_;
  Tree new_tree_;
  StageCounts first_run_;
};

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
  std::printf("crash test: seed %llu, %llu kills (CORBELWICK_CRASH_SEED, CORBELWICK_CRASH_KILLS)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(target));

  prepare();
  if (HasFatalFailure() || IsSkipped()) return;
  std::printf("crash test: an uninterrupted update has %llu events: %s\n",
              static_cast<unsigned long long>(first_run_.total()), counts_text(first_run_).c_str());

  // kills[resumed][stage]
  std::uint64_t kills[2][kStages] = {};
  std::uint64_t total_kills = 0;
  std::uint64_t seen_old = 0;
  std::uint64_t seen_new = 0;
  std::uint64_t trials = 0;

  for (std::uint64_t trial = only_trial.value_or(0); total_kills < target || only_trial; ++trial) {
    if (only_trial && trial != *only_trial) break;
    trials += 1;
    Rng rng{seed ^ ((trial + 1) * 0xd1b54a32d192ed03ULL)};
    const std::uint64_t draw = rng.below(10);
    const std::uint64_t planned = draw < 3 ? 1 : draw < 7 ? 2 : 3;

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
      total_kills += 1;
      kills[attempt > 0 ? 1 : 0][static_cast<std::size_t>(o.stage)] += 1;
      const auto seen = observe(root, where());
      if (HasFailure()) return;
      (seen == Seen::Old ? seen_old : seen_new) += 1;
    }

    expect_new_build_installed(root, where() + ", after the update that finished");
    if (HasFailure()) return;
    fs::remove_all(root);
  }

  std::printf("crash test: %llu kills in %llu trials; after recovery %llu old builds, %llu new builds\n",
              static_cast<unsigned long long>(total_kills), static_cast<unsigned long long>(trials),
              static_cast<unsigned long long>(seen_old), static_cast<unsigned long long>(seen_new));
  for (int resumed = 0; resumed < 2; ++resumed) {
    std::printf("crash test: %s update killed in", resumed ? "resumed" : "first");
    for (std::size_t s = 0; s < kStages; ++s) {
      std::printf("%s %s %llu", s ? "," : "", std::string(stage_name(static_cast<Stage>(s))).c_str(),
                  static_cast<unsigned long long>(kills[resumed][s]));
    }
    std::printf("\n");
  }
  if (!only_trial) {
    EXPECT_GE(total_kills, target);
    // Every stage of the first update and the resumed update's recovery were hit.
    for (Stage s : {Stage::Download, Stage::Assemble, Stage::Commit}) {
      EXPECT_GT(kills[0][static_cast<std::size_t>(s)], 0u) << stage_name(s);
    }
    if (target >= 60) {
      EXPECT_GT(kills[1][static_cast<std::size_t>(Stage::Recover)], 0u);
    }
  }
}

}  // namespace
}  // namespace corbelwick::crash
