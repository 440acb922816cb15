// HttpStore against a scripted loopback server: retries and their waits, statuses, broken
// bodies, size limits, and what goes out on the wire.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "engine/store.hpp"
#include "http_store.hpp"
#include "fault_server.hpp"
#include "hang_watchdog.hpp"
#include "store_test_support.hpp"

namespace corbelwick::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* kKey = "ue5/chunks/ab/abcd.zst";
constexpr const char* kPath = "/ue5/chunks/ab/abcd.zst";

FaultResponse status(int code) { return FaultResponse::status_only(code); }
FaultResponse status_after(int code, std::string retry_after) {
  return FaultResponse::status_only(code).header("Retry-After", std::move(retry_after));
}
FaultResponse with_status(FaultResponse r, int code) {
  r.status = code;
  return r;
}
std::vector<FaultResponse> repeat(const FaultResponse& r, int n) { return std::vector<FaultResponse>(n, r); }
std::vector<FaultResponse> then(std::vector<FaultResponse> a, const FaultResponse& b) {
  a.push_back(b);
  return a;
}

TEST(HttpStore, SendsTheUserAgentAndNoAcceptEncodingAndTakesTheBodyAsSent) {
  FaultServer server;
  // Looks compressed, declares it, and must come back byte for byte all the same.
  const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x01\x00\x00\xff\xff", 15);
  server.script(kPath, {FaultResponse::ok(gz).header("Content-Encoding", "gzip")});
  const auto clock = store_clock();
  auto store = open_for_test(server.url() + "///", clock);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->describe(), server.url());

  auto got = store->get(kKey);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, gz);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, kPath);  // base lost its three '/', then one '/' and the key
  EXPECT_EQ(seen[0].user_agent, kUserAgent);
  EXPECT_FALSE(seen[0].accept_encoding.has_value()) << *seen[0].accept_encoding;
  EXPECT_THAT(clock->sleeps(), IsEmpty());
}

TEST(HttpStore, EmptyBodyIsAnEmptyObject) {
  FaultServer server;
  server.script(kPath, {FaultResponse::ok("")});
  const auto clock = store_clock();
  auto store = open_for_test(server.url(), clock);
  auto got = store->get(kKey);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, "");
}

struct RetryCase {
  const char* name;
  std::vector<FaultResponse> script;
  // Outcome: the body, or the display text of the error.
  std::optional<std::string> body;
  std::string error;
  std::vector<std::chrono::seconds> waits;
  std::size_t requests;
};

