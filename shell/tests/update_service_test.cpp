// The self-update service: minisign signatures made by the real minisign command with a key made
// at test time, the feed, the download and the replacement of the program file, and the restart
// with the instance lock handed on.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_clock.hpp"
#include "fault_hooks.hpp"
#include "fault_server.hpp"
#include "hang_watchdog.hpp"
#include "file_text.hpp"
#include "minisign_tool.hpp"
#include "keys/keys.hpp"
#include "process.hpp"
#include "publisher.hpp"
#include "shell/minisign.hpp"
#include "shell/update_service.hpp"

namespace corbelwick::shell {
namespace {

namespace fs = std::filesystem;
using corbelwick::test::FaultResponse;
using corbelwick::test::FaultServer;
using corbelwick::test::HangWatchdog;
using corbelwick::test::MinisignKey;
using corbelwick::test::read_file;
using shell::test::TempDir;

void write_file(const fs::path& p, std::string_view bytes, fs::perms perms = fs::perms(0755)) {
  corbelwick::test::write_file(p, bytes);
  fs::permissions(p, perms);
}

// The signature file with one line swapped for `line`.
std::string with_line(const std::string& sig, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < sig.size()) {
    const auto nl = sig.find('\n', start);
    lines.push_back(sig.substr(start, nl - start));
    start = nl == std::string::npos ? sig.size() : nl + 1;
  }
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The signature line of `sig` with the algorithm bytes "Xd".
std::string other_algorithm(const std::string& sig) {
  const auto start = sig.find('\n') + 1;
  auto raw = decode_base64_strict(sig.substr(start, sig.find('\n', start) - start));
  if (!raw) return {};
  (*raw)[0] = 'X';
  return corbelwick::test::base64_encode(*raw);
}

class MinisignTest : public ::testing::Test {
 protected:
  TempDir dir;
  MinisignKey key{dir.path()};
  static constexpr char data_bytes[] = "\x7f" "ELF package bytes\0 with a zero";
  std::string data = std::string(data_bytes, sizeof data_bytes - 1);

  minisign::PublicKey public_key() {
    auto k = minisign::parse_public_key_base64(key.public_key_base64());
    EXPECT_TRUE(k.has_value()) << k.error();
    return k.value_or(minisign::PublicKey{});
  }
};

TEST_F(MinisignTest, PrehashedAndLegacySignaturesProveTheirDataOnly) {
  ASSERT_TRUE(key.ok()) << "the minisign command is needed";
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const auto text = key.sign(data, legacy);
    auto sig = minisign::parse_signature(text);
    ASSERT_TRUE(sig.has_value()) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "timestamp:1765972800");
    EXPECT_TRUE(minisign::verify(public_key(), *sig, data).has_value());
    EXPECT_EQ(minisign::verify(public_key(), *sig, data + "x").error(), "the signature does not match the data");
    EXPECT_EQ(minisign::verify(public_key(), *sig, data.substr(1)).error(), "the signature does not match the data");
    // The trusted comment is covered by the global signature.
    auto forged = minisign::parse_signature(with_line(text, 2, "trusted comment: timestamp:1765972801"));
    ASSERT_TRUE(forged.has_value());
    EXPECT_EQ(minisign::verify(public_key(), *forged, data).error(),
              "the signature of the trusted comment does not match");
  }
}

TEST_F(MinisignTest, PublicKeyFromTheConfigurationFormCarriesMinisignsKeyId) {
  ASSERT_TRUE(key.ok());
  const auto k = public_key();
  // minisign writes the id in its comment line, last byte first, without leading zeros.
  const std::string id = minisign::key_id_text(k.key_id);
  const std::string unpadded = id.substr(std::min(id.find_first_not_of('0'), id.size() - 1));
  const std::string file = key.public_key_file();
  EXPECT_TRUE(file.find(" " + id + "\n") != std::string::npos || file.find(" " + unpadded + "\n") != std::string::npos)
      << file;
  EXPECT_EQ(minisign::parse_public_key_file(key.public_key_file())->key, k.key);
  EXPECT_EQ(minisign::key_id_text({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xAB}), "AB07060504030201");
}

TEST_F(MinisignTest, ASignatureByAnotherKeyIsRefusedByItsKeyId) {
  ASSERT_TRUE(key.ok());
  TempDir other_dir;
  MinisignKey other(other_dir.path());
  ASSERT_TRUE(other.ok());
  auto sig = minisign::parse_signature(other.sign(data));
  ASSERT_TRUE(sig.has_value());
  const auto error = minisign::verify(public_key(), *sig, data).error();
  EXPECT_TRUE(error.starts_with("the signature was made with key " + minisign::key_id_text(sig->key_id)));
  // The same key id over another key's signature bytes proves nothing either.
  sig->key_id = public_key().key_id;
  EXPECT_EQ(minisign::verify(public_key(), *sig, data).error(), "the signature does not match the data");
}

