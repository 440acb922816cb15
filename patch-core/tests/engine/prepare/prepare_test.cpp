/*
 * Drives prepare_update against a folder store in a temporary directory and checks what it plans
 * or why it refuses. The fixture publishes one build, a test then signs a channel pointer to it
 * with chosen changes, and run() reads that pointer, its manifest and the install folder. Refusals
 * are compared by their display text, so a changed message fails here as much as a changed rule.
 * Most tests need publish() before run(); without it the check ends in NotFound. The last tests
 * replace the folder store with a counting one or a slow server, or leave a half-done commit in
 * the install folder.
 */
#include "engine/prepare.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../apply/engine_fixture.hpp"
#include "../store/store_test_support.hpp"
#include "engine/journal.hpp"
#include "engine/state.hpp"
#include "keys/keys.hpp"
#include "fault_server.hpp"
#include "hang_watchdog.hpp"
#include "publisher.hpp"
#include "staging.hpp"

namespace corbelwick {
namespace {

namespace fs = std::filesystem;
using test::ordered_json;
using ::testing::StartsWith;

// The order matters: plan.stage holds indexes into this list, so 1 stands for a.pak, and the path
// rules test edits entry 1 as well. The empty file is there because it has no content to fetch but
// must still be planned.
const std::vector<test::SourceFile> kFiles = {
    {"Game/Binaries/Game.exe", test::random_bytes(5000, 1), true},
    {"Game/Content/a.pak", test::compressible_bytes(9000, 2)},
    {"Game/Saved/empty.ini", ""},
};

// The store and the install root are sibling folders under one temporary directory, so publishing
// never puts anything in the root and an empty root proves that the check wrote nothing.
class Prepare : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so tests may use build_ without
  // checking it. The root is created because fs::is_empty throws on a folder that does not exist.
  void SetUp() override {
    auto b = publisher_.publish_build(kFiles, test::build_options([&](auto& o) { o.chunk_size = 4096; }));
    ASSERT_TRUE(b.has_value()) << b.error().display();
    build_ = *b;
    fs::create_directories(root());
  }
  fs::path root() const { return tmp_.path() / "root"; }
  // A failed ASSERT in here returns from this helper but not from the test that called it. Tests
  // call it again to put a new pointer in place of the last one on the same channel.
  void publish(const test::ChannelOptions& o = {}) {
    auto c = publisher_.publish_channel(build_, o);
    ASSERT_TRUE(c.has_value()) << c.error().display();
  }
  // The install folder is opened afresh on each call, so a test can change files or the store
  // between two runs and see the effect in the second.
  Result<PreparedUpdate> run(std::string_view channel = "stable", std::string_view version = "0.2.1") {
    return prepare_update(store_, trusted_, channel, version, open_install_dir(root()));
  }