TEST(HttpStore, RetryPolicyWaitsAndOutcomes) {
  const std::string k = kKey;
  const std::vector<RetryCase> cases = {
      {"503 five times then 200", then(repeat(status(503), 5), FaultResponse::ok("data")), "data", "",
       {1s, 2s, 4s, 8s, 16s}, 6},
      {"503 every time", repeat(status(503), 1), std::nullopt,
       "download failed for " + k + ": HTTP 503 Service Unavailable", {1s, 2s, 4s, 8s, 16s}, 6},
      {"last reason wins", then(repeat(status(503), 5), status(500)), std::nullopt,
       "download failed for " + k + ": HTTP 500 Internal Server Error", {1s, 2s, 4s, 8s, 16s}, 6},
      {"unregistered code", {status(599)}, std::nullopt, "download failed for " + k + ": HTTP 599 <unknown status code>",
       {1s, 2s, 4s, 8s, 16s}, 6},
      {"a redirect without a target", {with_status(FaultResponse::ok("pick one"), 300)}, std::nullopt,
       "download failed for " + k + ": HTTP 300 Multiple Choices", {1s, 2s, 4s, 8s, 16s}, 6},
      {"a failing status with a long body", {with_status(FaultResponse::ok(std::string(300000, 'e')), 502)},
       std::nullopt, "download failed for " + k + ": HTTP 502 Bad Gateway", {1s, 2s, 4s, 8s, 16s}, 6},
      {"404 at once", {status(404)}, std::nullopt, k + " is not in the store", {}, 1},
      {"404 after a 503", {status(503), status(404)}, std::nullopt, k + " is not in the store", {1s}, 2},
      {"403 at once", {status(403)}, std::nullopt,
       "download failed for " + k + ": HTTP 403 Forbidden: the store, or a filter on this network, refused the request",
       {}, 1},
      {"retry-after 300 is capped at 120, then the wait grows from there", {status_after(503, "300"), status(503)},
       std::nullopt, "download failed for " + k + ": HTTP 503 Service Unavailable", {120s, 30s, 30s, 30s, 30s}, 6},
      {"retry-after 0 keeps every later wait at 0", {status_after(503, "0"), status(503)}, std::nullopt,
       "download failed for " + k + ": HTTP 503 Service Unavailable", {0s, 0s, 0s, 0s, 0s}, 6},
      {"a later retry-after sets the wait again",
       {status_after(503, "0"), status(503), status_after(429, "5"), status(503)}, std::nullopt,
       "download failed for " + k + ": HTTP 503 Service Unavailable", {0s, 0s, 5s, 10s, 20s}, 6},
      {"retry-after with a plus sign", {status_after(429, "+3"), status(429)}, std::nullopt,
       "download failed for " + k + ": HTTP 429 Too Many Requests", {3s, 6s, 12s, 24s, 30s}, 6},
      {"retry-after as an HTTP date is passed over", {status_after(503, "Wed, 21 Oct 2015 07:28:00 GMT"), status(503)},
       std::nullopt, "download failed for " + k + ": HTTP 503 Service Unavailable", {1s, 2s, 4s, 8s, 16s}, 6},
      {"negative retry-after is passed over", {status_after(503, "-5"), status(503)}, std::nullopt,
       "download failed for " + k + ": HTTP 503 Service Unavailable", {1s, 2s, 4s, 8s, 16s}, 6},
      {"retry-after past 64 bits is passed over", {status_after(503, "18446744073709551616"), status(503)}, std::nullopt,
       "download failed for " + k + ": HTTP 503 Service Unavailable", {1s, 2s, 4s, 8s, 16s}, 6},
      {"retry-after on a success changes nothing", {status_after(503, "7"), FaultResponse::ok("x").header("Retry-After", "9")},
       "x", "", {7s}, 2},
  };
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server;
    server.script(kPath, c.script);
    const auto clock = store_clock();
    auto store = open_for_test(server.url(), clock);
    ASSERT_TRUE(store);
    auto got = store->get(kKey);
    if (c.body) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, *c.body);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), c.error);
    }
    EXPECT_THAT(clock->sleeps(), ElementsAreArray(c.waits));
    EXPECT_EQ(server.count(kPath), c.requests);
  }
}

TEST(HttpStore, NotFoundIsItsOwnKind) {
  FaultServer server;  // nothing scripted: every path is 404
  const auto clock = store_clock();
  auto store = open_for_test(server.url(), clock);
  auto got = store->get("ue5/channels/game/stable.json");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ErrorKind::NotFound);
  ASSERT_NE(got.error().get<PatchError::NotFound>(), nullptr);
  EXPECT_EQ(got.error().get<PatchError::NotFound>()->key, "ue5/channels/game/stable.json");
}

TEST(HttpStore, BrokenBodiesAreRetriedLikeFailedRequests) {
  const std::string body(100000, 'q');
  FaultResponse dropped = FaultResponse::ok(body);
  dropped.drop_after = 40000;  // connection closes in the middle of the body
  FaultResponse short_body = FaultResponse::ok(body);
  short_body.declared_length = body.size() + 500;  // promises more than it sends, then closes

  {
    SCOPED_TRACE("dropped once, then whole");
    FaultServer server;
    server.script(kPath, {dropped, FaultResponse::ok(body)});
    const auto clock = store_clock();
    auto store = open_for_test(server.url(), clock);
    auto got = store->get(kKey);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, body);
    EXPECT_THAT(clock->sleeps(), ElementsAre(1s));
    EXPECT_EQ(server.count(kPath), 2u);
  }
  for (const FaultResponse& broken : {dropped, short_body}) {
    SCOPED_TRACE(broken.declared_length ? "declared length larger than sent" : "dropped every time");
    FaultServer server;
    server.script(kPath, {broken});
    const auto clock = store_clock();
    auto store = open_for_test(server.url(), clock);
    auto got = store->get(kKey);
    ASSERT_FALSE(got.has_value());
    ASSERT_EQ(got.error().kind(), ErrorKind::Http) << got.error().display();
    const auto* http = got.error().get<PatchError::Http>();
    EXPECT_EQ(http->key, kKey);
    EXPECT_THAT(http->reason, HasSubstr("transfer closed"));
    EXPECT_THAT(clock->sleeps(), ElementsAre(1s, 2s, 4s, 8s, 16s));
    EXPECT_EQ(server.count(kPath), 6u);
  }
}

