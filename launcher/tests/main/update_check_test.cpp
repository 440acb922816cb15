// check_update against a published test store: the refusals in their order, the UpdateCheck
// record, and the stable-to-beta fallback with each of its four conditions.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>

#include "fake_clock.hpp"
#include "fault_server.hpp"
#include "file_text.hpp"
#include "format/records.hpp"
#include "main/app_state.hpp"
#include "main/settings.hpp"
#include "main/settings_commands.hpp"
#include "main/update_check.hpp"
#include "publisher.hpp"
#include "temp_dir.hpp"

namespace corbelwick::launcher {
namespace {

namespace fs = std::filesystem;
using corbelwick::test::Publisher;

// Each test gets a store in its own temporary folder, a state that trusts the store's key, and the
// default settings with nothing installed.
class CheckUpdateTest : public ::testing::Test {
 protected:
  // The store variable is removed first because it takes precedence over the setting; left set, it
  // would send the checks to another store.
  void SetUp() override {
    ::unsetenv("CORBELWICK_STORE");
    state.settings_path = tmp.path() / "settings.json";
    state.launcher_version = "0.2.1";
    state.trusted_keys = publisher.key().trusted();
    state.settings = default_settings();
    state.settings.installDir = (tmp.path() / "game").string();
    // The store is a plain folder path here. Tests that must count or delay requests replace it
    // with a server's address.
    state.settings.store = (tmp.path() / "store").string();
  }

  // A build on `channel` of the store.
  corbelwick::test::PublishedBuild publish(const std::string& channel, const std::string& build_id,
                                           std::optional<std::string> notes = std::nullopt) {
    corbelwick::test::BuildOptions options;
    options.build_id = build_id;
    auto build = publisher.publish_build({{"Game.exe", "game " + build_id, true}, {"Content/a.pak", "pak", false}},
                                         options);
    EXPECT_TRUE(build.has_value());
    corbelwick::test::ChannelOptions channel_options;
    channel_options.channel = channel;
    // The sequence number is the same for every build and channel, which is why the record is
    // expected to hold 7.
    channel_options.seq = 7;
    channel_options.notes = std::move(notes);
    EXPECT_TRUE(publisher.publish_channel(*build, channel_options).has_value());
    return *build;
  }

  // Changes memory alone and writes no file, so a settings file that turns up later can only come
  // from the check itself.
  void set_channel(std::string channel, bool chosen) {
    std::lock_guard lock(state.settings_mutex);
    state.settings.channel = std::move(channel);
    state.settings.channelChosen = chosen;
  }

  // The order matters: members are built in order of declaration, and the publisher's initialiser
  // already needs the folder's path.
  corbelwick::test::TempDir tmp;
  Publisher publisher{tmp.path() / "store"};
  AppState state;
};

TEST_F(CheckUpdateTest, TheRecordHoldsThePointerAndThePlanInItsOrder) {
  publish("stable", "build-7", "Patch notes");
  auto reply = check_game_update(state);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  std::vector<std::string> keys;
  // The keys are gathered in the order the record yields them and compared as a list, so a moved
  // key fails just as a missing one does.
  for (const auto& [key, value] : reply->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"buildId", "seq", "publishedAt", "notes", "upToDate", "installedBuild",
                                            "totalBytes", "downloadBytes", "downloadChunks", "stageBytes",
                                            "stageFiles", "reuseBytes", "needBytes", "channelFallback"}));
  EXPECT_EQ((*reply)["buildId"], "build-7");
  EXPECT_EQ((*reply)["seq"], 7u);
  EXPECT_EQ((*reply)["publishedAt"], "2024-05-01T12:00:00Z");
  EXPECT_EQ((*reply)["notes"], "Patch notes");
  EXPECT_EQ((*reply)["upToDate"], false) << "nothing installed";
  EXPECT_TRUE((*reply)["installedBuild"].is_null());
  // "game build-7" has 12 bytes and "pak" has 3, so the total is 15.
  EXPECT_EQ((*reply)["totalBytes"], std::string("game build-7").size() + 3);
  EXPECT_EQ((*reply)["stageFiles"], 2u);
  EXPECT_EQ((*reply)["reuseBytes"], 0u);
  EXPECT_EQ((*reply)["channelFallback"], false);
  // Without a fallback a check has nothing to save, so no settings file appears.
  EXPECT_FALSE(fs::exists(state.settings_path));

