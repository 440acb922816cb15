/*
 * Starts the probe program as a child process and talks to it over HTTP the way a page does. Probe
 * reads the address and token from the child's ready line, and the requests are built from them. A
 * call is posted to /.shell/ipc, whose status tells only whether it was taken; the answer arrives
 * on the event stream, which Stream reads on its own thread. Tests that need answers therefore
 * wait until the stream is open before they post, and then read the collected messages under its
 * mutex. The last test puts a real browser in place of the HTTP client.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "probe_report.hpp"
#include "process.hpp"
#include "raw_peer.hpp"

namespace corbelwick::shell {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The tests append the probe's own origin to this, so the final connect-src directive ends with
// the server's address and its port, which differs between runs.
constexpr const char* policy_base =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; font-src 'self'; "
    "script-src 'self'; connect-src ipc: ";

// The probe on the loopback transport, with its address split up.
struct Probe {
  // Declared before the child, which gets this path in its environment, so the directory exists
  // before the program starts and outlives it.
  test::TempDir runtime;
  test::Child child{{SHELL_PROBE, "loopback", "com.example.probe"},
                    {"XDG_RUNTIME_DIR=" + runtime.path().string()}};
  std::string url, origin, token;
  int port = 0;

  // On failure this only returns and leaves port at 0, because fatal gtest assertions cannot be
  // used in a constructor. Each test checks the port first.
  Probe() {
    const auto ready = child.line_starting("ready ");
    if (!ready) return;
    url = *ready;  // http://127.0.0.1:PORT/?token=T
    origin = url.substr(0, url.find('/', 7));
    port = std::stoi(origin.substr(origin.rfind(':') + 1));
    // Takes everything after "token=" to the end, so the token has to be the last parameter of the
    // URL.
    token = url.substr(url.find("token=") + 6);
  }
  ~Probe() {
    child.signal(SIGTERM);
    child.wait(30s);
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    return c;
  }
};

TEST(Loopback, ServesThePageWithItsPolicyAndTheApiScript) {
  Probe p;
  ASSERT_NE(p.port, 0);
  auto c = p.client();

  const auto page = c.Get("/?token=" + p.token);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), policy_base + p.origin);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The token and the API script come first in the head, before any page script.
  const auto head = page->body.find("<head>");
  ASSERT_NE(head, std::string::npos);
  const std::string tags = "<meta name=\"shell-token\" content=\"" + p.token + "\"><script src=";
  // 6 is the length of "<head>": the tags must follow it directly, with nothing in between.
  EXPECT_EQ(page->body.substr(head + 6, tags.size()), tags);

  // Fetched without a token: style sheets are served openly and without the policy, which belongs
  // to the page.
  const auto css = c.Get("/style.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_FALSE(css->has_header("Content-Security-Policy"));
  EXPECT_EQ(css->get_header_value("Content-Type"), "text/css; charset=utf-8");

  // An unknown path with a valid token gets the page itself, with status 200 and the policy, not a
  // 404.
  const auto unknown = c.Get("/no/such/file?token=" + p.token);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 200);
  EXPECT_NE(unknown->body.find("shell test page"), std::string::npos);
  EXPECT_TRUE(unknown->has_header("Content-Security-Policy"));

  const auto script = c.Get("/.shell/api.js");
  ASSERT_TRUE(script);
  EXPECT_NE(script->body.find("__SHELL__"), std::string::npos);
  // The script was fetched without a token, so it must not give the token away; the page gets it
  // from the meta tag.
  EXPECT_EQ(script->body.find(p.token), std::string::npos);
}

TEST(Loopback, RefusesRequestsWithoutTokenOrFromElsewhere) {
  Probe p;
  ASSERT_NE(p.port, 0);
  auto c = p.client();
  const std::string call = R"({"id":1,"cmd":"echo","args":{}})";
  const httplib::Headers good{{"X-Shell-Token", p.token}, {"Origin", p.origin}};

  struct Case {
    const char* what;
    httplib::Result result;
  };
  // The elements of a braced list are evaluated in order, so these requests go out one after
  // another on the same client. Each call among them has one header missing or wrong while the
  // rest is right.
  Case cases[] = {
      {"page without token", c.Get("/")},
      {"page with a wrong token", c.Get("/?token=" + std::string(64, '0'))},
      {"call without token", c.Post("/.shell/ipc", httplib::Headers{{"Origin", p.origin}}, call, "application/json")},
      {"call without origin", c.Post("/.shell/ipc", httplib::Headers{{"X-Shell-Token", p.token}}, call, "application/json")},
      {"call from another site", c.Post("/.shell/ipc", httplib::Headers{{"X-Shell-Token", p.token}, {"Origin", "http://evil.example"}}, call, "application/json")},
      {"call under another host name", c.Post("/.shell/ipc", httplib::Headers{{"X-Shell-Token", p.token}, {"Origin", p.origin}, {"Host", "rebound.example:" + std::to_string(p.port)}}, call, "application/json")},
      {"events without token", c.Get("/.shell/events")},
  };
  for (auto& [what, result] : cases) {
    // A true result says only that some HTTP response came back; the refusal itself is in the
    // status.
    ASSERT_TRUE(result) << what;
    EXPECT_EQ(result->status, 403) << what;
  }
  // The same call with both headers right is taken, which shows that the refusals above came from
  // the headers and not from the body.
  const auto accepted = c.Post("/.shell/ipc", good, call, "application/json");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 204);
}

// Reads the event stream on its own connection and collects the messages.
struct Stream {
  // Guards messages and open, which the reader thread writes and the test thread reads. stop is
  // atomic because the reader checks it without the lock.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Json> messages;
  bool open = false;
  std::atomic<bool> stop{false};
  httplib::Client c;
  // Declared last so that it is destroyed, and thereby joined, first, while the members its thread
  // uses still exist.
  std::jthread reader;

  Stream(int port, const std::string& token) : c("127.0.0.1", port) {
    c.set_read_timeout(60, 0);
    reader = std::jthread([this, token] {
      // Network chunks need not match message borders, so the text is gathered here until a block
      // is complete.
      std::string pending;
      c.Get("/.shell/events?token=" + token, [&](const httplib::Response&) {
             std::lock_guard lock(mutex);
             // Set when the response headers arrive, before any message. Tests wait for it so that
             // no answer is sent before there is a reader.
             open = true;
             cv.notify_all();
             return true;
           },
           [&](const char* data, std::size_t size) {
             pending.append(data, size);
             std::size_t end;
             // A blank line ends a block. If the buffer holds one complete block and the start of
             // another, the first is taken out and the rest waits for the next chunk.
             while ((end = pending.find("\n\n")) != std::string::npos) {
               const auto block = pending.substr(0, end);
               pending.erase(0, end + 2);
               // Blocks of another kind are skipped. The 6 below is the length of "data: ".
               if (block.starts_with("data: ")) {
                 std::lock_guard lock(mutex);
                 messages.push_back(Json::parse(block.substr(6)));
                 cv.notify_all();
               }
             }
             // Returning false makes httplib end the request, but this is reached only when data
             // comes in.
             return !stop;
           });
    });
  }
  // The flag alone would not wake a reader that is waiting for data, so the client is stopped too.
  // The join follows when the members are destroyed.
  ~Stream() {
    stop = true;
    c.stop();
  }
  // The condition runs with the mutex held: it may read messages freely but must not lock the
  // mutex itself. The result is false if 60 s pass without it becoming true.
  bool wait(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 60s, done);
  }
};

TEST(Loopback, InvokeRoundTripAndEventOrder) {
  Probe p;
  ASSERT_NE(p.port, 0);
  Stream stream(p.port, p.token);
  ASSERT_TRUE(stream.wait([&] { return stream.open; }));
  auto c = p.client();
  const httplib::Headers h{{"X-Shell-Token", p.token}, {"Origin", p.origin}};
  auto post = [&](const Json& call) {
    const auto r = c.Post("/.shell/ipc", h, call.dump(), "application/json");
    // 204 means that the call was taken; its answer is looked up on the stream.
    return r && r->status == 204;
  };
  ASSERT_TRUE(post({{"id", "a"}, {"cmd", "event:listen"}, {"args", {{"event", "tick"}, {"handler", "h1"}}}}));
  ASSERT_TRUE(post({{"id", "b"}, {"cmd", "echo"}, {"args", {{"x", "grüße"}}}}));
  ASSERT_TRUE(post({{"id", "c"}, {"cmd", "burst"}, {"args", {{"count", 500}}}}));
  ASSERT_TRUE(post({{"id", "d"}, {"cmd", "dialog:save"}}));

  // Takes no lock of its own, so it may be used only inside wait or while the mutex is held, as
  // below.
  auto reply = [&](const std::string& id) -> Json {
    for (const auto& m : stream.messages)
      if (m["kind"] == "reply" && m["id"] == id) return m;
    return nullptr;
  };
  ASSERT_TRUE(stream.wait([&] { return !reply("c").is_null() && !reply("d").is_null(); }));
  stream.stop = true;
  std::lock_guard lock(stream.mutex);
  EXPECT_EQ(reply("b")["value"], Json::parse(R"({"x":"grüße"})"));
  EXPECT_EQ(reply("d")["error"], "shell command dialog:save is not allowed in window main");
  int next = 0;
  bool reply_seen = false;
  for (const auto& m : stream.messages) {
    if (m["kind"] == "event") {
      // The burst's events have to come before its answer, so none may follow once that answer has
      // been seen.
      EXPECT_FALSE(reply_seen) << "an event after the answer that followed it";
      EXPECT_EQ(m["payload"]["n"], next++);
    } else if (m["id"] == "c") {
      reply_seen = true;
    }
  }
  // The loop proves that the numbers run from 0 without a gap; this catches a missing tail.
  EXPECT_EQ(next, 500);
}

// A browser may open a connection well before its call goes out on it (more so on a loaded
// machine): the call still gets through, once. The wait is real; nothing here measures it.
TEST(Loopback, ACallSentSecondsAfterTheConnectIsAnsweredOnce) {
  Probe p;
  ASSERT_NE(p.port, 0);
  Stream stream(p.port, p.token);
  ASSERT_TRUE(stream.wait([&] { return stream.open; }));
  // Connects right away, while an httplib client would connect only when it sends. That is what
  // allows the pause between the connect and the request.
  test::RawPeer peer(p.port);
  std::this_thread::sleep_for(3s);
  const std::string body = R"({"id":"late","cmd":"echo","args":{"x":1}})";
  peer.send("POST /.shell/ipc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port) + "\r\nOrigin: " + p.origin +
            "\r\nX-Shell-Token: " + p.token + "\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(peer.response().starts_with("HTTP/1.1 204 "));
  ASSERT_TRUE(stream.wait([&] { return !stream.messages.empty(); }));
  stream.stop = true;
  std::lock_guard lock(stream.mutex);
  ASSERT_EQ(stream.messages.size(), 1u);
  EXPECT_EQ(stream.messages[0]["id"], "late");
  EXPECT_EQ(stream.messages[0]["value"], Json::parse(R"({"x":1})"));
}

TEST(Loopback, ACallTheShellCannotParseIsRefusedOrAnswered) {
  Probe p;
  ASSERT_NE(p.port, 0);
  Stream stream(p.port, p.token);
  ASSERT_TRUE(stream.wait([&] { return stream.open; }));
  auto c = p.client();
  const httplib::Headers h{{"X-Shell-Token", p.token}, {"Origin", p.origin}};
  // The id is readable: the rejection comes on the stream like any answer.
  const auto answered = c.Post("/.shell/ipc", h, R"({"id":"s1","cmd":"\ud800","args":"{}"})", "application/json");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 204);
  // It is not: the request itself is refused, which the page's transport turns into a rejection.
  const auto refused = c.Post("/.shell/ipc", h, R"({"cmd":"echo","id":"\udc00"})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_TRUE(refused->body.starts_with("the call could not be read: ")) << refused->body;

  ASSERT_TRUE(stream.wait([&] {
    for (const auto& m : stream.messages)
      if (m["id"] == "s1") return true;
    return false;
  }));
  stream.stop = true;
  std::lock_guard lock(stream.mutex);
  // The one message belongs to s1; the refused request left nothing on the stream.
  ASSERT_EQ(stream.messages.size(), 1u);
  EXPECT_EQ(stream.messages[0]["ok"], false);
  EXPECT_TRUE(stream.messages[0]["error"].get<std::string>().starts_with("the call could not be read: "));
}

// Arguments nested past the limit, in either form, are refused on the stream before anything
// copies them; the program stays up and answers each call once.
TEST(Loopback, DeeplyNestedArgumentsAreRefusedAndTheProgramStaysUp) {
  Probe p;
  ASSERT_NE(p.port, 0);
  Stream stream(p.port, p.token);
  ASSERT_TRUE(stream.wait([&] { return stream.open; }));
  auto c = p.client();
  const httplib::Headers h{{"X-Shell-Token", p.token}, {"Origin", p.origin}};
  // An object whose member "x" holds arrays, `levels` deep in all.
  const auto nested = [](std::size_t levels) {
    // The object is the first level, so nested(2) gives {"x":[]}; levels must not be 0.
    return "{\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  struct Case {
    std::size_t levels;
    bool as_text;
  };
  const Case cases[] = {{128, true}, {129, true}, {55'000, true}, {128, false}, {129, false}, {50'000, false}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto [levels, as_text] = cases[i];
    const std::string args = as_text ? Json(nested(levels)).dump() : nested(levels);
    const auto r = c.Post("/.shell/ipc", h, R"({"id":)" + std::to_string(i) + R"(,"cmd":"echo","args":)" + args + "}",
                          "application/json");
    ASSERT_TRUE(r) << levels;
    // Too deep arguments still give 204, because the id could be read and the refusal travels on
    // the stream.
    EXPECT_EQ(r->status, 204) << levels;
  }
  // A harmless call at the end shows that the program still answers after the deep ones.
  const auto last = c.Post("/.shell/ipc", h, R"({"id":"last","cmd":"echo","args":{}})", "application/json");
  ASSERT_TRUE(last);
  ASSERT_TRUE(stream.wait([&] {
    for (const auto& m : stream.messages)
      if (m["id"] == "last") return true;
    return false;
  })) << "the program stopped answering";
  stream.stop = true;
  std::lock_guard lock(stream.mutex);
  ASSERT_EQ(stream.messages.size(), std::size(cases) + 1) << "each call is answered once";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto [levels, as_text] = cases[i];
    // A call refused on arrival may be answered before an earlier one that was handled.
    const auto reply = std::ranges::find(stream.messages, Json(i), [](const Json& m) { return m.value("id", Json()); });
    // The reply is looked up by id, not by position. A message without an id counts as null there
    // and so matches no index.
    ASSERT_NE(reply, stream.messages.end()) << i;
    if (levels <= 128) {
      EXPECT_EQ((*reply)["value"], Json::parse(nested(levels))) << levels << (as_text ? " as text" : " as an object");
    } else {
      EXPECT_EQ((*reply)["error"], "the arguments of echo could not be read: nested deeper than 128 levels")
          << levels << (as_text ? " as text" : " as an object");
    }
  }
  // A wait of zero only asks whether the child has ended; an empty result means that it is still
  // running.
  EXPECT_FALSE(p.child.wait(0s)) << "the program ended";
}

// The fixture page in a real browser: the injected script, the policy and the channel together.
TEST(Loopback, TheTestPageRunsInChromium) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  Probe p;
  ASSERT_NE(p.port, 0);
  test::TempDir profile;
  test::Child browser({CHROMIUM_SCRIPT, p.url, profile.path().string()}, {});
  // The report is read from the probe's output, not from the browser's, so it proves that the
  // page's results made their way back through the shell.
  const auto report = p.child.line_starting("report ", 90s);
  ASSERT_TRUE(report) << "the page never reported";
  const auto r = Json::parse(*report);
  test::expect_probe_report(r);
  const auto& v = r["violations"];
  // The page's report has to list a blocked connection, which shows that the browser really
  // enforces the policy it was sent.
  EXPECT_NE(std::find(v.begin(), v.end(), "connect-src"), v.end()) << v.dump();
  // Ends the browser while the probe is still up; the probe is stopped afterwards by its
  // destructor.
  browser.signal(SIGTERM);
  browser.wait(30s);
}

}  // namespace
}  // namespace corbelwick::shell