TEST(HttpStore, DeclaredLengthShorterThanSentEndsTheBodyThere) {
  // The message ends where its Content-Length says; what follows is not part of the object
  // (and callers check length and hash anyway).
  FaultResponse over = FaultResponse::ok("0123456789abcdef");
  over.declared_length = 10;
  FaultServer server;
  server.script(kPath, {over});
  server.script("/next", {FaultResponse::ok("next")});
  const auto clock = store_clock();
  auto store = open_for_test(server.url(), clock);
  auto got = store->get(kKey);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, "0123456789");
  // The leftover bytes must not be read as the start of the next answer.
  auto next = store->get("next");
  ASSERT_TRUE(next.has_value()) << next.error().display();
  EXPECT_EQ(*next, "next");
}

// At a limit the test sets, so that the case moves a few MiB, not three bodies of 256 MiB (the
// shipped limit is checked in OpenStore.PicksTheFormByExactPrefix). Each body still spans
// several of the server's pieces and many of the client's reads.
TEST(HttpStore, BodySizeLimit) {
  constexpr std::uint64_t kLimit = 3 * kPatternPiece + 1000;
  FaultServer server;
  FaultResponse exact;
  exact.generated = kLimit;
  FaultResponse over;
  over.generated = kLimit + 1;
  FaultResponse far_over;
  far_over.generated = kLimit + 5000000;
  server.script("/exact", {exact});
  server.script("/over", {over});
  server.script("/far", {far_over});
  const auto clock = store_clock();
  HttpStoreOptions options;
  options.clock = clock;
  options.max_object = kLimit;
  auto opened = open_store(server.url(), kUserAgent, options);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  Store* store = opened->get();

  {
    auto got = store->get("exact");
    ASSERT_TRUE(got.has_value()) << got.error().display();
    ASSERT_EQ(got->size(), kLimit);
    std::uint64_t bad = 0;
    for (std::uint64_t i = 0; i < kLimit; i += kPatternPiece) {
      const std::string_view want = pattern_bytes(i, static_cast<std::size_t>(std::min<std::uint64_t>(kLimit - i, kPatternPiece)));
      bad += std::string_view(*got).substr(static_cast<std::size_t>(i), want.size()) != want ? 1 : 0;
    }
    EXPECT_EQ(bad, 0u) << "pieces of " << kPatternPiece << " bytes that differ";
  }
  struct Case {
    std::string key;
    std::optional<std::uint64_t> known_size;  // a caller's size past the limit does not lift it
    std::size_t requests;                     // so far: a refusal is not retried
  };
  for (const Case& c : {Case{"over", std::nullopt, 1}, Case{"far", std::nullopt, 1}, Case{"far", kLimit + 100, 2}}) {
    SCOPED_TRACE(c.key);
    auto got = store->get(c.key, GetOptions{nullptr, c.known_size});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ErrorKind::Untrusted);
    EXPECT_EQ(got.error().display(), "the update is not trustworthy: " + c.key + " is larger than any store object");
    EXPECT_EQ(server.count("/" + c.key), c.requests);
  }
  EXPECT_THAT(clock->sleeps(), IsEmpty());
}