  // Declaration order is construction order: the publisher and the store take their path from
  // tmp_, and trusted_ takes its key from publisher_. Moving tmp_ or publisher_ down would read a
  // member that is not built yet.
  test::TempDir tmp_;
  test::Publisher publisher_{tmp_.path() / "store"};
  FolderStore store_{tmp_.path() / "store"};
  TrustedKeys trusted_ = publisher_.key().trusted();
  // Filled by SetUp and left alone afterwards, it supplies the expected build id, manifest key and
  // manifest bytes.
  test::PublishedBuild build_;
};

// With no install record in the root, the result has no installed value, cannot be up to date, and
// stages all three indexes, the empty file's among them.
TEST_F(Prepare, FreshInstallPlansEveryFile) {
  publish(test::channel_options([&](auto& o) { o.seq = 3; o.notes = "first"; }));
  auto got = run();
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->pointer.buildId, build_.build_id);
  EXPECT_EQ(got->pointer.seq, 3u);
  EXPECT_EQ(got->pointer.notes, "first");
  EXPECT_EQ(got->manifestBytes, build_.manifest_gz);
  EXPECT_EQ(got->manifest.files.size(), kFiles.size());
  EXPECT_EQ(got->plan.stage, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_FALSE(got->installed.has_value());
  EXPECT_FALSE(got->upToDate);
  // The check writes nothing.
  EXPECT_TRUE(fs::is_empty(root()));
}

// One folder is checked three times: complete, with a damaged file, and with that file gone. The
// install record names the published build throughout, which shows that a matching build id alone
// does not make an install up to date.
TEST_F(Prepare, UpToDateOnlyWhenTheSameBuildIsFullyInPlace) {
  publish();
  test::install_by_hand(root(), kFiles, build_);
  auto got = run();
  ASSERT_TRUE(got.has_value()) << got.error().display();
  ASSERT_TRUE(got->installed.has_value());
  EXPECT_EQ(got->installed->buildId, build_.build_id);
  EXPECT_TRUE(got->upToDate);

  // Five bytes now stand where the manifest lists 9000, so only index 1 has to be staged and the
  // two intact files stay out of the plan.
  test::write_file(root() / "Game/Content/a.pak", "short");
  got = run();
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_FALSE(got->upToDate);
  EXPECT_EQ(got->plan.stage, std::vector<std::size_t>{1});

  // A missing file leads to the same plan as a damaged one.
  fs::remove(root() / "Game/Content/a.pak");
  got = run();
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_FALSE(got->upToDate);
  EXPECT_EQ(got->plan.stage, std::vector<std::size_t>{1});
}

TEST_F(Prepare, MissingChannelFileIsNotFoundWithItsKey) {
  auto got = run();
  ASSERT_FALSE(got.has_value());
  // This has to be an ASSERT, since the next line dereferences the pointer that get returns for
  // this kind of error.
  ASSERT_EQ(got.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(got.error().get<PatchError::NotFound>()->key, default_channel_key());
  got = run("beta");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "ue5/channels/beta/win-x64.json is not in the store");
}

// Adds the group order L to S: the same point equation holds, but S is no longer canonical.
void make_s_non_canonical(ordered_json& env) {
  // The strict decoder has to accept the signature first. On failure the ASSERT returns with the
  // envelope unchanged.
  auto sig = decode_base64_strict(env["sig"].get<std::string>());
  ASSERT_TRUE(sig.has_value());
  // Least significant byte first, which is the order in which the loop below carries.
  static constexpr unsigned char kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // S is the second half of the 64 bytes, hence the offset of 32. Each step keeps the low byte and
  // carries the rest: 0xf0 + 0xed is 0x1dd, so 0xdd is stored and 1 carried. A canonical S is
  // below L, so the sum is below 2L and fits in 32 bytes, with no carry left at the end.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // Without the cast, a byte of 0x80 or more would be negative where char is signed and would
    // spoil the sum.
    const unsigned sum = static_cast<unsigned char>((*sig)[32 + i]) + kL[i] + carry;
    (*sig)[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  // Encoded again in full, so the base64 and length rules still pass and the refusal comes from
  // verifying the signature.
  env["sig"] = test::base64_encode(*sig);
}

// Cases are filled in by position, so one that sets channel or version must also spell out the
// members before it, such as prefix_only.
struct RefusedCase {
  std::string name;
  std::function<void(test::ChannelOptions&, const test::PublishedBuild&)> options;
  std::string expected;  // the display text, or its start when `prefix_only`
  bool prefix_only = false;
  std::string channel = "stable";
  std::string version = "0.2.1";
};

// Each case breaks one thing in an otherwise good publication and names the text that must come
// back. The two prefixes keep apart data that cannot be read and data that reads well but must not
// be accepted.
TEST_F(Prepare, EveryRuleRefusesWithItsOwnText) {
  const std::string mkey = build_.manifest_key;
  const std::string untrusted = "the update is not trustworthy: ";
  const std::string malformed = "the build data is malformed: ";
  // Cases hold a pointer to this key, so it has to outlive the loop. Signing with it under the
  // trusted id gets past the id lookup and fails at the signature itself.
  const test::TestKey other = test::TestKey::other();

  const std::vector<RefusedCase> cases = {
      {"envelope schema", [](auto& o, auto&) { o.edit_envelope = [](ordered_json& e) { e["schema"] = "corbelwick.ue5.channel/2"; }; },
       malformed + "unknown channel schema corbelwick.ue5.channel/2"},
      {"envelope field missing", [](auto& o, auto&) { o.edit_envelope = [](ordered_json& e) { e.erase("sig"); }; },
       malformed + "channel pointer: missing field `sig`", true},
      {"payload with a line break",
       [](auto& o, auto&) { o.edit_envelope = [](ordered_json& e) { e["payload"] = e["payload"].get<std::string>().insert(8, "\n"); }; },
       malformed + "pointer payload: ", true},
      {"signature without its padding",
       [](auto& o, auto&) { o.edit_envelope = [](ordered_json& e) { auto s = e["sig"].get<std::string>(); while (s.ends_with('=')) s.pop_back(); e["sig"] = s; }; },
       malformed + "pointer signature: ", true},
      {"signature of 63 bytes",
       [](auto& o, auto&) { o.edit_envelope = [](ordered_json& e) { e["sig"] = test::base64_encode(std::string(63, 'x')); }; },
       malformed + "pointer signature: not 64 bytes"},
      {"signature of 65 bytes",
       [](auto& o, auto&) { o.edit_envelope = [](ordered_json& e) { e["sig"] = test::base64_encode(std::string(65, 'x')); }; },
       malformed + "pointer signature: not 64 bytes"},
      {"signed by another key under the trusted id", [&](auto& o, auto&) { o.signer = &other; o.key_id = publisher_.key().id(); },
       untrusted + "the channel pointer's signature does not verify"},
      {"payload whitespace changed after signing",
       [](auto& o, auto&) { o.tamper_after_signing = [](std::string& p) { p.insert(1, " "); }; },
       untrusted + "the channel pointer's signature does not verify"},
      {"S not below the group order", [](auto& o, auto&) { o.edit_envelope = make_s_non_canonical; },
       untrusted + "the channel pointer's signature does not verify"},
      {"pointer not JSON", [](auto& o, auto&) { o.pointer_bytes = "{\"schema\":"; }, malformed + "pointer: ", true},
      {"pointer field missing", [](auto& o, auto&) { o.edit_pointer = [](ordered_json& p) { p.erase("seq"); }; },
       malformed + "pointer: missing field `seq`", true},
      {"pointer schema", [](auto& o, auto&) { o.edit_pointer = [](ordered_json& p) { p["schema"] = "x"; }; },
       malformed + "unknown pointer schema x"},
      {"manifest key of another build", [](auto& o, auto&) { o.manifest_key = test::store_manifest_key("build-0"); },
       malformed + "pointer manifestKey does not match its platform and build"},
      {"stable pointer under the beta key",
       [](auto&, auto&) {},
       untrusted + "pointer is for stable win-x64, not beta win-x64", false, "beta"},
      {"pointer for another platform",
       [](auto& o, auto& b) {
         // Platform and manifest key change together. With the platform alone changed, the rule
         // that ties manifestKey to platform and build would be broken too, and this case is about
         // the comparison with the requested platform.
         o.edit_pointer = [&b](ordered_json& p) {
           p["platform"] = "mac-arm64";
           p["manifestKey"] = test::store_manifest_key(b.build_id, "mac-arm64");
         };
       },
       untrusted + "pointer is for stable mac-arm64, not stable win-x64"},
      {"launcher version unreadable", [](auto&, auto&) {}, malformed + "launcher version: ", true, "stable", "v0.2.1"},
      {"empty minLauncher", [](auto& o, auto&) { o.min_launcher = ""; }, malformed + "minLauncher: ", true},
      {"minLauncher above", [](auto& o, auto&) { o.min_launcher = "0.2.2"; },
       "this build needs launcher 0.2.2 or newer (this is 0.2.1); update the launcher first"},
      {"minLauncher with a build part", [](auto& o, auto&) { o.min_launcher = "0.2.1+5"; },
       "this build needs launcher 0.2.1+5 or newer (this is 0.2.1); update the launcher first"},
      {"manifest one byte longer than signed", [](auto& o, auto& b) { o.manifest_bytes = b.manifest_gz.size() - 1; },
       untrusted + mkey + " does not match its signed pointer"},
      {"manifest digest in upper case",
       [](auto& o, auto& b) {
         // The digest has the same value but different text, for example AB12 for ab12, and is
         // refused because the comparison is exact. The cast to unsigned char is needed as
         // std::toupper is undefined for negative values.
         std::string up = b.manifest_sha256;
         for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         o.manifest_sha256 = up;
       },
       untrusted + mkey + " does not match its signed pointer"},
  };
  // A failed ASSERT ends the whole table, while a failed EXPECT lets the remaining cases run. The
  // trace adds the case name to either message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ChannelOptions o;
    c.options(o, build_);
    auto published = publisher_.publish_channel(build_, o);
    ASSERT_TRUE(published.has_value()) << published.error().display();
    // For the beta case the signed stable envelope is copied unchanged under the beta key. Its
    // signature still verifies, so the names inside the pointer are what gives it away.
    if (c.channel != o.channel) {
      ASSERT_TRUE(publisher_.write_object(test::store_channel_key(c.channel), published->envelope).has_value());
    }
    auto got = run(c.channel, c.version);
    ASSERT_FALSE(got.has_value());
    if (c.prefix_only) {
      EXPECT_THAT(got.error().display(), StartsWith(c.expected));
    } else {
      EXPECT_EQ(got.error().display(), c.expected);
    }
    // Both the key written by the publisher and the key read by the check are cleared, so that no
    // case is answered by the envelope of the one before.
    ASSERT_TRUE(publisher_.remove_object(published->key).has_value());
    ASSERT_TRUE(publisher_.remove_object(test::store_channel_key(c.channel)).has_value());
  }
  // All cases share one root, so this single check covers every refusal above.
  EXPECT_TRUE(fs::is_empty(root()));
}

// The map is cleared after publishing, so the pointer is properly signed and the lookup of its key
// id is what fails. The message must name that id.
TEST_F(Prepare, EmptyTrustMapTrustsNoKey) {
  publish();
  trusted_.clear();
  auto got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "the update is not trustworthy: signed by key " + publisher_.key().id() +
                                       ", which this launcher does not trust");
}