  publish("stable", "build-8");  // without notes
  // A build without notes still has the key, with null as its value.
  EXPECT_TRUE((*check_game_update(state))["notes"].is_null());
}

TEST_F(CheckUpdateTest, RefusalsComeInTheirOrderBeforeTheStoreIsTouched) {
  corbelwick::test::FaultServer server;
  {
    std::lock_guard lock(state.settings_mutex);
    state.settings.store = server.url();
  }
  const auto keys = state.trusted_keys;
  // Two reasons to refuse now hold at once, no key and a busy slot. The tests below remove them
  // one by one to show which is reported first.
  state.trusted_keys.clear();
  // An empty result means that the slot was free and now belongs to the repair job.
  ASSERT_FALSE(claim_job_slot(state, JobKind::Repair).has_value());
  EXPECT_EQ(check_game_update(state).error(), "busy: repair") << "even with no key and no store";
  clear_job_slot(state);
  EXPECT_EQ(check_game_update(state).error(),
            "this launcher build trusts no publishing key yet (patch-core/keys/trusted.json)");
  // Both refusals came before any request was sent.
  EXPECT_TRUE(server.requests().empty());
  state.trusted_keys = keys;
  const auto from_server = check_game_update(state);
  ASSERT_FALSE(from_server.has_value());
  // The server has no channel files. The missing stable file leads a player who never chose to the
  // fallback, so the error names the beta file, although the setting says stable.
  EXPECT_EQ(from_server.error(), "ue5/channels/beta/win-x64.json is not in the store");
  EXPECT_EQ(server.count("/ue5/channels/stable/win-x64.json"), 1u);
  EXPECT_FALSE(fs::exists(state.settings_path));
}

TEST_F(CheckUpdateTest, AStoreWithoutStableMovesAPlayerWhoNeverChoseToBetaOnce) {
  publish("beta", "beta-3");
  auto reply = check_game_update(state);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ((*reply)["buildId"], "beta-3");
  EXPECT_EQ((*reply)["channelFallback"], true);
  // The file is read from disk separately from memory, to show that the move was saved and not
  // just applied.
  const auto file = parse_settings(corbelwick::test::read_file(state.settings_path));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->channel, "beta");
  // The move is not recorded as the player's choice, so channelChosen stays false.
  EXPECT_FALSE(file->channelChosen);
  EXPECT_EQ(settings_snapshot(state).channel, "beta");
  // Now on beta: a later check is an ordinary one.
  EXPECT_EQ((*check_game_update(state))["channelFallback"], false);
}

// Each row breaks one condition and keeps the settings as they were. In the first, second and
// fourth rows beta is published, so a fallback that ignored the condition would succeed and be
// noticed.
TEST_F(CheckUpdateTest, TheFallbackNeedsAllFourConditions) {
  const std::string stable_key = "ue5/channels/stable/win-x64.json";
  const std::string beta_key = "ue5/channels/beta/win-x64.json";
  struct Case {
    std::string name;
    bool beta_published;
    bool stable_without_manifest;
    std::string channel;
    bool chosen;
    std::string error;
  };
  // The manifest's key is known only after publishing, so the second row holds a placeholder that
  // the loop replaces. The last row differs from "stable" just by its capital letter: the
  // comparison is exact, and the odd name is used as it stands in the key.
  const std::vector<Case> cases = {
      {"the player chose stable", true, false, "stable", true, stable_key + " is not in the store"},
      {"a stable build without its manifest", true, true, "stable", false, "<manifest> is not in the store"},
      {"neither channel", false, false, "stable", false, beta_key + " is not in the store"},
      {"a channel other than stable", false, false, "Stable", false,
       "ue5/channels/Stable/win-x64.json is not in the store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds of earlier rows must not remain, or "neither channel" would find the beta of the row
    // before.
    fs::remove_all(tmp.path() / "store");
    std::string error = c.error;
    if (c.beta_published) publish("beta", "beta-3");
    if (c.stable_without_manifest) {
      const auto build = publish("stable", "stable-1");
      // The channel file stays and only what it points to is gone. A broken stable build is
      // reported as such and does not count as a store without stable.
      ASSERT_TRUE(publisher.remove_object(build.manifest_key).has_value());
      error = build.manifest_key + " is not in the store";
    }
    set_channel(c.channel, c.chosen);
    auto reply = check_game_update(state);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), error);
    EXPECT_FALSE(fs::exists(state.settings_path)) << "settings unchanged";
    EXPECT_EQ(settings_snapshot(state).channel, c.channel);
  }
}