// A get's own cap (a channel file's) holds as the store's does, and lifts nothing: a cap over
// the store's leaves the store's. Whatever the body's length and framing, its buffer never
// grows past the cap.
TEST(HttpStore, AGetsOwnCapBoundsTheBodyAndItsBuffer) {
  constexpr std::uint64_t kObjectCap = 5 * kPatternPiece;
  constexpr std::uint64_t kCap = 3 * kPatternPiece + 1000;
  const auto generated = [](std::uint64_t n, bool no_length) {
    FaultResponse r;
    r.generated = n;
    r.no_length = no_length;
    return r;
  };
  struct Case {
    const char* name;
    FaultResponse response;
    std::optional<std::uint64_t> max_size;
    std::optional<std::uint64_t> returned;  // else refused as too large
  };
  const std::vector<Case> cases = {
      {"exact", generated(kCap, false), kCap, kCap},
      {"exact, no Content-Length", generated(kCap, true), kCap, kCap},
      {"one byte over", generated(kCap + 1, false), kCap, std::nullopt},
      {"endless, no Content-Length", generated(std::uint64_t{1} << 30, true), kCap, std::nullopt},
      {"a cap over the store's", generated(kObjectCap + 1, true), kObjectCap + 100, std::nullopt},
      {"the store's cap alone, no Content-Length", generated(kObjectCap, true), std::nullopt, kObjectCap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server;
    server.script(kPath, {c.response});
    const auto clock = store_clock();
    HttpStoreOptions options;
    options.clock = clock;
    options.max_object = kObjectCap;
    auto store = open_store(server.url(), kUserAgent, options);
    ASSERT_TRUE(store.has_value());
    GetOptions get;
    get.max_size = c.max_size;
    auto got = (*store)->get(kKey, get);
    EXPECT_EQ(server.count(kPath), 1u);
    if (!c.returned) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), std::string("the update is not trustworthy: ") + kKey + " is larger than any store object");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().display();
    ASSERT_EQ(got->size(), *c.returned);
    std::string want;
    for (std::uint64_t i = 0; i < *c.returned; i += kPatternPiece) {
      want += pattern_bytes(i, static_cast<std::size_t>(std::min<std::uint64_t>(*c.returned - i, kPatternPiece)));
    }
    EXPECT_EQ(*got, want);
    EXPECT_LE(got->capacity(), *c.returned);
  }
}

TEST(HttpStore, RequestsThatGetNoAnswerAreRetriedWithTheClientsText) {
  // A port that nobody listens on: bind it, never listen, so it stays ours and refuses.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::string url;
    const char* reason_part;
  };
  for (const Case& c : {Case{url, "connect"}, Case{"http://exa mple.invalid", "URL"}}) {
    SCOPED_TRACE(c.url);
    const auto clock = store_clock();
    auto store = open_for_test(c.url, clock);
    ASSERT_TRUE(store);
    auto got = store->get(kKey);
    ASSERT_FALSE(got.has_value());
    ASSERT_EQ(got.error().kind(), ErrorKind::Http) << got.error().display();
    EXPECT_THAT(got.error().get<PatchError::Http>()->reason, HasSubstr(c.reason_part));
    EXPECT_THAT(clock->sleeps(), ElementsAre(1s, 2s, 4s, 8s, 16s));
  }
  ::close(fd);
}

TEST(HttpStore, AStalledAnswerTimesOutAndIsRetried) {
  // The stall (cut short when the server stops) dwarfs the timeout, and the timeout leaves a
  // loaded machine time to answer the retry: only a missing timeout can fail this.
  constexpr auto kStall = std::chrono::seconds(120);
  FaultServer server;
  FaultResponse stalled = FaultResponse::ok("late");
  stalled.delay = kStall;
  server.script(kPath, {stalled, FaultResponse::ok("prompt")});
  const auto clock = store_clock();
  auto store = open_for_test(server.url(), clock, {}, std::chrono::seconds(2));
  const auto start = std::chrono::steady_clock::now();
  auto got = store->get(kKey);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, "prompt");
  EXPECT_THAT(clock->sleeps(), ElementsAre(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kStall);
}

// A drip whose pace is the store's clock: the server moves it on by `step` before each piece.
// The real pause after each piece gives the client time to take it before the clock moves on
// again; the drips that must pass the low-speed rule pass it several pieces over.
FaultResponse drip_on(const std::shared_ptr<fixture::FakeClock>& clock, std::uint64_t size, std::size_t piece,
                      std::chrono::milliseconds step) {
  FaultResponse r;
  r.generated = size;
  r.drip = FaultResponse::Drip{piece, std::chrono::milliseconds(20), [clock, step] { clock->advance(step); }};
  return r;
}