TEST_F(Prepare, KeyIdsCompareExactly) {
  // The publisher's key trusted under an id with letters, looked up in two letter cases.
  trusted_ = {{"abcdef01", publisher_.key().trusted().begin()->second}};
  publish(test::channel_options([&](auto& o) { o.key_id = "ABCDEF01"; }));
  auto got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "the update is not trustworthy: signed by key ABCDEF01, which this launcher does not trust");
  // The same key passes under the exact id, so the refusal above came from the letter case alone.
  publish(test::channel_options([&](auto& o) { o.key_id = "abcdef01"; }));
  EXPECT_TRUE(run().has_value());
}

// The three values are equal to the launcher's 0.2.1, a pre-release that sorts before it, and a
// lower version. The refusal table holds the other side, where 0.2.1+5 counts as newer than 0.2.1.
TEST_F(Prepare, MinimumLauncherVersionsThatPass) {
  for (const char* min : {"0.2.1", "0.2.1-rc.1", "0.1.9"}) {
    SCOPED_TRACE(min);
    publish(test::channel_options([&](auto& o) { o.min_launcher = min; }));
    EXPECT_TRUE(run().has_value());
  }
}

TEST_F(Prepare, NoRollBackOnTheSameChannel) {
  // The install record says stable at seq 7. Offering 7 again is accepted, so a repair of the
  // current build stays possible, and 6 is the first value refused.
  test::install_by_hand(root(), kFiles, build_, "stable", 7);
  publish(test::channel_options([&](auto& o) { o.seq = 7; }));
  EXPECT_TRUE(run().has_value());
  publish(test::channel_options([&](auto& o) { o.seq = 6; }));
  auto got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "the update is not trustworthy: the store offers seq 6 but this install already saw seq 7");
  // An install recorded on the other channel accepts any seq.
  publish(test::channel_options([&](auto& o) { o.channel = "beta"; o.seq = 1; }));
  // Seq 1 is far below the recorded 7 but passes, because the record belongs to stable and the
  // request is for beta.
  EXPECT_TRUE(run("beta").has_value());
}

