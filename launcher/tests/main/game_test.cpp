// Starting the game and watching it, with a fake game of our own installed in a real install
// folder: the arguments, working folder and descriptors it gets, the pending choice used once,
// the refusals, and the watcher that outlasts a game whose first process hands over to a second
// one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "engine/state.hpp"
#include "engine/system.hpp"
#include "fake_clock.hpp"
#include "fault_server.hpp"
#include "file_text.hpp"
#include "main/app_state.hpp"
#include "main/game.hpp"
#include "main/settings.hpp"
#include "open_descriptors.hpp"
#include "paths/paths.hpp"
#include "platform/http_client.hpp"
#include "publisher.hpp"
#include "temp_dir.hpp"

namespace corbelwick::launcher {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

// What the watcher told the page and how it slept, kept alive by the watcher thread itself.
struct Observed {
  Observed() {
    // Each poll's wait wakes the test, and lasts a moment for real: a game that still runs is
    // polled again soon, not at once.
    clock.during_sleep([this](std::chrono::nanoseconds) {
      {
        std::lock_guard lock(mutex);
        changed.notify_all();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
  }
  // The watcher's clock, as a handle that keeps all of this alive while the watcher holds it.
  static std::shared_ptr<platform::Clock> clock_of(const std::shared_ptr<Observed>& observed) {
    return {observed, &observed->clock};
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, ordered_json>> events;
  corbelwick::fixture::FakeClock clock;

  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return pred(); });
  }
  bool ended() {
    return !events.empty() && events.back().second == ordered_json{{"playing", false}};
  }
};

class GameLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path() / "Game Folder";
    record = tmp.path() / "record.jsonl";
    ::setenv("FAKE_GAME_RECORD", record.c_str(), 1);
    ::unsetenv("FAKE_GAME_HOLD");
    state.settings_path = tmp.path() / "config" / "settings.json";
    fs::create_directories(state.settings_path.parent_path());
    state.launcher_version = "0.2.1";
    state.settings = default_settings();
    state.settings.installDir = root.string();
  }

  void TearDown() override {
    // A watcher started by the test has ended before the test's folders go.
    if (started) {
      EXPECT_TRUE(observed->wait_for([&] { return observed->ended(); }));
    }
    ::unsetenv("FAKE_GAME_RECORD");
    ::unsetenv("FAKE_GAME_HOLD");
  }

  // Installs a build whose launch target is `launch`, with the fake game at `launch.path`.
  void install(const Launch& launch, bool copy_game = true) {
    corbelwick::test::Publisher publisher(tmp.path() / "store");
    corbelwick::test::BuildOptions options;
    options.launch = launch;
    auto build = publisher.publish_build({{"Game/Binaries/corbelwick-game", "game bytes", true}}, options);
    ASSERT_TRUE(build.has_value()) << build.error().display();
    fs::create_directories(state_dir(root));
    std::ofstream(state_dir(root) / "manifest.json.gz", std::ios::binary) << build->manifest_gz;
    const Installed installed{std::string(kInstalledSchema), "stable", "win-x64", build->build_id, 1,
                              build->manifest_sha256, "2024-05-01T12:00:00Z", "0.2.1"};
    std::ofstream(state_dir(root) / "installed.json", std::ios::binary) << serialize_installed(installed);
    if (copy_game) {
      const fs::path exe = root / launch.path;
      fs::create_directories(exe.parent_path());
      fs::copy_file(FAKE_GAME, exe, fs::copy_options::overwrite_existing);
    }
  }

  std::expected<void, std::string> launch() {
    auto obs = observed;
    EventSender send = [obs](std::string_view event, ordered_json payload) {
      std::lock_guard lock(obs->mutex);
      obs->events.emplace_back(std::string(event), std::move(payload));
      obs->changed.notify_all();
    };
    GameWatchHooks hooks{Observed::clock_of(obs), [](const fs::path& r) { return game_is_running(r); }};
    auto result = launch_game(state, send, hooks);
    std::lock_guard lock(observed->mutex);
    started = !observed->events.empty();
    return result;
  }