TEST_F(MinisignTest, MalformedSignatureFilesAndKeysGiveTheirErrorText) {
  ASSERT_TRUE(key.ok());
  const std::string good = key.sign(data);
  const std::string sig_line = with_line(good, 0, "x").substr(2);  // lines 2..4
  struct Case {
    std::string name, text, error_start;
  };
  const std::vector<Case> cases = {
      {"empty", "", "the signature file has 0 lines, not 4"},
      {"one line", "untrusted comment: x\n", "the signature file has 1 lines, not 4"},
      {"five lines", good + "extra\n", "the signature file has more than 4 lines"},
      {"no untrusted comment", with_line(good, 0, "comment: x"), "the signature file does not start with"},
      {"signature not base64", with_line(good, 1, "RW!!"), "the signature line is not Base64"},
      {"signature too short", with_line(good, 1, "RUQAAAAAAAAAAA=="), "the signature line holds 10 bytes, not 74"},
      {"unknown algorithm", with_line(good, 1, other_algorithm(good)),
       "the signature's algorithm is neither \"Ed\" nor \"ED\""},
      {"no trusted comment", with_line(good, 2, "untrusted comment: x"), "the signature file's third line"},
      {"global signature short", with_line(good, 3, "AAAA"), "the global signature line holds 3 bytes, not 64"},
  };
  for (const auto& c : cases) {
    auto parsed = minisign::parse_signature(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_TRUE(parsed.error().starts_with(c.error_start)) << c.name << ": " << parsed.error();
  }
  // Every cut of a good file is refused or fails to prove, never taken.
  for (std::size_t n = 0; n + 1 < good.size(); ++n) {
    auto parsed = minisign::parse_signature(good.substr(0, n));
    if (parsed) {
      EXPECT_FALSE(minisign::verify(public_key(), *parsed, data).has_value()) << n;
    }
  }

  const std::vector<std::pair<std::string, std::string>> keys = {
      {"", "the public key file has 0 lines, not 2"},
      {"not base64!", "the public key is not Base64"},
      {"dW50cnVzdGVkIGNvbW1lbnQ6IHgK", "the public key file has 1 lines, not 2"},  // "untrusted comment: x\n"
  };
  for (const auto& [text, error] : keys) {
    auto parsed = minisign::parse_public_key_base64(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_TRUE(parsed.error().starts_with(error)) << parsed.error();
  }
  EXPECT_TRUE(minisign::parse_public_key_file("untrusted comment: x\nRWQ=\n").error().starts_with(
      "the public key line holds 2 bytes, not 42"));
}

TEST(UpdateFeed, OffersOnlyANewerVersionAndReadsItsEntry) {
  const std::string entry = R"("platforms": {"linux-x86_64": {"url": "https://u/p", "signature": "sig"}})";
  struct Case {
    std::string name, feed, running;
    std::string expect;  // "none", "offer", or the start of the error text
  };
  const std::vector<Case> cases = {
      {"newer", R"({"version": "0.3.0", "notes": "n", "pub_date": "d", )" + entry + "}", "0.2.1", "offer"},
      {"same", R"({"version": "0.2.1", )" + entry + "}", "0.2.1", "none"},
      {"older", R"({"version": "0.2.0", )" + entry + "}", "0.2.1", "none"},
      {"release after its pre-release", R"({"version": "0.3.0", )" + entry + "}", "0.3.0-rc.1", "offer"},
      {"pre-release before its release", R"({"version": "0.3.0-rc.1", )" + entry + "}", "0.3.0", "none"},
      // Build metadata orders too, as for a channel's minLauncher: a rebuild is offered.
      {"build metadata after its release", R"({"version": "0.2.1+build.5", )" + entry + "}", "0.2.1", "offer"},
      {"same version needs no entry", R"({"version": "0.2.1"})", "0.2.1", "none"},
      {"not JSON", "<html>not found</html>", "0.2.1", "the update feed is not valid JSON: "},
      {"empty", "", "0.2.1", "the update feed is not valid JSON: "},
      {"array", "[]", "0.2.1", "the update feed is not a JSON object"},
      {"no version", "{}", "0.2.1", "the update feed has no \"version\" in the feed"},
      {"version not text", R"({"version": 3})", "0.2.1", "the update feed's \"version\" in the feed is not a string"},
      {"version not semver", R"({"version": "v3"})", "0.2.1", "the update feed's version \"v3\" is not a semantic"},
      {"no platforms", R"({"version": "0.3.0"})", "0.2.1", "the update feed has no \"platforms\""},
      {"other platform only", R"({"version": "0.3.0", "platforms": {"win-x64": {}}})", "0.2.1",
       "the update feed offers version 0.3.0 but no package for linux-x86_64"},
      {"entry without url", R"({"version": "0.3.0", "platforms": {"linux-x86_64": {"signature": "s"}}})", "0.2.1",
       "the update feed has no \"url\" in the entry for linux-x86_64"},
      {"notes not text", R"({"version": "0.3.0", "notes": 1, )" + entry + "}", "0.2.1",
       "the update feed's \"notes\" in the feed is not a string"},
  };
  for (const auto& c : cases) {
    auto got = read_update_feed(c.feed, c.running);
    if (c.expect == "none") {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_FALSE(got->has_value()) << c.name;
    } else if (c.expect == "offer") {
      ASSERT_TRUE(got.has_value() && got->has_value()) << c.name;
      EXPECT_EQ((*got)->url, "https://u/p");
      EXPECT_EQ((*got)->signature, "sig");
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().starts_with(c.expect)) << c.name << ": " << got.error();
    }
  }
  auto offer = read_update_feed(R"({"version": "1.0.0", "notes": null, )" + entry + "}", "0.2.1");
  ASSERT_TRUE(offer.has_value() && offer->has_value());
  EXPECT_EQ((*offer)->version, "1.0.0");
  EXPECT_FALSE((*offer)->notes.has_value());
  EXPECT_FALSE((*offer)->pub_date.has_value());
}

// A program file in a folder of its own, a feed and a package on a loopback server.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(key.ok()) << "the minisign command is needed";
    program = fs::path(dir.path()) / "corbelwick";
    write_file(program, old_program);
  }

  // A signature as the publishing steps make it: the trusted comment names the version.
  std::string sign(std::string_view bytes, std::string_view version = "0.3.0", bool legacy = false) const {
    return key.sign(bytes, legacy, "corbelwick " + std::string(version) + " linux-x86_64");
  }

  std::string feed(std::string_view version, std::string_view signature) const {
    nlohmann::json f = {{"version", version},
                        {"notes", "Faster start"},
                        {"pub_date", "2026-12-17T12:00:00Z"},
                        {"platforms", {{"linux-x86_64", {{"url", server.url() + "/pkg"}, {"signature", signature}}}}}};
    return f.dump();
  }

  std::expected<Updater, std::string> updater(std::string public_key, UpdaterLimits limits = {},
                                              std::shared_ptr<platform::Clock> clock = nullptr) const {
    return Updater::build(UpdaterConfig{{server.url() + "/launcher/latest.json"}, std::move(public_key), "passive"},
                          "0.2.1", program, "corbelwick-launcher/0.2.1 (linux-x86_64)", limits, std::move(clock));
  }

  // Installs what the feed offers; the error text, or empty on success.
  std::string install(const std::string& public_key, UpdaterLimits limits = {}, std::shared_ptr<platform::Clock> clock = nullptr) const {
    auto u = updater(public_key, limits, std::move(clock));
    if (!u) return "build: " + u.error();
    auto offer = u->check();
    if (!offer) return "check: " + offer.error();
    if (!*offer) return "check: none";
    auto done = u->download_and_install(**offer);
    return done ? std::string() : done.error();
  }

  void expect_old_program_intact() const {
    EXPECT_EQ(read_file(program), old_program);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"corbelwick"}) << "no leftovers beside the program";
  }

  TempDir dir, key_dir;
  MinisignKey key{key_dir.path()};
  FaultServer server;
  fs::path program;
  std::string old_program = "#!/bin/sh\necho old\n";
  static constexpr char new_bytes[] = "\x7f" "ELF new launcher\0\1\2";
  std::string new_program = std::string(new_bytes, sizeof new_bytes - 1);
};