// The steps build on each other: each one changes the store as the previous step left it, so they
// cannot be reordered freely.
TEST_F(Prepare, ManifestProblemsAfterTheSignedPointer) {
  publish();
  // Damaged in the store after publishing: the digest no longer matches.
  ASSERT_TRUE(publisher_.corrupt_object(build_.manifest_key, 20).has_value());
  auto got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "the update is not trustworthy: " + build_.manifest_key + " does not match its signed pointer");

  // Gone from the store.
  ASSERT_TRUE(publisher_.remove_object(build_.manifest_key).has_value());
  got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ErrorKind::NotFound);

  // Signed as it is, but not gzip.
  const std::string junk = "definitely not gzip";
  ASSERT_TRUE(publisher_.write_object(build_.manifest_key, junk).has_value());
  publish(test::channel_options([&](auto& o) { o.manifest_sha256 = test::sha256_hex_of(junk); o.manifest_bytes = junk.size(); }));
  got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().display(), StartsWith("the build data is malformed: manifest gzip: "));

  // Signed and well-formed, but breaking the path rules.
  auto bad = publisher_.publish_build(
      kFiles, test::build_options([&](auto& o) { o.build_id = "build-2"; o.edit_manifest = [](ordered_json& m) { m["files"][1]["path"] = "Game/../x.pak"; }; }));
  ASSERT_TRUE(bad.has_value());
  // Publishing this build replaces the stable pointer with one that matches the edited manifest,
  // so the digest check passes and the path rules get to see the bad path.
  ASSERT_TRUE(publisher_.publish_channel(*bad).has_value());
  got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "the build data is malformed: path rules: Game/../x.pak: empty, . or .. segment");
}

