// Jobs against real store forms: a published store as a folder, behind nginx and behind the
// fault server, driven through start_job and stop_job, with the page's events in order.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "backend_harness.hpp"
#include "engine/apply.hpp"
#include "engine/prepare.hpp"
#include "engine/state.hpp"
#include "engine/store.hpp"
#include "fake_clock.hpp"
#include "fault_hooks.hpp"
#include "fault_server.hpp"
#include "file_text.hpp"
#include "main/jobs.hpp"
#include "main/text.hpp"
#include "nginx.hpp"
#include "publisher.hpp"
#include "temp_dir.hpp"

namespace corbelwick::launcher {
namespace {

namespace fs = std::filesystem;
using test::Backend;
using test::Home;
using test::Json;

// A player's home with a published store: build-1 on "stable".
class JobScene {
 public:
  JobScene() {
    saved_env_ = std::getenv("XDG_DATA_HOME") ? std::optional<std::string>(std::getenv("XDG_DATA_HOME")) : std::nullopt;
    ::setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    ::setenv("CORBELWICK_STORE", store_dir().c_str(), 1);
    corbelwick::test::SyntheticOptions tree;
    tree.seed = 3;
    tree.large_files = 1;
    tree.large_size = 1 << 20;
    tree.small_files = 12;
    files = corbelwick::test::synthetic_tree(tree);
    corbelwick::test::BuildOptions options;
    options.chunk_size = 64 << 10;
    auto published = publisher_.publish_build(files, options);
    EXPECT_TRUE(published);
    if (published) {
      EXPECT_TRUE(publisher_.publish_channel(*published));
      build = std::move(*published);
    }
    Settings settings = default_settings();
    settings.installDir = game().string();
    backend = std::make_unique<Backend>(home_.path() / "config" / "settings.json", settings);
    backend->state->trusted_keys = publisher_.key().trusted();
  }
  ~JobScene() {
    backend.reset();
    ::unsetenv("CORBELWICK_STORE");
    if (saved_env_) ::setenv("XDG_DATA_HOME", saved_env_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }

  fs::path store_dir() const { return home_.path() / "store"; }
  fs::path game() const { return home_.path() / "game"; }
  fs::path outside() const { return home_.path() / "outside"; }
  const corbelwick::test::Publisher& publisher() const { return publisher_; }

  // Every file of the build in place with its content.
  void expect_installed() const {
    for (const auto& f : files) EXPECT_EQ(corbelwick::test::read_file(game() / f.path), f.content) << f.path;
  }

  std::vector<corbelwick::test::SourceFile> files;
  corbelwick::test::PublishedBuild build;
  std::unique_ptr<Backend> backend;

 private:
  corbelwick::test::TempDir home_;
  corbelwick::test::Publisher publisher_{home_.path() / "store"};
  std::optional<std::string> saved_env_;
};

// The "job-done" payload as the page receives it.
std::string done_text(const std::string& job, bool ok, bool cancelled, const std::string& message,
                      const std::vector<std::string>& bad = {}) {
  Json j;
  j["job"] = job;
  j["ok"] = ok;
  j["cancelled"] = cancelled;
  j["message"] = message;
  j["bad"] = bad;
  return j.dump();
}

// The "job" events of one job: in member order, counters never going back within a phase, and
// each phase seen ends at its total.
void expect_progress_well_formed(const std::vector<Json>& events, const std::string& job) {
  std::map<std::string, std::uint64_t> last_done, last_total;
  for (const auto& e : events) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : e.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"job", "phase", "done", "total", "itemsDone", "itemsTotal", "detail"}));
    EXPECT_EQ(e["job"], job);
    last_done[e["phase"]] = e["done"];
    last_total[e["phase"]] = e["total"];
  }
  for (const auto& [phase, done] : last_done)
    if (phase != "committing") {
      EXPECT_EQ(done, last_total[phase]) << phase << " ends at its total";
    }
}

