// The launcher's self-update commands over the shell's update service, with a minisign key made
// at test time, a loopback feed, a program file of the test's own and a restart that only
// records itself.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <future>
#include <iterator>

#include "backend_harness.hpp"
#include "fault_server.hpp"
#include "file_text.hpp"
#include "main/self_update.hpp"
#include "minisign_tool.hpp"
#include "open_descriptors.hpp"
#include "temp_dir.hpp"

namespace corbelwick::launcher {
namespace {

namespace fs = std::filesystem;
using corbelwick::test::FaultResponse;

// Sockets of this process connected to `port` on the loopback: client ends of connections to
// a server of the test's own.
int connections_to(int port) {
  int count = 0;
  for (const int fd : corbelwick::test::open_descriptors()) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port)
      ++count;
  }
  return count;
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(key.ok()) << "the minisign command is needed";
    program = tmp.path() / "corbelwick";
    std::ofstream(program, std::ios::binary) << "old launcher";
    fs::permissions(program, fs::perms(0755));
    hooks.program = program;
    hooks.restart = [this](const fs::path& p) {
      restarted_with.push_back(p);
      return std::string("restart stand-in");
    };
    state.launcher_version = "0.2.1";
  }

  void serve(const std::string& version, const std::optional<std::string>& notes, const std::string& signature) {
    nlohmann::json feed = {{"version", version}};
    if (notes) feed["notes"] = *notes;
    feed["platforms"] = {{"linux-x86_64", {{"url", server.url() + "/pkg"}, {"signature", signature}}}};
    feed_text = feed.dump();
    server.script("/launcher/latest.json", {FaultResponse::ok(feed_text)});
    server.script("/pkg", {FaultResponse::ok(package)});
  }

  // Signed as the publishing steps sign: the trusted comment names the version offered.
  std::string sign(std::string_view bytes) const {
    return key.sign(bytes, false, "corbelwick 0.3.0 linux-x86_64");
  }

  std::optional<shell::UpdaterConfig> config(std::string public_key) const {
    return shell::UpdaterConfig{{server.url() + "/launcher/latest.json"}, std::move(public_key), "passive"};
  }

  corbelwick::test::TempDir tmp, key_dir;
  corbelwick::test::MinisignKey key{key_dir.path()};
  corbelwick::test::FaultServer server;
  fs::path program;
  std::string package = "new launcher";
  std::string feed_text;  // the feed serve() put up last
  SelfUpdateHooks hooks;
  std::vector<fs::path> restarted_with;
  AppState state;
};

TEST_F(SelfUpdateTest, WithoutAnUpdateKeyTheCheckRepliesNullAndAsksNobody) {
  serve("0.3.0", "notes", key.sign(package));
  for (const auto& cfg : {config(""), std::optional<shell::UpdaterConfig>()}) {
    auto reply = launcher_update_check(cfg, "0.2.1", hooks);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_TRUE(reply->is_null());
  }
  EXPECT_TRUE(server.requests().empty());
  // The install has no such test: the service refuses before it fetches the package.
  EXPECT_EQ(launcher_update_install(state, config(""), "0.2.1", hooks).error(), "no update public key is configured");
  EXPECT_EQ(server.count("/pkg"), 0u);
  EXPECT_EQ(corbelwick::test::read_file(program), "old launcher");
}

TEST_F(SelfUpdateTest, AnOfferOfTheRunningVersionIsNoUpdate) {
  serve("0.2.1", "notes", key.sign(package));
  auto reply = launcher_update_check(config(key.public_key_base64()), "0.2.1", hooks);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_TRUE(reply->is_null());
  EXPECT_EQ(launcher_update_install(state, config(key.public_key_base64()), "0.2.1", hooks).error(),
            "No launcher update");
  EXPECT_EQ(server.count("/pkg"), 0u);
  EXPECT_TRUE(restarted_with.empty());
}

TEST_F(SelfUpdateTest, ANewerVersionIsOfferedWithItsNotesOrNull) {
  serve("0.3.0", "Faster start", key.sign(package));
  EXPECT_EQ(launcher_update_check(config(key.public_key_base64()), "0.2.1", hooks)->dump(),
            R"({"version":"0.3.0","notes":"Faster start"})");
  serve("0.3.0-rc.2", std::nullopt, key.sign(package));
  EXPECT_EQ(launcher_update_check(config(key.public_key_base64()), "0.2.1", hooks)->dump(),
            R"({"version":"0.3.0-rc.2","notes":null})");
  server.script("/launcher/latest.json", {FaultResponse::ok("<html>")});
  EXPECT_TRUE(launcher_update_check(config(key.public_key_base64()), "0.2.1", hooks)
                  .error()
                  .starts_with("the update feed is not valid JSON: "));
}

TEST_F(SelfUpdateTest, InstallIsRefusedWhileAJobRunsButNotWhileTheGamePlays) {
  serve("0.3.0", std::nullopt, sign(package));
  ASSERT_FALSE(claim_job_slot(state, JobKind::Update).has_value());
  EXPECT_EQ(launcher_update_install(state, config(key.public_key_base64()), "0.2.1", hooks).error(),
            "Wait for the current task to finish");
  EXPECT_TRUE(server.requests().empty());
  clear_job_slot(state);

  state.playing->store(true);
  // The restart stand-in returns, as a failed restart would: its reason is the reply.
  EXPECT_EQ(launcher_update_install(state, config(key.public_key_base64()), "0.2.1", hooks).error(),
            "restart stand-in");
  EXPECT_EQ(corbelwick::test::read_file(program), package);
  EXPECT_EQ(restarted_with, std::vector<fs::path>{program});
}