TEST(HttpStore, ADripIsATimeoutAndIsRetried) {
  // 100 bytes every 10 s: some 600 bytes a window of 60 s, where the rule asks for 1 KiB.
  const auto clock = store_clock();
  FaultServer server;
  server.script(kPath, {drip_on(clock, 1 << 20, 100, std::chrono::seconds(10)), FaultResponse::ok("prompt")});
  auto store = open_for_test(server.url(), clock, {}, std::chrono::seconds(60));
  const HangWatchdog watchdog("a dripping body", std::chrono::minutes(2));
  auto got = store->get(kKey);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, "prompt");
  EXPECT_THAT(clock->sleeps(), ElementsAre(1s));
  EXPECT_EQ(server.count(kPath), 2u);
}

// The store's clock decides: once it stands a whole window past the start of a try that has
// brought less than 1 KiB, the try fails with the low-speed text and the next one follows.
TEST(HttpStore, AStallIsCutOnTheStoresClock) {
  FaultResponse stalled;
  stalled.generated = 1 << 20;
  stalled.drip = FaultResponse::Drip{1023, std::chrono::minutes(10)};  // 1023 bytes, then nothing
  FaultServer server;
  server.script(kPath, {stalled});
  const auto clock = store_clock();
  auto store = open_for_test(server.url(), clock, {}, std::chrono::seconds(60));
  const HangWatchdog watchdog("a stall on the store's clock", std::chrono::minutes(2));
  auto pending = std::async(std::launch::async, [&] { return store->get(kKey); });
  for (std::size_t tries = 1; tries <= 6; ++tries) {
    server.wait_for_requests(tries);
    clock->advance(std::chrono::seconds(60));
  }
  auto got = pending.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), std::string("download failed for ") + kKey +
                                       ": Operation too slow. Less than 1024 bytes received within the last 60 seconds");
  EXPECT_THAT(clock->sleeps(), ElementsAre(1s, 2s, 4s, 8s, 16s));
  EXPECT_EQ(server.count(kPath), 6u);
}

TEST(HttpStore, ASlowTransferThatKeepsMovingIsNotCut) {
  // 256 bytes every 5 s: about 51 bytes a second, far below 1 KiB a second, yet some 3 KiB in
  // each window of 60 s, where the rule asks for 1 KiB; the transfer spans 100 s.
  constexpr std::uint64_t kSize = 20 * 256;
  const auto clock = store_clock();
  FaultServer server;
  server.script(kPath, {drip_on(clock, kSize, 256, std::chrono::seconds(5))});
  auto store = open_for_test(server.url(), clock, {}, std::chrono::seconds(60));
  const HangWatchdog watchdog("a slow transfer", std::chrono::minutes(2));
  auto got = store->get(kKey);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, pattern_bytes(0, kSize));
  EXPECT_GE(clock->elapsed(), std::chrono::seconds(100));
  EXPECT_THAT(clock->sleeps(), IsEmpty());
  EXPECT_EQ(server.count(kPath), 1u);
}

// A drip the low-speed rule lets through (256 bytes every 5 s) of a body that would take
// 160 s. A get that nothing can stop ends each try at its deadline, which grows with the most
// the get may carry (here its own cap, 64 KiB: 60 s + 1 s); a chunk's get, which its job's stop
// ends, keeps only the low-speed rule and is let finish.
TEST(HttpStore, AGetWithoutAStopEndsEachTryAtItsDeadline) {
  constexpr std::uint64_t kSize = 32 * 256;
  struct Case {
    const char* name;
    bool with_stop;
  };
  for (const Case& c : {Case{"without a stop", false}, Case{"with a stop", true}}) {
    SCOPED_TRACE(c.name);
    const auto clock = store_clock();
    FaultServer server;
    server.script(kPath, {drip_on(clock, kSize, 256, std::chrono::seconds(5))});
    auto store = open_for_test(server.url(), clock, {}, std::chrono::seconds(60));
    const HangWatchdog watchdog(std::string("a drip ") + c.name, std::chrono::minutes(2));
    std::atomic<bool> cancel{false};
    GetOptions options;
    options.cancel = c.with_stop ? &cancel : nullptr;
    options.max_size = 64 * 1024;
    auto got = store->get(kKey, options);
    if (c.with_stop) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, pattern_bytes(0, kSize));
      EXPECT_EQ(server.count(kPath), 1u);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().display(),
                StartsWith(std::string("download failed for ") + kKey + ": Operation timed out after "));
    EXPECT_THAT(clock->sleeps(), ElementsAre(1s, 2s, 4s, 8s, 16s));
    EXPECT_EQ(server.count(kPath), 6u);
  }
}