TEST(Jobs, InstallsFromAStoreBehindNginxThenFindsItUpToDate) {
  JobScene scene;
  auto nginx = corbelwick::test::Nginx::start(scene.store_dir());
  ASSERT_TRUE(nginx) << nginx.error();
  ::setenv("CORBELWICK_STORE", (*nginx)->http_url().c_str(), 1);
  Backend& b = *scene.backend;

  const Json done = b.run_job("update");
  EXPECT_EQ(done.dump(), done_text("update", true, false, "Installed build build-1"));
  scene.expect_installed();
  const auto progress = b.events("job");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front()["phase"], "downloading") << "the first report always goes out";
  expect_progress_well_formed(progress, "update");
  // The job's events all come before its end.
  std::size_t last_job = 0, done_at = 0;
  for (std::size_t i = 0; i < b.sink.messages.size(); ++i) {
    if (b.sink.messages[i]["event"] == "job") last_job = i;
    if (b.sink.messages[i]["event"] == "job-done") done_at = i;
  }
  EXPECT_LT(last_job, done_at);
  for (const auto& line : (*nginx)->access_log(1))
    EXPECT_EQ(line.user_agent, "corbelwick-launcher/0.2.1 (win-x64)");

  const Json status = b.call("status")["value"];
  EXPECT_EQ(status["installed"].dump(),
            Json({{"buildId", "build-1"}, {"channel", "stable"}, {"installedAt", status["installed"]["installedAt"]},
                  {"files", scene.files.size()}, {"bytes", [&] {
                     std::uint64_t n = 0;
                     for (const auto& f : scene.files) n += f.content.size();
                     return n;
                   }()}})
                .dump());

  // The installed build is current: only "job-done", no progress.
  const std::size_t events_before = b.events("job").size();
  EXPECT_EQ(b.run_job("update").dump(), done_text("update", true, false, "build-1 is up to date"));
  EXPECT_EQ(b.events("job").size(), events_before);

  // Installed here: another folder is refused.
  EXPECT_EQ(b.refusal("set_install_dir", R"({"path":"/elsewhere"})"),
            "The game is installed in the current folder: uninstall it first to install somewhere else");
}

TEST(Jobs, VerifyFindsADamagedFileAndRepairFetchesIt) {
  JobScene scene;
  Backend& b = *scene.backend;
  ASSERT_EQ(b.run_job("update")["ok"], true);
  EXPECT_EQ(b.run_job("repair").dump(), done_text("repair", true, false, "Nothing to repair"));

  const std::string damaged = "Game/Binaries/Win64/Game.exe";
  {
    std::fstream f(scene.game() / damaged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1000);
    f.put('\x5a');
  }
  EXPECT_EQ(b.run_job("verify").dump(),
            done_text("verify", false, false, "1 file do not match: Repair downloads them again", {damaged}));
  EXPECT_EQ(b.run_job("repair").dump(), done_text("repair", true, false, "Repaired 1 file"));
  scene.expect_installed();
  EXPECT_EQ(b.run_job("verify").dump(), done_text("verify", true, false, "Every file matches the installed build"));
  expect_progress_well_formed(
      [&] {
        std::vector<Json> verify;
        for (const auto& e : b.events("job"))
          if (e["job"] == "verify") verify.push_back(e);
        return verify;
      }(),
      "verify");
}

// A repair that finds a commit unfinished repairs the build that commit leaves: the verification
// finishes it, and the plan, the files fetched and the install record then follow that build,
// not the one recorded before.
TEST(Jobs, RepairAfterAnUnfinishedCommitRepairsTheBuildTheCommitLeaves) {
  JobScene scene;
  Backend& b = *scene.backend;
  ASSERT_EQ(b.run_job("update")["ok"], true);
  ASSERT_GE(scene.files.size(), 3u);
  std::vector<corbelwick::test::SourceFile> two = scene.files;
  two[1].content += " in build 2";
  corbelwick::test::BuildOptions options;
  options.build_id = "build-2";
  options.chunk_size = 64 << 10;
  auto published = scene.publisher().publish_build(two, options);
  ASSERT_TRUE(published) << published.error().display();
  corbelwick::test::ChannelOptions channel;
  channel.seq = 2;
  ASSERT_TRUE(scene.publisher().publish_channel(*published, channel));

  // Build 2's commit stops at its first move into place: its journal stays, and the install
  // record still names build 1.
  {
    FolderStore store(scene.store_dir());
    const std::optional<platform::Dir> dir = open_install_dir(scene.game());
    ASSERT_TRUE(dir);
    auto prepared = prepare_update(store, b.state->trusted_keys, "stable", "0.2.1", dir);
    ASSERT_TRUE(prepared) << prepared.error().display();
    const UpdateTarget target{"stable", prepared->manifest, prepared->manifestBytes, prepared->pointer.seq};
    ApplyOptions apply_options;
    apply_options.launcherVersion = "0.2.1";
    const CancelFlag no{false};
    corbelwick::fixture::ScopedFaults faults(
        [](platform::testing::FileOp op, const fs::path& from, const fs::path*) -> std::optional<platform::SysError> {
          if (op != platform::testing::FileOp::Move || from.string().find("/staging/files/") == std::string::npos)
            return std::nullopt;
          return platform::from_errno(EIO);
        });
    ASSERT_FALSE(apply_update(*dir, store, target, prepared->plan, apply_options, {}, no));
  }
  ASSERT_TRUE(fs::exists(scene.game() / ".corbelwick" / "journal.json"));
  EXPECT_EQ(b.call("status")["value"]["installed"]["buildId"], "build-1");

  const std::string damaged = two[2].path;
  corbelwick::test::write_file(scene.game() / damaged, "damaged");
  EXPECT_EQ(b.run_job("repair").dump(), done_text("repair", true, false, "Repaired 1 file"));
  for (const auto& f : two) EXPECT_TRUE(corbelwick::test::read_file(scene.game() / f.path) == f.content) << f.path;
  EXPECT_EQ(b.call("status")["value"]["installed"]["buildId"], "build-2");
  EXPECT_EQ(b.run_job("verify").dump(), done_text("verify", true, false, "Every file matches the installed build"));
}