// The slot is tested again right before the program file is replaced: a job started while the
// package downloads would be cut off by the restart, so the install gives way to it.
TEST_F(SelfUpdateTest, AJobStartedWhileThePackageDownloadsStopsTheInstallBeforeTheReplacement) {
  serve("0.3.0", std::nullopt, sign(package));
  FaultResponse answer = FaultResponse::ok(package);
  answer.on_request = [this] { EXPECT_FALSE(claim_job_slot(state, JobKind::Verify).has_value()); };
  server.script("/pkg", {answer});
  EXPECT_EQ(launcher_update_install(state, config(key.public_key_base64()), "0.2.1", hooks).error(),
            "Wait for the current task to finish");
  EXPECT_EQ(server.count("/pkg"), 1u);
  EXPECT_EQ(corbelwick::test::read_file(program), "old launcher");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1) << "no temporary file";
  EXPECT_TRUE(restarted_with.empty());
  EXPECT_EQ(current_job(state), JobKind::Verify) << "the job runs on";
}

// From that last test until the restart no job can start; by the restart the updater and its
// HTTP client are gone, so their connection to the feed cannot outlive this process.
TEST_F(SelfUpdateTest, NoJobStartsAndNoUpdaterConnectionRemainsWhenTheRestartComes) {
  serve("0.3.0", std::nullopt, sign(package));
  std::optional<bool> slot_free;
  int connections = -1;
  hooks.restart = [&](const fs::path& p) {
    restarted_with.push_back(p);
    // Asked from another thread, as the window's thread would start a job.
    slot_free = std::async(std::launch::async, [&] {
                  std::unique_lock lock(state.job_mutex, std::try_to_lock);
                  return lock.owns_lock();
                }).get();
    connections = connections_to(server.port());
    return std::string("restart stand-in");
  };
  EXPECT_EQ(launcher_update_install(state, config(key.public_key_base64()), "0.2.1", hooks).error(),
            "restart stand-in");
  EXPECT_EQ(restarted_with, std::vector<fs::path>{program});
  EXPECT_EQ(slot_free, false) << "a job could have started between the last test and the restart";
  EXPECT_EQ(connections, 0) << "the updater's connection to the feed was still open at the restart";
  // A restart that fails lets jobs start again.
  EXPECT_FALSE(claim_job_slot(state, JobKind::Verify).has_value());
}

TEST_F(SelfUpdateTest, ABadSignatureInstallsNothingAndDoesNotRestart) {
  serve("0.3.0", std::nullopt, sign("some other package"));
  const auto error = launcher_update_install(state, config(key.public_key_base64()), "0.2.1", hooks).error();
  EXPECT_EQ(error, "the update package failed its signature check: the signature does not match the data");
  EXPECT_EQ(corbelwick::test::read_file(program), "old launcher");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(restarted_with.empty());
}

// One install at a time, and a second one is refused at once: asked for while the first still
// waits for the feed, it reads no feed of its own.
TEST_F(SelfUpdateTest, ASecondInstallAskedForWhileTheFirstReadsTheFeedIsRefusedAtOnce) {
  serve("0.3.0", std::nullopt, sign(package));
  std::promise<std::expected<void, std::string>> second;
  FaultResponse held = FaultResponse::ok(feed_text);
  held.on_request = [&] {
    second.set_value(launcher_update_install(state, config(key.public_key_base64()), "0.2.1", hooks));
  };
  server.script("/launcher/latest.json", {held, FaultResponse::ok(feed_text)});
  EXPECT_EQ(launcher_update_install(state, config(key.public_key_base64()), "0.2.1", hooks).error(),
            "restart stand-in");
  const auto refused = second.get_future().get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Wait for the launcher update to finish");
  EXPECT_EQ(server.count("/launcher/latest.json"), 1u);
  EXPECT_EQ(server.count("/pkg"), 1u);
  EXPECT_EQ(restarted_with, std::vector<fs::path>{program});
}

TEST(LauncherCommands, TheDispatcherRoutesTheLaunchAndUpdateCommandsToTheirBodies) {
  corbelwick::test::TempDir home;
  Settings settings = default_settings();
  settings.installDir = (home.path() / "game").string();
  test::Backend b(home.path() / "config" / "settings.json", settings);
  // The harness's configuration has no update service: the check is a quiet null.
  const auto reply = b.call("launcher_update_check");
  EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
  EXPECT_EQ(b.refusal("launcher_update_install"), "the update service is not configured");
  EXPECT_EQ(b.refusal("check_update"),
            "this launcher build trusts no publishing key yet (patch-core/keys/trusted.json)");
  EXPECT_EQ(b.refusal("launch_game"), "The game is not installed");
  b.state->current_job = JobKind::Verify;
  EXPECT_EQ(b.refusal("launch_game"), "Wait for the current task to finish");
  EXPECT_EQ(b.refusal("check_update"), "busy: verify");
  EXPECT_EQ(b.refusal("launcher_update_install"), "Wait for the current task to finish");
  b.state->current_job.reset();
  EXPECT_TRUE(b.events("game").empty());
}

}  // namespace
}  // namespace corbelwick::launcher