// The deadline of a get with a known size grows with that size, not with the object cap: a
// 30 MiB manifest over an honest line of 128 KiB/s (240 s) is fetched, while one that comes at
// 16 KiB/s, past its deadline of 60 s + 30 MiB at 64 KiB/s (540 s), is not.
TEST(HttpStore, AKnownSizeSetsTheDeadlineOfAGetWithoutAStop) {
  constexpr std::uint64_t kSize = 30u << 20;
  struct Case {
    const char* name;
    std::size_t bytes_a_second;
    bool fetched;
  };
  for (const Case& c : {Case{"128 KiB/s", 128 * 1024, true}, Case{"16 KiB/s", 16 * 1024, false}}) {
    SCOPED_TRACE(c.name);
    const auto clock = store_clock();
    FaultResponse line;
    line.generated = kSize;
    line.drip = FaultResponse::Drip{c.bytes_a_second, std::chrono::milliseconds(0), [clock] { clock->advance(1s); }};
    FaultServer server;
    server.script(kPath, {line});
    auto store = open_for_test(server.url(), clock, {}, std::chrono::seconds(60));
    const HangWatchdog watchdog(std::string("a manifest at ") + c.name, std::chrono::minutes(5));
    auto got = store->get(kKey, GetOptions{nullptr, kSize});
    if (c.fetched) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(got->size(), kSize);
      EXPECT_EQ(server.count(kPath), 1u);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().display(), HasSubstr(": Operation timed out after "));
      EXPECT_EQ(server.count(kPath), 6u);
    }
  }
}