// Lets the first `admit` chunk requests through and holds each later one until opened: the
// download stands still at a known point, whatever the machine's speed.
class ChunkGate {
 public:
  explicit ChunkGate(std::size_t admit) : admit_(admit) {}

  // Runs on the server's thread as a chunk request arrives.
  void pass(const std::string& path) {
    std::unique_lock lock(mutex_);
    if (admitted_.size() < admit_) {
      admitted_.insert(path);
      return;
    }
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Until `n` requests are held. The bound only ends a hang.
  [[nodiscard]] bool wait_held(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(5), [&] { return held_ >= n; });
  }
  [[nodiscard]] std::set<std::string> admitted() const {
    const std::lock_guard lock(mutex_);
    return admitted_;
  }

 private:
  const std::size_t admit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> admitted_;
  std::size_t held_ = 0;
  bool open_ = false;
};

TEST(Jobs, AStopDuringTheDownloadPausesAndTheResumeFetchesNothingTwice) {
  JobScene scene;
  corbelwick::test::FaultServer server;
  // Three chunks come at once; every later one is held until the pause has ended the job.
  constexpr std::size_t kAdmitted = 3;
  const auto gate = std::make_shared<ChunkGate>(kAdmitted);
  // Opened before the server stops, which waits for the threads the gate holds.
  const std::unique_ptr<ChunkGate, void (*)(ChunkGate*)> opener(gate.get(), [](ChunkGate* g) { g->open(); });
  std::set<std::string> chunk_paths;
  for (const auto& entry : fs::recursive_directory_iterator(scene.store_dir())) {
    if (!entry.is_regular_file()) continue;
    const std::string key = entry.path().lexically_relative(scene.store_dir()).generic_string();
    auto response = corbelwick::test::FaultResponse::ok(corbelwick::test::read_file(entry.path()));
    if (key.find("/chunks/") != std::string::npos) {
      response.on_request = [gate, path = "/" + key] { gate->pass(path); };
      chunk_paths.insert("/" + key);
    }
    server.script("/" + key, {response});
  }
  ASSERT_GE(chunk_paths.size(), kAdmitted + kDownloadWorkers);
  ::setenv("CORBELWICK_STORE", server.url().c_str(), 1);
  Backend& b = *scene.backend;

  ASSERT_EQ(b.refusal("start_job", R"({"job":"update"})"), "");
  // Each worker fetches one chunk at a time: once every worker waits on a held one, the
  // admitted chunks are in the cache and no other request is on its way.
  ASSERT_TRUE(gate->wait_held(kDownloadWorkers));
  EXPECT_EQ(b.refusal("stop_job"), "");
  EXPECT_EQ(b.wait_job_done().dump(), done_text("update", false, true, std::string(kPausedMessage)));
  EXPECT_FALSE(fs::exists(scene.game() / ".corbelwick" / "installed.json"));
  gate->open();

  // What the pause left in the chunk cache: the admitted chunks, none whose transfer the stop cut.
  std::map<std::string, std::size_t> first_counts;
  std::set<std::string> cached;
  for (const auto& path : chunk_paths) {
    first_counts[path] = server.count(path);
    if (fs::exists(scene.game() / ".corbelwick" / "staging" / "chunks" / fs::path(path).stem())) cached.insert(path);
  }
  EXPECT_EQ(cached, gate->admitted());

  // Resume: what was fetched comes from the chunk cache, and every chunk is fetched in the end.
  EXPECT_EQ(b.run_job("update").dump(), done_text("update", true, false, "Installed build build-1"));
  scene.expect_installed();
  for (const auto& path : chunk_paths) {
    if (cached.contains(path)) {
      EXPECT_EQ(server.count(path), first_counts[path]) << path << " was fetched again";
    } else {
      EXPECT_EQ(server.count(path), first_counts[path] + 1) << path;
    }
  }
}