TEST_F(UpdaterTest, AGoodSignatureReplacesTheProgramFileWithAnExecutableWholeOne) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    write_file(program, old_program, fs::perms(0750));
    server.script("/launcher/latest.json", {FaultResponse::ok(feed("0.3.0", sign(new_program, "0.3.0", legacy)))});
    server.script("/pkg", {FaultResponse::ok(new_program)});
    EXPECT_EQ(install(key.public_key_base64()), "");
    EXPECT_EQ(read_file(program), new_program);
    struct stat st{};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u) << "the old permissions, executable where readable";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
  for (const auto& r : server.requests()) EXPECT_EQ(r.user_agent, "corbelwick-launcher/0.2.1 (linux-x86_64)");
}

TEST_F(UpdaterTest, ACheckOfferingTheRunningVersionOffersNothing) {
  server.script("/launcher/latest.json", {FaultResponse::ok(feed("0.2.1", key.sign(new_program)))});
  auto u = updater(key.public_key_base64());
  ASSERT_TRUE(u.has_value()) << u.error();
  auto offer = u->check();
  ASSERT_TRUE(offer.has_value()) << offer.error();
  EXPECT_FALSE(offer->has_value());
  EXPECT_EQ(server.count("/pkg"), 0u);
}

TEST_F(UpdaterTest, NothingIsInstalledUnlessThePackageProvesItsSignature) {
  TempDir other_dir;
  MinisignKey other(other_dir.path());
  ASSERT_TRUE(other.ok());
  struct Case {
    std::string name, signature, package;
    int package_status = 200;
    std::string error_start;
    UpdaterLimits limits{};
  };
  const std::vector<Case> cases = {
      {"signature of other bytes", sign("other bytes"), new_program, 200,
       "the update package failed its signature check: the signature does not match the data"},
      {"truncated package", sign(new_program), new_program.substr(0, 10), 200,
       "the update package failed its signature check"},
      {"signed by another key", other.sign(new_program), new_program, 200, "the update is signed with key "},
      {"signature file garbage", "nonsense", new_program, 200, "the update's signature is unreadable: "},
      {"package missing", sign(new_program), "", 404, "the update package at "},
      {"package too large", sign(new_program), new_program, 200, "the update package at ", UpdaterLimits{1 << 20, 8}},
      {"empty package, signed", sign(""), "", 200, "the update package is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.script("/launcher/latest.json", {FaultResponse::ok(feed("0.3.0", c.signature))});
    server.script("/pkg", {c.package_status == 200 ? FaultResponse::ok(c.package)
                                                   : FaultResponse::status_only(c.package_status)});
    const auto error = install(key.public_key_base64(), c.limits);
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
    expect_old_program_intact();
  }
}

// A package that drips 2 bytes a second would take days and hold its task all that time: once
// the updater's clock stands a whole minute past the request with less than 1 KiB come, the
// download ends with the low-speed text and nothing is installed.
TEST_F(UpdaterTest, ADrippingPackageIsCutOnTheUpdatersClock) {
  FaultResponse drip;
  drip.generated = 1 << 20;
  drip.drip = FaultResponse::Drip{2, std::chrono::seconds(1)};
  server.script("/launcher/latest.json", {FaultResponse::ok(feed("0.3.0", sign(new_program)))});
  server.script("/pkg", {drip});
  // Only the test moves this clock: the real time the drip takes counts for nothing.
  const auto clock = std::make_shared<fixture::FakeClock>(fixture::FakeClock::Time::Stopped);
  const HangWatchdog watchdog("a dripping update package", std::chrono::minutes(2));
  auto pending = std::async(std::launch::async, [&] {
    return install(key.public_key_base64(), {}, clock);
  });
  server.wait_for_requests(2);  // the feed, then the package
  clock->advance(std::chrono::seconds(60));
  EXPECT_EQ(pending.get(), "could not download the update package from " + server.url() +
                               "/pkg: Operation too slow. Less than 1024 bytes received within the last 60 seconds");
  EXPECT_EQ(server.count("/pkg"), 1u) << "no further try";
  expect_old_program_intact();
}

// A feed or a package dripped at 256 bytes every 2 s passes the low-speed rule (7.5 KiB a
// minute) and would take days at its full cap; nothing can stop these gets, so each ends at its
// deadline, which grows with its cap (here 1 MiB each: 60 s + 16 s), with nothing installed.
// Only the drip moves the updater's clock: before each piece the server waits until the client
// has read the clock since the last piece, then moves it on by a step. So the deadline is
// reached in the same step however loaded the machine is, and the client finds the clock at
// most a step or two past the pieces it has.
TEST_F(UpdaterTest, ADrippedFeedOrPackageEndsAtItsDeadline) {
  constexpr auto kStep = std::chrono::seconds(2);
  const UpdaterLimits limits{1 << 20, 1 << 20};
  struct Case {
    const char* name;
    std::string path;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"the feed", "/launcher/latest.json",
       "check: could not download the update feed from " + server.url() + "/launcher/latest.json: Operation timed out after "},
      {"the package", "/pkg", "could not download the update package from " + server.url() + "/pkg: Operation timed out after "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clock = std::make_shared<fixture::FakeClock>(fixture::FakeClock::Time::Stopped);
    FaultResponse drip;
    drip.generated = 1 << 20;
    drip.drip = FaultResponse::Drip{256, std::chrono::milliseconds(10), [clock, kStep](const std::atomic<bool>& stopping) {
                                      return clock->step_once_read(kStep, stopping);
                                    }};
    server.script("/launcher/latest.json", {FaultResponse::ok(feed("0.3.0", sign(new_program)))});
    server.script(c.path, {drip});
    const HangWatchdog watchdog(std::string("a dripped ") + c.name, std::chrono::minutes(2));
    const std::string error = install(key.public_key_base64(), limits, clock);
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
    // The try ends in the step that reaches the deadline; the server may take one more once the
    // client reads the clock for its error text. The whole body would take over two hours.
    EXPECT_GE(clock->elapsed(), std::chrono::seconds(76));
    EXPECT_LE(clock->elapsed(), std::chrono::seconds(76) + 2 * kStep);
    EXPECT_EQ(server.count(c.path), 1u) << "no further try";
    expect_old_program_intact();
  }
}

// The package's cap counts the bytes as decoded: a gzip body declared as its few compressed KiB
// that decodes past the cap is refused as too large, and one that decodes within it is
// installed as decoded.
TEST_F(UpdaterTest, ACompressedPackageCountsItsDecodedBytes) {
  const std::string zeros(4u << 20, '\0');
  server.script("/launcher/latest.json", {FaultResponse::ok(feed("0.3.0", sign(zeros)))});
  server.script("/pkg", {FaultResponse::ok(corbelwick::test::gzip_compress(zeros)).header("Content-Encoding", "gzip")});
  EXPECT_EQ(install(key.public_key_base64(), UpdaterLimits{1 << 20, 1 << 20}),
            "the update package at " + server.url() + "/pkg is larger than 1048576 bytes");
  expect_old_program_intact();

  server.script("/launcher/latest.json", {FaultResponse::ok(feed("0.3.0", sign(new_program)))});
  server.script("/pkg", {FaultResponse::ok(corbelwick::test::gzip_compress(new_program)).header("Content-Encoding", "gzip")});
  EXPECT_EQ(install(key.public_key_base64()), "");
  EXPECT_EQ(read_file(program), new_program);
}

// A package whose declared length is over the cap is refused on its headers, before a body that
// could take as long as the low-speed rule allows.
TEST_F(UpdaterTest, APackageDeclaredLargerThanTheCapIsRefusedBeforeItsBody) {
  FaultResponse huge = FaultResponse::ok(new_program);
  huge.declared_length = std::uint64_t{1} << 30;
  huge.drip = FaultResponse::Drip{4, std::chrono::minutes(10)};  // 4 bytes, then nothing
  server.script("/launcher/latest.json", {FaultResponse::ok(feed("0.3.0", sign(new_program)))});
  server.script("/pkg", {huge});
  const HangWatchdog watchdog("a package declared too large", std::chrono::minutes(2));
  EXPECT_EQ(install(key.public_key_base64()),
            "the update package at " + server.url() + "/pkg is larger than " +
                std::to_string(UpdaterLimits{}.max_package_bytes) + " bytes");
  expect_old_program_intact();
}

TEST_F(UpdaterTest, WithoutAUsableKeyThePackageIsNotEvenFetched) {
  server.script("/launcher/latest.json", {FaultResponse::ok(feed("0.3.0", key.sign(new_program)))});
  server.script("/pkg", {FaultResponse::ok(new_program)});
  EXPECT_EQ(install(""), "no update public key is configured");
  EXPECT_TRUE(install("bm90IGEga2V5").starts_with("the configured update public key is unusable: "));
  EXPECT_EQ(server.count("/pkg"), 0u);
  expect_old_program_intact();
}

TEST_F(UpdaterTest, FeedFailuresGiveTheirTextAndLaterEndpointsAreTried) {
  server.script("/launcher/latest.json", {FaultResponse::ok("{\"version\": ")});
  EXPECT_TRUE(install(key.public_key_base64()).starts_with("check: the update feed is not valid JSON: "));
  server.script("/launcher/latest.json", {FaultResponse::status_only(503)});
  EXPECT_EQ(install(key.public_key_base64()),
            "check: the update feed at " + server.url() + "/launcher/latest.json answered HTTP status 503");
  server.script("/launcher/latest.json", {FaultResponse::ok(std::string(2 << 20, ' '))});
  EXPECT_TRUE(install(key.public_key_base64()).starts_with("check: the update feed at "));

  server.script("/second.json", {FaultResponse::ok(feed("0.3.0", key.sign(new_program)))});
  auto u = Updater::build(UpdaterConfig{{server.url() + "/launcher/latest.json", server.url() + "/second.json"},
                                        key.public_key_base64(), "passive"},
                          "0.2.1", program);
  ASSERT_TRUE(u.has_value());
  auto offer = u->check();
  ASSERT_TRUE(offer.has_value() && offer->has_value());
  EXPECT_EQ((*offer)->version, "0.3.0");
  EXPECT_EQ((*offer)->notes, "Faster start");

  EXPECT_EQ(Updater::build(UpdaterConfig{{}, "", "passive"}, "0.2.1", program).error(),
            "the update service has no feed endpoint");
  expect_old_program_intact();
}

TEST_F(UpdaterTest, ALinkPlantedWhereThePackageUsedToBeWrittenIsNeverWrittenThrough) {
  TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "victim";
  const fs::path planted = program.string() + ".update.tmp";
  for (const bool symbolic : {true, false}) {
    SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
    write_file(program, old_program);
    write_file(victim, "not the launcher", fs::perms(0640));
    fs::remove(planted);
    if (symbolic) {
      fs::create_symlink(victim, planted);
    } else {
      fs::create_hard_link(victim, planted);
    }
    server.script("/launcher/latest.json", {FaultResponse::ok(feed("0.3.0", sign(new_program)))});
    server.script("/pkg", {FaultResponse::ok(new_program)});
    EXPECT_EQ(install(key.public_key_base64()), "");

    EXPECT_EQ(read_file(victim), "not the launcher");
    EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0640));
    EXPECT_EQ(fs::is_symlink(planted), symbolic);
    EXPECT_EQ(fs::hard_link_count(victim), symbolic ? 1u : 2u);
    EXPECT_FALSE(fs::is_symlink(program));
    EXPECT_EQ(read_file(program), new_program);
    EXPECT_EQ(fs::hard_link_count(program), 1u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"corbelwick", "corbelwick.update.tmp"}));
  }
}

