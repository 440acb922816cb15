// The loopback transport's connections on a test clock: how long a connection may stay silent
// before and between its requests, and that stopping does not wait for a silent one.
#include "loopback_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "fake_clock.hpp"
#include "raw_peer.hpp"

namespace corbelwick::shell::detail {
namespace {

using namespace std::chrono_literals;

// A server with one route on a clock that moves only when the test moves it.
struct Served {
  std::shared_ptr<fixture::FakeClock> clock = std::make_shared<fixture::FakeClock>();
  LoopbackServer server{clock};
  std::atomic<int> calls{0};
  int port = 0;
  std::thread listener;

  Served() {
    server.Post("/call", [this](const httplib::Request&, httplib::Response& res) {
      ++calls;
      res.set_content("ok", "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    listener = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Served() {
    server.shut_down();
    listener.join();
  }

  // Until `n` connections wait for a request. A watchdog, not a measure: the server gets there
  // at once on any machine.
  [[nodiscard]] bool waits(std::size_t n) const {
    for (int i = 0; i < 60'000; ++i) {
      if (server.waiting() == n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

using Peer = test::RawPeer;

const std::string call = "POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";

bool answered(const std::string& response) {
  return response.starts_with("HTTP/1.1 200 OK\r\n") && response.ends_with("\r\n\r\nok");
}

TEST(LoopbackConnections, ARequestIsServedAfterAnySilenceUnderTheBound) {
  const auto bound = LoopbackServer::default_request_wait;
  struct Case {
    const char* what;
    std::chrono::nanoseconds before_first;
    std::chrono::nanoseconds before_second;
    bool first_served;
    bool second_served;
  };
  const Case cases[] = {
      // What a loaded machine did to the browser's calls: connected, sent 3 s later.
      {"sent 3 s after the connect", 3s, 0s, true, true},
      {"sent just before the bound", bound - 1ms, bound - 1ms, true, true},
      {"silent for the bound before the first", bound, 0s, false, false},
      {"silent for the bound between two", 1s, bound, true, false},
  };
  for (const auto& c : cases) {
    Served s;
    Peer peer(s.port);
    ASSERT_TRUE(s.waits(1)) << c.what;
    s.clock->advance(c.before_first);
    if (!c.first_served) {
      EXPECT_TRUE(peer.closed_by_server()) << c.what;
      EXPECT_EQ(s.calls, 0) << c.what;
      continue;
    }
    peer.send(call);
    EXPECT_TRUE(answered(peer.response())) << c.what;
    // The server waits again once the answer is out.
    ASSERT_TRUE(s.waits(1)) << c.what;
    s.clock->advance(c.before_second);
    if (c.second_served) {
      peer.send(call);
      EXPECT_TRUE(answered(peer.response())) << c.what;
      EXPECT_EQ(s.calls, 2) << c.what;
    } else {
      EXPECT_TRUE(peer.closed_by_server()) << c.what;
      EXPECT_EQ(s.calls, 1) << c.what;
    }
    EXPECT_TRUE(s.waits(c.second_served ? 1 : 0)) << c.what;
  }
}

// The next request may come in the same packet as the last: it is served, not lost.
TEST(LoopbackConnections, TwoRequestsInOneWriteAreBothServed) {
  Served s;
  Peer peer(s.port);
  peer.send(call + call);
  EXPECT_TRUE(answered(peer.response()));
  EXPECT_TRUE(answered(peer.response()));
  EXPECT_EQ(s.calls, 2);
}

// The clock never moves here: stopping ends silent connections itself, at once.
TEST(LoopbackConnections, StoppingClosesSilentConnections) {
  auto s = std::make_unique<Served>();
  Peer first(s->port);
  Peer second(s->port);
  second.send(call);
  ASSERT_TRUE(answered(second.response()));
  ASSERT_TRUE(s->waits(2));
  s.reset();
  EXPECT_TRUE(first.closed_by_server());
  EXPECT_TRUE(second.closed_by_server());
}

}  // namespace
}  // namespace corbelwick::shell::detail