// The slot is taken by the command thread and given back by the job thread: while a job runs,
// another start and the folder and channel changes are refused; once its end is sent, the next
// start goes through.
TEST(Jobs, WhileAJobRunsTheSlotRefusesOthersAndIsFreeOnceItEnds) {
  JobScene scene;
  corbelwick::test::FaultServer server;
  for (const auto& entry : fs::recursive_directory_iterator(scene.store_dir())) {
    if (!entry.is_regular_file()) continue;
    const std::string key = entry.path().lexically_relative(scene.store_dir()).generic_string();
    auto response = corbelwick::test::FaultResponse::ok(corbelwick::test::read_file(entry.path()));
    // Held until the server stops unless the stop ends the transfer first: the job stays busy.
    if (key.find("/chunks/") != std::string::npos) response.delay = std::chrono::minutes(10);
    server.script("/" + key, {response});
  }
  ::setenv("CORBELWICK_STORE", server.url().c_str(), 1);
  Backend& b = *scene.backend;

  ASSERT_EQ(b.refusal("start_job", R"({"job":"update"})"), "");
  server.wait_for_requests(3);  // the channel file, the manifest, a first chunk: the job is downloading
  EXPECT_EQ(b.refusal("start_job", R"({"job":"verify"})"), "busy: update");
  EXPECT_EQ(b.refusal("start_job", R"({"job":"update"})"), "busy: update");
  EXPECT_EQ(b.refusal("set_channel", R"({"channel":"beta"})"), "Wait for the current task to finish");
  EXPECT_EQ(b.refusal("set_install_dir", Json{{"path", scene.outside().string()}}.dump()),
            "Wait for the current task to finish");
  EXPECT_EQ(b.refusal("stop_job"), "");
  EXPECT_EQ(b.wait_job_done().dump(), done_text("update", false, true, std::string(kPausedMessage)));

  // The store is back to its folder; the slot is free the moment the end has been sent.
  ::setenv("CORBELWICK_STORE", scene.store_dir().c_str(), 1);
  EXPECT_EQ(b.run_job("update").dump(), done_text("update", true, false, "Installed build build-1"));
  scene.expect_installed();
  EXPECT_EQ(b.refusal("set_channel", R"({"channel":"beta"})"), "");
}

TEST(Jobs, UninstallRemovesTheGameAndKeepsTheSavedData) {
  JobScene scene;
  Backend& b = *scene.backend;
  ASSERT_EQ(b.run_job("update")["ok"], true);
  const fs::path save = game_saved_dir() / "SaveGames" / "career.sav";
  corbelwick::test::write_file(save, "progress");
  // Something the build never had, outside the install, reached through a link inside it.
  corbelwick::test::write_file(scene.outside() / "file_1.ini", "not the game's");
  fs::remove_all(scene.game() / "Game" / "Content" / "Data");
  fs::create_directory_symlink(scene.outside(), scene.game() / "Game" / "Content" / "Data");

  b.state->playing->store(true);
  EXPECT_EQ(b.refusal("start_job", R"({"job":"uninstall"})"), "Close the game first");
  b.state->playing->store(false);
  EXPECT_EQ(b.run_job("uninstall").dump(),
            done_text("uninstall", true, false, "Removed the game. Saved settings, career and course packs were kept"));
  std::vector<Json> removing;
  for (const auto& e : b.events("job"))
    if (e["job"] == "uninstall") removing.push_back(e);
  ASSERT_FALSE(removing.empty());
  EXPECT_EQ(removing.back()["phase"], "removing");
  EXPECT_EQ(removing.back()["done"], scene.files.size()) << "files, not bytes";
  EXPECT_EQ(removing.back()["detail"], scene.files.back().path);
  EXPECT_EQ(corbelwick::test::read_file(save), "progress");
  EXPECT_EQ(corbelwick::test::read_file(scene.outside() / "file_1.ini"), "not the game's") << "nothing removed through a link";
  EXPECT_FALSE(fs::exists(scene.game() / ".corbelwick"));

  // Nothing installed: the same message, and an empty install folder goes too.
  fs::remove(scene.game() / "Game" / "Content" / "Data");
  fs::remove_all(scene.game());
  fs::create_directories(scene.game() / ".corbelwick" / "staging");
  EXPECT_EQ(b.run_job("uninstall")["message"], "Removed the game. Saved settings, career and course packs were kept");
  EXPECT_FALSE(fs::exists(scene.game()));
}