TEST_F(UpdaterTest, AFailedRenameTakesItsTemporaryFileAway) {
  server.script("/launcher/latest.json", {FaultResponse::ok(feed("0.3.0", sign(new_program)))});
  server.script("/pkg", {FaultResponse::ok(new_program)});
  fixture::ScopedFaults faults([](platform::testing::FileOp op, const fs::path&, const fs::path*)
                                   -> std::optional<platform::SysError> {
    if (op != platform::testing::FileOp::Move) return std::nullopt;
    return platform::SysError{platform::ErrorKind::PermissionDenied, 13, "Permission denied (os error 13)"};
  });
  EXPECT_TRUE(install(key.public_key_base64()).ends_with(" -> " + program.string() + ": Permission denied (os error 13)"));
  expect_old_program_intact();
}

// An install cut short between its temporary file's creation and the rename leaves that file
// (up to a whole package) under a new random name each time: the next install removes what has
// the update's own name pattern and is a regular file, and nothing else.
TEST_F(UpdaterTest, TheNextInstallRemovesLeftoverTemporaryFilesOnly) {
  TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "victim";
  write_file(victim, "not the launcher", fs::perms(0640));
  struct Entry {
    std::string name;
    enum Kind { File, Link, Folder } kind;
    bool removed;
  };
  const std::vector<Entry> entries = {
      {"corbelwick.update-0123456789abcdef.tmp", Entry::File, true},
      {"corbelwick.update-fedcba9876543210.tmp", Entry::File, true},
      {"corbelwick.update-00000000000000aa.tmp", Entry::Link, false},  // to a file elsewhere
      {"corbelwick.update-00000000000000bb.tmp", Entry::Folder, false},
      {"corbelwick.update-0123456789ABCDEF.tmp", Entry::File, false},  // not a name ours
      {"corbelwick.update-0123456789abcde.tmp", Entry::File, false},
      {"corbelwick.update-0123456789abcdef0.tmp", Entry::File, false},
      {"corbelwick.update-0123456789abcdef.tmp.keep", Entry::File, false},
      {"other.update-0123456789abcdef.tmp", Entry::File, false},
      {"corbelwick.update.tmp", Entry::File, false},
      {"xcorbelwick.update-0123456789abcdef.tmp", Entry::File, false},
  };
  for (const auto& e : entries) {
    const fs::path p = dir.path() / e.name;
    if (e.kind == Entry::File) write_file(p, "partial package", fs::perms(0600));
    if (e.kind == Entry::Link) fs::create_symlink(victim, p);
    if (e.kind == Entry::Folder) fs::create_directory(p);
  }
  server.script("/launcher/latest.json", {FaultResponse::ok(feed("0.3.0", sign(new_program)))});
  server.script("/pkg", {FaultResponse::ok(new_program)});
  EXPECT_EQ(install(key.public_key_base64()), "");
  EXPECT_EQ(read_file(program), new_program);

  for (const auto& e : entries) {
    EXPECT_EQ(!fs::exists(fs::symlink_status(dir.path() / e.name)), e.removed) << e.name;
  }
  EXPECT_TRUE(fs::is_symlink(dir.path() / "corbelwick.update-00000000000000aa.tmp"));
  EXPECT_EQ(read_file(victim), "not the launcher");
  EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0640));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(1 + std::ranges::count(entries, false, &Entry::removed)))
      << "the program and what was kept, and no temporary file of this install";
}