// Only the stop can end these gets: the server holds on for minutes and the store's own
// timeout is as long. Each case must end soon after the flag is raised, as one get, with no
// further try.
TEST(HttpStore, AStopEndsTheGetWhereverItStands) {
  constexpr auto kLong = std::chrono::minutes(10);
  FaultResponse no_answer = FaultResponse::ok("late");
  no_answer.delay = kLong;
  FaultResponse stalled_body;
  stalled_body.generated = 1 << 20;
  stalled_body.drip = FaultResponse::Drip{1000, kLong};
  FaultResponse dripping;
  dripping.generated = 1 << 20;
  dripping.drip = FaultResponse::Drip{16, std::chrono::milliseconds(500)};
  struct Case {
    const char* name;
    FaultResponse response;
    bool answered;  // raise the flag once the answer is out, while the store waits
  };
  const std::vector<Case> cases = {
      {"no answer yet", no_answer, false},
      {"stalled in the body", stalled_body, false},
      {"dripping", dripping, false},
      // The real wait between tries, not the tests' stand-in: it must wake on the flag.
      {"waiting two minutes before the next try", status_after(503, "120"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server;
    server.script(kPath, {c.response});
    HttpStoreOptions options;
    options.timeout = std::chrono::duration_cast<std::chrono::seconds>(kLong);
    auto store = open_store(server.url(), kUserAgent, options);
    ASSERT_TRUE(store.has_value());
    const HangWatchdog watchdog(std::string("a stop while ") + c.name, std::chrono::seconds(60));
    std::atomic<bool> cancel{false};
    auto pending = std::async(std::launch::async, [&] { return (*store)->get(kKey, GetOptions{&cancel, std::nullopt}); });
    server.wait_for_requests(1);
    if (c.answered) {
      server.wait_for_answers(1);
      // No clock to inject into the real wait: give the store a moment to begin it, so the
      // flag wakes it there. Were the store slower, the case would still hold, only earlier.
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    cancel = true;
    auto got = pending.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ErrorKind::Cancelled) << got.error().display();
    EXPECT_EQ(server.count(kPath), 1u);
  }
}

TEST(HttpStore, AStopBeforeATryPreventsIt) {
  FaultServer server;
  server.script(kPath, {status(503)});
  std::atomic<bool> cancel{false};
  {
    SCOPED_TRACE("raised before the get");
    const auto clock = store_clock();
    auto store = open_for_test(server.url(), clock);
    cancel = true;
    auto got = store->get(kKey, GetOptions{&cancel, std::nullopt});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(server.count(kPath), 0u);
  }
  {
    SCOPED_TRACE("raised during the wait after a 503");
    // A wait between tries that the stop interrupts.
    const auto clock = store_clock();
    clock->during_sleep([&cancel](std::chrono::nanoseconds) { cancel = true; });
    HttpStoreOptions options;
    options.clock = clock;
    cancel = false;
    auto store = open_store(server.url(), kUserAgent, options);
    ASSERT_TRUE(store.has_value());
    auto got = (*store)->get(kKey, GetOptions{&cancel, std::nullopt});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ErrorKind::Cancelled);
    EXPECT_THAT(clock->sleeps(), ElementsAre(1s));
    EXPECT_EQ(server.count(kPath), 1u);
  }
}

TEST(HttpStore, AKnownSizeStopsTheReadOneBytePastIt) {
  constexpr std::uint64_t kKnown = 50000;
  const auto generated = [](std::uint64_t n, bool no_length = false) {
    FaultResponse r;
    r.generated = n;
    r.no_length = no_length;
    return r;
  };
  struct Case {
    const char* name;
    FaultResponse response;
    std::uint64_t returned;  // the caller's length check decides what to make of it
  };
  const std::vector<Case> cases = {
      {"a body that runs on for 1 GiB", generated(std::uint64_t{1} << 30), kKnown + 1},
      {"one byte over", generated(kKnown + 1), kKnown + 1},
      {"exact", generated(kKnown), kKnown},
      {"short", generated(kKnown - 1), kKnown - 1},
      {"no Content-Length, a body that runs on for 1 GiB", generated(std::uint64_t{1} << 30, true), kKnown + 1},
      {"no Content-Length, exact", generated(kKnown, true), kKnown},
      {"no Content-Length, short", generated(kKnown - 1, true), kKnown - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server;
    server.script(kPath, {c.response});
    const auto clock = store_clock();
    auto store = open_for_test(server.url(), clock);
    auto got = store->get(kKey, GetOptions{nullptr, kKnown});
    ASSERT_TRUE(got.has_value()) << got.error().display();
    ASSERT_EQ(got->size(), c.returned);
    EXPECT_EQ(*got, pattern_bytes(0, static_cast<std::size_t>(c.returned)));
    // Nothing was set aside for the 1 GiB that the server declared.
    EXPECT_LT(got->capacity(), 2 * (kKnown + 1));
    // The room was set aside once, declared or not: a body grown piece by piece would hold up
    // to twice its size.
    EXPECT_LE(got->capacity(), kKnown + 1);
    EXPECT_EQ(server.count(kPath), 1u);
    EXPECT_THAT(clock->sleeps(), IsEmpty());
  }
}

TEST(HttpStore, RedirectsAreFollowedOnlyToHttp) {
  FaultServer server;
  FaultResponse redirect = FaultResponse::ok(std::string(100000, 'm')).header("Location", "/ue5/here");
  redirect.status = 302;
  server.script("/ue5/moved", {redirect});
  server.script("/ue5/here", {FaultResponse::ok("here")});
  server.script("/ue5/local", {FaultResponse::status_only(302).header("Location", "file:///etc/hostname")});
  const auto clock = store_clock();
  auto store = open_for_test(server.url(), clock);

  auto moved = store->get("ue5/moved");
  ASSERT_TRUE(moved.has_value()) << moved.error().display();
  EXPECT_EQ(*moved, "here");

  auto local = store->get("ue5/local");
  ASSERT_FALSE(local.has_value());
  ASSERT_EQ(local.error().kind(), ErrorKind::Http) << local.error().display();
  EXPECT_THAT(local.error().get<PatchError::Http>()->reason, HasSubstr("file"));
}

}  // namespace
}  // namespace corbelwick::test