// Nothing can stop the check, so what bounds its gets is what it tells the store: the channel
// file's own cap, and the manifest's signed length, which also bounds how long its get may take.
TEST_F(Prepare, TheChecksGetsAreBoundedByTheChannelCapAndTheSignedLength) {
  publish();
  test::CountingStore store(store_);
  auto got = prepare_update(store, trusted_, "stable", "0.2.1", open_install_dir(root()));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  const auto gets = store.gets();
  // Exactly two gets, the channel file and then the manifest, also shows that planning a fresh
  // install fetches no file content. The ASSERT protects the indexing below.
  ASSERT_EQ(gets.size(), 2u);
  const auto& [channel_key, channel] = gets[0];
  EXPECT_EQ(channel_key, test::store_channel_key("stable"));
  EXPECT_EQ(channel.cancel, nullptr);
  EXPECT_EQ(channel.max_size, kChannelFileMaxBytes);
  // Nothing signed has been read at this point, so the length is unknown and the cap is the sole
  // limit on size.
  EXPECT_EQ(channel.known_size, std::nullopt);
  const auto& [manifest_key, manifest] = gets[1];
  EXPECT_EQ(manifest_key, build_.manifest_key);
  EXPECT_EQ(manifest.cancel, nullptr);
  EXPECT_EQ(manifest.known_size, build_.manifest_gz.size());
}

// A store that drips the channel file at 1 KiB a minute (less than one byte a second, yet enough
// for the low-speed rule) no longer holds the check for months: each try ends at its deadline
// (60 s + 256 KiB at 64 KiB/s = 64 s), and the check within six of them and the waits between.
// The server moves the check's clock on before each piece of the drip.
TEST_F(Prepare, AChannelFileDrippedSoSlowlyEndsTheCheckWithinItsBound) {
  // Four steps take 59 s, so the 64 s deadline of a try falls within the fifth, long before the
  // file is complete.
  constexpr auto kStep = std::chrono::milliseconds(14750);  // 256 bytes a step: 1 KiB per 59 s
  // The server and the store share this clock, which lets the drip use up the deadline without the
  // test waiting that long.
  const auto clock = test::store_clock();
  test::FaultServer server;
  server.script("/" + test::store_channel_key("stable"),
                {test::drip_on(clock, kChannelFileMaxBytes, 256, kStep, std::chrono::milliseconds(50))});
  auto store = test::open_for_test(server.url(), clock, {}, std::chrono::seconds(60));
  ASSERT_TRUE(store);
  const test::HangWatchdog watchdog("a dripped channel file", std::chrono::minutes(5));
  auto got = prepare_update(*store, trusted_, "stable", "0.2.1", open_install_dir(root()));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ErrorKind::Http);
  EXPECT_THAT(got.error().display(), StartsWith("download failed for " + test::store_channel_key("stable") + ": "));
  EXPECT_EQ(server.count("/" + test::store_channel_key("stable")), 6u);
  // The bound: six tries of 64 s and 31 s of waits. Only the drip moves the check's clock, by
  // whole steps; the client may read it a step or two before the piece sent with it, and a
  // try's server takes one more step once the next try reads the clock: four steps (a minute) a
  // try are allowed for that. Without the deadline the drip would take over four hours a try.
  std::chrono::nanoseconds waited{0};
  for (const auto w : clock->sleeps()) waited += w;
  // Only the total of the waits is compared, not how it is split between the tries.
  EXPECT_EQ(waited, std::chrono::seconds(31));
  // The waits do not move this clock, so they are added to the elapsed time. The limit works out
  // as 6 x (64 + 59) + 31 = 769 s.
  EXPECT_LE(clock->elapsed() + waited, 6 * (std::chrono::seconds(64) + 4 * kStep) + std::chrono::seconds(31));
}

TEST_F(Prepare, InterruptedCommitIsFinishedBeforeTheCheck) {
  // A commit stopped after its journal was written, with nothing in the store at all.
  test::write_file(staging_dir(root()) / "files" / "a.bin", "abc");
  // The journal lists a.bin, whose content so far exists only as the staged copy written above.
  const Journal journal{std::string(kJournalSchema), "build-1", "deleting", {"a.bin"}, {}, {},
                        Installed{std::string(kInstalledSchema), "stable", "win-x64", "build-1", 1,
                                  std::string(64, '0'), "2024-05-01T12:00:00.000Z", "0.2.1"}};
  test::write_file(journal_path(root()), serialize_journal(journal));
  auto got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(journal_path(root())));
  EXPECT_EQ(test::read_file(root() / "a.bin"), "abc");
}

}  // namespace
}  // namespace corbelwick