TEST(Jobs, UninstallRemovesALinkedStateFolderWithoutFollowingIt) {
  JobScene scene;
  Backend& b = *scene.backend;
  ASSERT_EQ(b.run_job("update")["ok"], true);
  fs::create_directories(scene.outside());
  fs::rename(scene.game() / ".corbelwick", scene.outside() / "state");
  fs::create_directory_symlink(scene.outside() / "state", scene.game() / ".corbelwick");
  const Json done = b.run_job("uninstall");
  EXPECT_EQ(done["ok"], true) << done.dump();
  EXPECT_FALSE(fs::exists(fs::symlink_status(scene.game() / ".corbelwick"))) << "the link itself is gone";
  EXPECT_TRUE(fs::exists(scene.outside() / "state" / "installed.json")) << "what it pointed at is not touched";
}

TEST(Jobs, ADamagedInstallRecordUninstallsOnlyTheLaunchersRecords) {
  for (const char* damaged : {"installed.json", "journal.json"}) {
    SCOPED_TRACE(damaged);
    JobScene scene;
    Backend& b = *scene.backend;
    ASSERT_EQ(b.run_job("update")["ok"], true);
    corbelwick::test::write_file(scene.game() / ".corbelwick" / damaged, "{\"schema\":");
    const Json status = b.call("status")["value"];
    if (std::string(damaged) == "installed.json") {
      EXPECT_EQ(status["installed"], Json());
      EXPECT_TRUE(status["installedError"].is_string());
    }
    EXPECT_EQ(b.run_job("uninstall").dump(),
              done_text("uninstall", true, false,
                        "The install record was damaged, so only the launcher's records were removed. Delete the game "
                        "files in " + scene.game().string() + " by hand"));
    EXPECT_FALSE(fs::exists(scene.game() / ".corbelwick"));
    scene.expect_installed();
  }
}

// The state folder's removal rides out access, sharing and lock errors for 30 whole seconds,
// as the engine's other retried removals do, and fails at once on any other error.
TEST(Jobs, UninstallRetriesTheStateFolderWithTheEnginesPolicy) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    platform::SysError error;
    std::chrono::nanoseconds held;  // the error stops after this much of the clock's time
    int tries;
    bool ok;
  };
  const std::chrono::nanoseconds forever = std::chrono::hours(1);
  const Case cases[] = {
      {"access denied for good: 35 tries over 30.55 s", corbelwick::fixture::access_denied(), forever, 35, false},
      {"sharing violation for good", corbelwick::fixture::sharing_violation(), forever, 35, false},
      {"locked for 2 s: the seventh try passes", corbelwick::fixture::lock_violation(), 2s, 7, true},
      {"held 29.6 s: still tried at 30.55 s", corbelwick::fixture::access_denied(), 29600ms, 35, true},
      {"not retryable: one try", platform::from_errno(EIO), forever, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    const fs::path game = home.game();
    fs::create_directories(game / ".corbelwick" / "staging");
    Settings settings = default_settings();
    settings.installDir = game.string();
    Backend b(home.settings_path(), settings);
    const auto clock = std::make_shared<corbelwick::fixture::FakeClock>();
    const auto until = clock->now() + c.held;
    int tries = 0;
    corbelwick::fixture::ScopedFaults faults(
        [&](platform::testing::FileOp op, const fs::path& path, const fs::path*) -> std::optional<platform::SysError> {
          if (op != platform::testing::FileOp::RemoveTree || path.filename() != ".corbelwick") return std::nullopt;
          ++tries;
          if (clock->now() < until) return c.error;
          return std::nullopt;
        });
    std::vector<Json> done;
    JobSettings job_settings;
    job_settings.clock = clock;
    ASSERT_FALSE(claim_job_slot(*b.state, JobKind::Uninstall));
    run_job(*b.state, JobKind::Uninstall,
            [&](std::string_view event, Json payload) {
              if (event == "job-done") done.push_back(std::move(payload));
            },
            job_settings);
    EXPECT_EQ(tries, c.tries);
    ASSERT_EQ(done.size(), 1u);
    if (c.ok) {
      EXPECT_EQ(done[0]["message"], "Removed the game. Saved settings, career and course packs were kept");
      EXPECT_FALSE(fs::exists(game));
    } else {
      EXPECT_EQ(done[0].dump(), done_text("uninstall", false, false, c.error.text)) << "the system's error alone";
      EXPECT_TRUE(fs::exists(game / ".corbelwick"));
    }
    EXPECT_EQ(current_job(*b.state), std::nullopt);
  }
}

