// The setup step: settings and keys into the registered state, nothing written, and the watcher
// started only when the game already runs from the install folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "backend_harness.hpp"
#include "file_text.hpp"
#include "main/startup.hpp"
#include "temp_dir.hpp"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the child gets
// the test's own environment.
extern char** environ;

namespace corbelwick::launcher {
namespace {

namespace fs = std::filesystem;

// Points the config home at a fresh folder and runs setup_app with its keys and watcher replaced,
// so a test touches neither the user's settings nor a real watcher.
struct SetupScene {
  corbelwick::test::TempDir home;
  // Member initialisers run before the constructor's body, so this holds the value from before the
  // variable is changed there.
  std::optional<std::string> saved_config =
      std::getenv("XDG_CONFIG_HOME") ? std::optional<std::string>(std::getenv("XDG_CONFIG_HOME")) : std::nullopt;
  std::shared_ptr<shell::detail::AppInner> inner;
  std::vector<fs::path> watched;

  SetupScene() {
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    shell::AppContext ctx;
    // Two of these come back in the checks: the version as launcher_version, and the last one as
    // the folder name in settings_file().
    ctx.identity = {"corbelwick Launcher", "0.2.1", "corbelwick-launcher", "com.corbelwick.launcher"};
    inner = std::make_shared<shell::detail::AppInner>(std::move(ctx), shell::Builder{});
  }
  ~SetupScene() {
    if (saved_config) ::setenv("XDG_CONFIG_HOME", saved_config->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
  }
  fs::path settings_file() const { return home.path() / "config" / "com.corbelwick.launcher" / "settings.json"; }
  // The key list is empty and the watcher callback just records the folder it was given, so
  // `watched` shows whether and for which folder a watch was asked.
  std::expected<void, std::string> setup() {
    SetupOptions options;
    options.trusted_keys = [] { return TrustedKeys{}; };
    options.start_game_watch = [this](const shell::App&, fs::path root) { watched.push_back(std::move(root)); };
    shell::App app(inner);
    return setup_app(app, options);
  }
  // Each call wraps the same inner object in a new App handle, so it sees the state that setup()
  // registered; the result is null if none was.
  std::shared_ptr<AppState> state() const { return shell::App(inner).state<AppState>(); }
};

TEST(Setup, LoadsTheSettingsWritesNothingAndStartsNoWatcherWithoutAGame) {
  SetupScene s;
  fs::create_directories(s.settings_file().parent_path());
  // The closing brace is missing. The values differ from the defaults, so a reader that used the
  // readable part would be noticed.
  const std::string damaged = "{\"installDir\":\"/g\",\"channel\":\"beta\"";
  // The unnamed stream is closed at the end of the statement, so the text is on disk before setup
  // reads it.
  std::ofstream(s.settings_file()) << damaged;
  ASSERT_TRUE(s.setup());
  const auto state = s.state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->settings_path, s.settings_file());
  EXPECT_EQ(state->settings, default_settings()) << "a damaged file gives the defaults";
  EXPECT_EQ(state->launcher_version, "0.2.1");
  EXPECT_TRUE(state->trusted_keys.empty());
  EXPECT_FALSE(state->playing->load());
  EXPECT_FALSE(state->current_job);
  EXPECT_TRUE(s.watched.empty());
  EXPECT_EQ(corbelwick::test::read_file(s.settings_file()), damaged) << "left untouched";
}

TEST(Setup, AGameAlreadyRunningFromTheInstallFolderStartsTheWatcher) {
  SetupScene s;
  const fs::path root = s.home.path() / "game";
  fs::create_directories(root / "Game" / "Binaries");
  const fs::path game = root / "Game" / "Binaries" / "Game";
  // The running program's own file has to lie inside the install folder, so a copy of sleep stands
  // in for the game.
  fs::copy_file("/bin/sleep", game);
  Settings settings = default_settings();
  settings.installDir = root.string();
  // This second state serves only to write the settings file with the real save; setup later reads
  // the folder from disk.
  AppState writer;
  writer.settings_path = s.settings_file();
  ASSERT_TRUE(save_settings(writer, settings));

  pid_t pid = 0;
  const std::string path = game.string();
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("60"), nullptr};
  ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  // The result is kept and checked only after the child has been killed and reaped, since a failed
  // ASSERT here would return and leave it running.
  const auto result = s.setup();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(result);
  EXPECT_EQ(s.watched, std::vector<fs::path>{root});
}

TEST(Setup, FailsWhenTheDataFolderCannotBeHad) {
  SetupScene s;
  // HOME is not covered by the scene, so the test saves it and restores it at its end. The checks
  // between are EXPECTs, which do not return early and skip that.
  const std::optional<std::string> home =
      std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_FALSE(s.setup());
  // A failed setup registers no state at all, not a half-filled one.
  EXPECT_FALSE(s.state());
  if (home) ::setenv("HOME", home->c_str(), 1);
}

}  // namespace
}  // namespace corbelwick::launcher