TEST_F(CheckUpdateTest, AFailedBetaCheckOrSaveLeavesTheSettingsAlone) {
  // Beta is there but its manifest is not: the beta check's own error.
  const auto build = publish("beta", "beta-3");
  ASSERT_TRUE(publisher.remove_object(build.manifest_key).has_value());
  // Beta was tried and failed, so the error is that of the beta check, and the channel must not
  // move to a build that cannot be had.
  EXPECT_EQ(check_game_update(state).error(), build.manifest_key + " is not in the store");
  EXPECT_EQ(settings_snapshot(state).channel, "stable");

  // The settings cannot be written: the save's error, and the prepared result is dropped.
  publish("beta", "beta-4");
  // A regular file stands where the settings folder would be, so the save cannot create the path
  // beneath it.
  std::ofstream(tmp.path() / "a file") << "";
  state.settings_path = tmp.path() / "a file" / "settings.json";
  const auto reply = check_game_update(state);
  ASSERT_FALSE(reply.has_value());
  // Error 20 is ENOTDIR on Linux: a part of the path is not a directory.
  EXPECT_NE(reply.error().find("(os error 20)"), std::string::npos) << reply.error();
  // The beta check itself had worked, but the channel in memory changes only if the save does.
  EXPECT_EQ(settings_snapshot(state).channel, "stable");
}

TEST_F(CheckUpdateTest, AChannelPickedWhileTheFallbackRunsStands) {
  // The store over HTTP, so that the beta check can be held: its channel file first answers 503,
  // and the player picks Stable during the wait before the second try.
  const auto build = publish("beta", "beta-3");
  const std::string beta_key = "ue5/channels/beta/win-x64.json";
  corbelwick::test::FaultServer server;
  // The answers are given in order, so the 503 forces one retry and with it the wait in which the
  // hook below runs. Stable gets no script, so it is missing from this store.
  server.script("/" + beta_key, {corbelwick::test::FaultResponse::status_only(503),
                                 corbelwick::test::FaultResponse::ok(corbelwick::test::read_file(tmp.path() / "store" / beta_key))});
  server.script("/" + build.manifest_key,
                {corbelwick::test::FaultResponse::ok(corbelwick::test::read_file(tmp.path() / "store" / build.manifest_key))});
  {
    std::lock_guard lock(state.settings_mutex);
    state.settings.store = server.url();
  }
  int picks = 0;
  const auto clock = std::make_shared<corbelwick::fixture::FakeClock>(corbelwick::fixture::FakeClock::Time::Stopped);
  // The hook runs inside the check, on its wait between tries, which places the pick at an exact
  // point without a second thread.
  clock->during_sleep([&](std::chrono::nanoseconds) {
    // Only the first wait makes a pick, but each one is counted, so the later check for 1 also
    // shows that there was a single wait.
    if (picks++ == 0) {
      // The full name is needed because the fixture has its own set_channel, which would hide this
      // one. This one also saves the file and marks the channel as chosen.
      ASSERT_TRUE(corbelwick::launcher::set_channel(state, "stable").has_value());
    }
  });
  state.store_clock = clock;

  const auto reply = check_game_update(state);
  ASSERT_FALSE(reply.has_value());
  // The beta check succeeded, yet its result is dropped: the player now has stable by choice, so
  // the check ends with the error of the missing stable channel.
  EXPECT_EQ(reply.error(), "ue5/channels/stable/win-x64.json is not in the store");
  EXPECT_EQ(picks, 1);
  EXPECT_EQ(server.count("/" + beta_key), 2u) << "the beta check did run";
  const auto file = parse_settings(corbelwick::test::read_file(state.settings_path));
  ASSERT_TRUE(file.has_value());
  // Had the fallback still been saved after the pick, the file would hold beta with channelChosen
  // false.
  EXPECT_EQ(file->channel, "stable");
  EXPECT_TRUE(file->channelChosen);
  EXPECT_EQ(settings_snapshot(state).channel, "stable");
}

}  // namespace
}  // namespace corbelwick::launcher