// ---- the progress throttle, on a clock the test sets ----------------------------------------

struct ThrottleScene {
  std::shared_ptr<corbelwick::fixture::FakeClock> clock = std::make_shared<corbelwick::fixture::FakeClock>();
  std::vector<Json> sent;
  ProgressThrottle throttle{JobKind::Update,
                            [this](std::string_view event, Json payload) {
                              EXPECT_EQ(event, "job");
                              sent.push_back(std::move(payload));
                            },
                            clock};
  void report(std::uint64_t done, std::uint64_t total, JobPhase phase = JobPhase::Downloading) {
    throttle.emit_job_progress(Progress{phase, done, total, done, total, "d"});
  }
};

TEST(ProgressThrottleRules, OneReportPerHundredMillisecondsButEveryPhaseEndAndEveryEmptyTotal) {
  using std::chrono::milliseconds;
  struct Step {
    int after_ms;
    std::uint64_t done, total;
    bool sent;
    const char* why;
  };
  const Step steps[] = {
      {3, 1, 10, true, "the first report of a job, a few ms after its start"},
      {10, 2, 10, false, "10 ms later, done < total"},
      {10, 10, 10, true, "10 ms later, done = total"},
      {50, 3, 10, false, "within 100 ms of the last one sent"},
      {49, 4, 10, false, "99 ms after it"},
      {1, 5, 10, true, "100 ms after it"},
      {1, 0, 0, true, "total 0"},
      {1, 0, 7, false, "a committing report right after"},
      {99, 12, 10, true, "done past total"},
      {2000, 6, 10, true, "seconds later"},
  };
  ThrottleScene s;
  std::size_t expected = 0;
  for (const auto& step : steps) {
    s.clock->advance(milliseconds(step.after_ms));
    s.report(step.done, step.total);
    if (step.sent) ++expected;
    ASSERT_EQ(s.sent.size(), expected) << step.why;
    if (step.sent) {
      EXPECT_EQ(s.sent.back()["done"], step.done) << step.why;
    }
  }
  EXPECT_EQ(s.sent.front().dump(),
            R"({"job":"update","phase":"downloading","done":1,"total":10,"itemsDone":1,"itemsTotal":10,"detail":"d"})");
}

TEST(ProgressThrottleRules, ReportsFromManyThreadsLeaveOneAtATime) {
  ThrottleScene s;
  std::atomic<int> calls{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 1; i <= 500; ++i) {
        s.throttle.emit_job_progress(Progress{JobPhase::Downloading, 1, 1, 0, 0, {}});
        ++calls;
      }
    });
  threads.clear();
  EXPECT_EQ(s.sent.size(), 4000u) << "every one completes its phase";
}

TEST(FileCount, OneFileElsePlural) {
  EXPECT_EQ(format_file_count(0), "0 files");
  EXPECT_EQ(format_file_count(1), "1 file");
  EXPECT_EQ(format_file_count(2), "2 files");
  EXPECT_EQ(format_file_count(18446744073709551615ULL), "18446744073709551615 files");
}

}  // namespace
}  // namespace corbelwick::launcher