  // The arguments and working folder of each start of the fake game, once it has recorded them.
  std::vector<nlohmann::json> starts(std::size_t expected) {
    std::vector<nlohmann::json> out;
    for (int i = 0; i < 6000; ++i) {  // the game writes its line as soon as it runs
      out.clear();
      std::istringstream lines(corbelwick::test::read_file(record));
      for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
      if (out.size() >= expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

  nlohmann::json settings_file() { return nlohmann::json::parse(corbelwick::test::read_file(state.settings_path)); }

  corbelwick::test::TempDir tmp;
  fs::path root, record;
  AppState state;
  std::shared_ptr<Observed> observed = std::make_shared<Observed>();
  bool started = false;
  const Launch exe_launch{"exe", "Game/Binaries/corbelwick-game"};
};

TEST_F(GameLaunchTest, WithoutAPendingChoiceTheGameGetsNoArgumentsAndTheInstallFolder) {
  install(exe_launch);
  ASSERT_EQ(launch(), (std::expected<void, std::string>()));
  const auto runs = starts(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args"], nlohmann::json::array());
  EXPECT_EQ(runs[0]["cwd"], root.string());
  ASSERT_TRUE(observed->wait_for([&] { return observed->ended(); }));
  std::lock_guard lock(observed->mutex);
  ASSERT_EQ(observed->events.size(), 2u);
  EXPECT_EQ(observed->events[0].first, "game");
  EXPECT_EQ(observed->events[0].second.dump(), R"({"playing":true})");
  EXPECT_EQ(observed->events[1].second.dump(), R"({"playing":false})");
  EXPECT_FALSE(state.playing->load());
  EXPECT_FALSE(fs::exists(state.settings_path)) << "nothing to clear, nothing written";
}

TEST_F(GameLaunchTest, APendingChoiceIsPassedInOrderToExactlyOneStart) {
  install(exe_launch);
  Settings with_choice = settings_snapshot(state);
  with_choice.display = Choice{"DP-1 \"Dell\"", 1, DisplayMode::Fullscreen, {2560, 1440}};
  ASSERT_TRUE(save_settings(state, with_choice).has_value());
  ASSERT_TRUE(settings_file().contains("display"));

  ASSERT_EQ(launch(), (std::expected<void, std::string>()));
  auto runs = starts(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args"], nlohmann::json({"-CorbelwickScreen=DP-1 \"Dell\"", "-CorbelwickScreenIndex=1",
                                             "-CorbelwickWindow=fullscreen", "-CorbelwickResolution=2560x1440"}));
  EXPECT_EQ(runs[0]["cwd"], root.string());
  EXPECT_FALSE(settings_file().contains("display"));
  EXPECT_FALSE(settings_snapshot(state).display.has_value());
  EXPECT_EQ(settings_file()["installDir"], root.string()) << "the rest of the settings stays";

  // The next start has no choice left to pass.
  ASSERT_TRUE(observed->wait_for([&] { return observed->ended(); }));
  observed = std::make_shared<Observed>();
  ASSERT_EQ(launch(), (std::expected<void, std::string>()));
  runs = starts(2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1]["args"], nlohmann::json::array());
}

// This process's sockets that a program it starts would get unless it closes them.
std::vector<int> inheritable_sockets() {
  std::vector<int> sockets;
  for (const int fd : corbelwick::test::open_descriptors()) {
    std::error_code ec;
    const auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (!ec && target.string().starts_with("socket:") && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0)
      sockets.push_back(fd);
  }
  return sockets;
}

// The HTTP client's kept-alive connection and wake-up sockets are not close-on-exec: a game
// started while a check holds its connection would hold that connection too.
TEST_F(GameLaunchTest, TheGameGetsTheStandardDescriptorsAndNoneOfTheLaunchersConnections) {
  install(exe_launch);
  corbelwick::test::FaultServer server;
  server.script("/channel", {corbelwick::test::FaultResponse::ok("stable")});
  auto client = platform::HttpClient::open({});
  ASSERT_TRUE(client.has_value()) << client.error();
  ASSERT_EQ((*client)->get(server.url() + "/channel", {}).status, 200);
  ASSERT_FALSE(inheritable_sockets().empty()) << "the fixture: sockets of ours open across an exec";

  ASSERT_EQ(launch(), (std::expected<void, std::string>()));
  const auto runs = starts(1);
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_TRUE(runs[0]["fds"].is_array());
  EXPECT_FALSE(runs[0]["fds"].empty());
  for (const int fd : runs[0]["fds"])
    EXPECT_LE(fd, 2) << "descriptor " << fd << " of the launcher's went to the game";
}

TEST(GameProcess, DisplayArgumentsAndTheTwoFormsOfTheProcess) {
  const Choice choice{"\\\\.\\DISPLAY2", -1, DisplayMode::Windowed, {1280, 720}};
  const std::vector<std::string> args = {"-CorbelwickScreen=\\\\.\\DISPLAY2", "-CorbelwickScreenIndex=-1",
                                         "-CorbelwickWindow=windowed", "-CorbelwickResolution=1280x720"};
  EXPECT_EQ(display_arguments(choice), args);
  EXPECT_EQ(display_arguments({"x", 0, DisplayMode::Borderless, {0, 0}})[2], "-CorbelwickWindow=borderless");
  EXPECT_EQ(display_arguments({"x", -2147483647 - 1, DisplayMode::Fullscreen, {4294967295u, 1}})[1],
            "-CorbelwickScreenIndex=-2147483648");

  const fs::path root = "/games/corbelwick", exe = "/games/corbelwick/Game.app";
  struct Case {
    std::string kind;
    bool with_choice;
    fs::path program;
    std::vector<std::string> args;
    std::optional<fs::path> folder;
  };
  std::vector<std::string> mac_with = {"-n", "-W", "-a", exe.string(), "--args"};
  mac_with.insert(mac_with.end(), args.begin(), args.end());
  const std::vector<Case> cases = {
      {"exe", false, exe, {}, root},
      {"exe", true, exe, args, root},
      {"mac-app", false, "open", {"-n", "-W", "-a", exe.string()}, std::nullopt},
      {"mac-app", true, "open", mac_with, std::nullopt},
      {"Mac-App", false, exe, {}, root},  // only the exact kind takes the other form
  };
  for (const auto& c : cases) {
    const auto request = game_process({c.kind, "Game.app"}, exe, root,
                                      c.with_choice ? std::optional<Choice>(choice) : std::nullopt);
    EXPECT_EQ(request.program, c.program) << c.kind;
    EXPECT_EQ(request.args, c.args) << c.kind;
    EXPECT_EQ(request.working_folder, c.folder) << c.kind;
  }
}

TEST_F(GameLaunchTest, AMissingExecutableKeepsTheChoicePendingAndSendsNothing) {
  install(exe_launch, /*copy_game=*/false);
  Settings with_choice = settings_snapshot(state);
  with_choice.display = Choice{"DP-1", 0, DisplayMode::Borderless, {1920, 1080}};
  ASSERT_TRUE(save_settings(state, with_choice).has_value());
  EXPECT_EQ(launch().error(), "could not start " + (root / exe_launch.path).string() +
                                  ": No such file or directory (os error 2)");
  EXPECT_FALSE(state.playing->load());
  EXPECT_TRUE(observed->events.empty());
  EXPECT_TRUE(settings_file().contains("display"));
  EXPECT_EQ(settings_snapshot(state).display, with_choice.display);
}

TEST_F(GameLaunchTest, ALaunchTargetOutsideThePathRulesGivesTheSafeJoinError) {
  for (const std::string path : {"../outside/game", "/etc/passwd", "Game\\..\\..\\x"}) {
    install({"exe", path}, /*copy_game=*/false);
    const auto expected = safe_join(root, path);
    ASSERT_FALSE(expected.has_value()) << path;
    EXPECT_EQ(launch().error(), expected.error().display()) << path;
  }
  EXPECT_TRUE(observed->events.empty());
}

TEST_F(GameLaunchTest, RefusalsComeInOrder) {
  // Nothing installed, the game playing and a job running: the job is named first.
  ASSERT_FALSE(claim_job_slot(state, JobKind::Verify).has_value());
  state.playing->store(true);
  EXPECT_EQ(launch().error(), "Wait for the current task to finish");
  clear_job_slot(state);
  EXPECT_EQ(launch().error(), "corbelwick is already running");
  state.playing->store(false);
  EXPECT_EQ(launch().error(), "The game is not installed");
  fs::create_directories(state_dir(root));
  std::ofstream(state_dir(root) / "installed.json") << "{";
  const auto damaged = load_installed(open_install_dir(root));
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(launch().error(), damaged.error().display()) << "the install record's own error";
  EXPECT_TRUE(observed->events.empty());
}

TEST_F(GameLaunchTest, AGameThatHandsOverToASecondProcessKeepsPlayingUntilThatOneEnds) {
  install(exe_launch);
  const fs::path release = tmp.path() / "release";
  ::setenv("FAKE_GAME_HOLD", release.c_str(), 1);
  ASSERT_EQ(launch(), (std::expected<void, std::string>()));
  // The first process is gone once the watcher starts polling; the second still runs.
  ASSERT_TRUE(observed->wait_for([&] { return !observed->clock.sleeps().empty(); }));
  EXPECT_TRUE(state.playing->load());
  {
    std::lock_guard lock(observed->mutex);
    EXPECT_EQ(observed->events.size(), 1u) << "no end while the second process runs";
  }
  std::ofstream(release) << "";
  ASSERT_TRUE(observed->wait_for([&] { return observed->ended(); }));
  EXPECT_FALSE(state.playing->load());
  std::lock_guard lock(observed->mutex);
  for (const auto wait : observed->clock.sleeps()) EXPECT_EQ(wait, std::chrono::milliseconds(2000));
}

TEST(GameWatch, AGameFoundAtStartUpIsPolledAtOnceAndEveryTwoSeconds) {
  // Without a process the first test is made at once; the flag is set before the first event.
  auto playing = std::make_shared<std::atomic<bool>>(false);
  auto log = std::make_shared<Observed>();
  auto polls = std::make_shared<std::atomic<int>>(0);
  EventSender send = [log, playing](std::string_view event, ordered_json payload) {
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(payload["playing"].get<bool>(), playing->load()) << "the flag changes before the event";
    log->events.emplace_back(std::string(event), std::move(payload));
    log->changed.notify_all();
  };
  GameWatchHooks hooks{Observed::clock_of(log), [polls](const fs::path& root) {
                         EXPECT_EQ(root, fs::path("/games/x"));
                         return ++*polls <= 3;
                       }};
  start_game_watch(send, playing, "/games/x", std::nullopt, hooks);
  ASSERT_TRUE(log->wait_for([&] { return log->ended(); }));
  EXPECT_FALSE(playing->load());
  std::lock_guard lock(log->mutex);
  EXPECT_EQ(log->clock.sleeps(), std::vector<std::chrono::nanoseconds>(3, std::chrono::milliseconds(2000)));
  EXPECT_EQ(*polls, 4);
}

}  // namespace
}  // namespace corbelwick::launcher