// The caller's last word comes after the download and before the program file is replaced: a
// refusal there leaves the old program and no temporary file.
TEST_F(UpdaterTest, ARefusalRightBeforeTheReplacementLeavesTheOldProgram) {
  server.script("/launcher/latest.json", {FaultResponse::ok(feed("0.3.0", sign(new_program)))});
  server.script("/pkg", {FaultResponse::ok(new_program)});
  auto u = updater(key.public_key_base64());
  ASSERT_TRUE(u.has_value()) << u.error();
  auto offer = u->check();
  ASSERT_TRUE(offer.has_value() && offer->has_value());
  int asked = 0;
  auto refused = u->download_and_install(**offer, [&]() -> std::expected<void, std::string> {
    ++asked;
    EXPECT_EQ(server.count("/pkg"), 1u) << "asked after the download";
    EXPECT_EQ(read_file(program), old_program);
    return std::unexpected(std::string("not now"));
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "not now");
  EXPECT_EQ(asked, 1);
  expect_old_program_intact();

  auto allowed = u->download_and_install(**offer, [&]() -> std::expected<void, std::string> {
    ++asked;
    return {};
  });
  ASSERT_TRUE(allowed.has_value()) << allowed.error();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(read_file(program), new_program);
}

TEST_F(UpdaterTest, ASecondInstallWhileOneRunsIsRefusedUntilTheFirstLetsGo) {
  // The first answer of the package comes a few bytes at a time; later ones whole.
  FaultResponse dripped = FaultResponse::ok(new_program);
  dripped.drip = FaultResponse::Drip{2, std::chrono::milliseconds(20)};
  server.script("/launcher/latest.json", {FaultResponse::ok(feed("0.3.0", sign(new_program)))});
  server.script("/pkg", {dripped, FaultResponse::ok(new_program)});

  std::optional<std::expected<InstalledUpdate, std::string>> first;
  std::thread installing([&] {
    auto u = updater(key.public_key_base64());
    if (!u) return first.emplace(std::unexpected("build: " + u.error())), void();
    auto offer = u->check();
    if (!offer || !*offer) return first.emplace(std::unexpected(std::string("check failed"))), void();
    first.emplace(u->download_and_install(**offer));
  });
  // The first has asked for the package: it holds the slot from before that request on.
  server.wait_for_requests(2);
  EXPECT_EQ(install(key.public_key_base64()), update_install_running);
  installing.join();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value()) << first->error();
  EXPECT_EQ(read_file(program), new_program);
  EXPECT_EQ(server.count("/pkg"), 1u) << "the refused install fetched nothing";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // Installed but not yet restarted: still one at a time.
  EXPECT_EQ(install(key.public_key_base64()), update_install_running);
  first.reset();
  write_file(program, old_program);
  EXPECT_EQ(install(key.public_key_base64()), "");
  EXPECT_EQ(read_file(program), new_program);
}

TEST_F(UpdaterTest, ThePackageMustBeSignedForTheVersionAndPlatformOffered) {
  // The 0.1.0 build, signed by the right key when it was published, offered again as 0.3.0.
  const std::string old_build = "\x7f" "ELF launcher 0.1.0";
  const std::string old_signature = sign(old_build, "0.1.0");
  struct Case {
    std::string name, signature, package, error_start;
  };
  const std::string refused = "the update's signature was not made for version 0.3.0: ";
  const std::string other_platform =
      "the update's signature was not made for linux-x86_64: its trusted comment does not name that platform";
  const std::vector<Case> cases = {
      // Another platform's build, validly signed: in place here it would never start again.
      {"another platform's build", key.sign(new_program, false, "corbelwick 0.3.0 windows-x86_64"), new_program,
       other_platform},
      {"no platform", key.sign(new_program, false, "corbelwick 0.3.0"), new_program, other_platform},
      {"the platform run into a word", key.sign(new_program, false, "corbelwick 0.3.0 linux-x86_64v2"), new_program,
       other_platform},
      {"the platform inside another", key.sign(new_program, false, "corbelwick 0.3.0 musl-linux-x86_64"), new_program,
       other_platform},
      {"another version's signature", old_signature, old_build, refused},
      {"minisign's own comment", key.sign(new_program, false, "timestamp:1765972800\tfile:corbelwick\thashed"),
       new_program, refused},
      {"its pre-release", sign(new_program, "0.3.0-rc.1"), new_program, refused},
      {"the version with a build part", sign(new_program, "0.3.0+build.1"), new_program, refused},
      {"the version run into a word", key.sign(new_program, false, "corbelwick0.3.0 linux-x86_64"), new_program,
       refused},
      // The comment is signed: naming the offered version in another's signature breaks it.
      {"comment changed to the offered version",
       with_line(old_signature, 2, "trusted comment: corbelwick 0.3.0 linux-x86_64"), old_build,
       "the update package failed its signature check: the signature of the trusted comment does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.script("/launcher/latest.json", {FaultResponse::ok(feed("0.3.0", c.signature))});
    server.script("/pkg", {FaultResponse::ok(c.package)});
    const auto fetched = server.count("/pkg");
    const auto error = install(key.public_key_base64());
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
    // A comment that names neither is refused before the download.
    if (c.error_start == refused || c.error_start == other_platform) {
      EXPECT_EQ(server.count("/pkg"), fetched);
    }
    expect_old_program_intact();
  }

  // Version and platform as words anywhere in the comment, blank or tab between them.
  for (const std::string comment : {"linux-x86_64 corbelwick 0.3.0", "corbelwick\t0.3.0\tlinux-x86_64"}) {
    SCOPED_TRACE(comment);
    write_file(program, old_program);
    server.script("/launcher/latest.json", {FaultResponse::ok(feed("0.3.0", key.sign(new_program, false, comment)))});
    server.script("/pkg", {FaultResponse::ok(new_program)});
    EXPECT_EQ(install(key.public_key_base64()), "");
    EXPECT_EQ(read_file(program), new_program);
  }

  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    write_file(program, old_program);
    server.script("/launcher/latest.json", {FaultResponse::ok(feed("0.3.0", sign(new_program, "0.3.0", legacy)))});
    server.script("/pkg", {FaultResponse::ok(new_program)});
    EXPECT_EQ(install(key.public_key_base64()), "");
    EXPECT_EQ(read_file(program), new_program);
  }
}

TEST_F(UpdaterTest, TheRestartedProgramIsTheNewFileAndHoldsTheInstanceLock) {
  // The stand-in updates itself to a script that runs it again as the new build, and execs that.
  const fs::path stand_in = fs::path(dir.path()) / "launcher";
  fs::copy_file(UPDATE_STAND_IN, stand_in);
  const std::string package =
      std::string("#!/bin/sh\nexec '") + UPDATE_STAND_IN + "' --new-build \"$@\"\n";
  server.script("/launcher/latest.json", {FaultResponse::ok(feed("0.3.0", sign(package)))});
  server.script("/pkg", {FaultResponse::ok(package)});
  TempDir runtime;
  const std::string report = std::string(dir.path()) + "/report.json";
  test::Child child({stand_in.string(), "com.example.updatetest", report, server.url() + "/launcher/latest.json",
                     key.public_key_base64(), "0.2.1"},
                    {"XDG_RUNTIME_DIR=" + runtime.path().string()});
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.wait(std::chrono::seconds(60)), std::optional<int>(0)) << read_file(report);
  const auto r = nlohmann::json::parse(read_file(report));
  EXPECT_EQ(r["build"], "new");
  EXPECT_EQ(r["inherited"], true) << "the lock came across the exec";
  EXPECT_EQ(r["instance"], "first") << "the new process did not meet its old self";
  EXPECT_EQ(r["lockHeld"], true);
  EXPECT_EQ(r["envLeft"], false) << "programs the launcher starts do not inherit the lock";
  EXPECT_EQ(r["args"][0], "com.example.updatetest") << "restarted with its own arguments";
  // The old build held its updater's connection and sockets of its own at the restart: the new
  // one starts with the standard three and the instance lock only.
  const int lock_fd = r["lockFd"];
  EXPECT_GT(lock_fd, 2);
  std::vector<int> beyond_standard;
  for (const int fd : r["fds"])
    if (fd > 2) beyond_standard.push_back(fd);
  EXPECT_EQ(beyond_standard, std::vector<int>{lock_fd}) << r["fds"].dump();
  EXPECT_EQ(read_file(stand_in), package);
}

}  // namespace
}  // namespace corbelwick::shell
