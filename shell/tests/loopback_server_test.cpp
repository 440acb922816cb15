// The loopback transport's connections on a test clock: how long a connection may stay silent
// before and between its requests, that stopping does not wait for a silent one, and that a
// burst of connections waits for the accept loop instead of being dropped.
#include "loopback_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.hpp"
#include "open_descriptors.hpp"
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

  // Without `accepting` the server listens but its accept loop waits for accept().
  explicit Served(bool accepting = true) {
    server.Post("/call", [this](const httplib::Request&, httplib::Response& res) {
      ++calls;
      res.set_content("ok", "text/plain");
    });
    port = server.bind_to_any_port_queued("127.0.0.1");
    if (accepting) accept();
  }
  ~Served() {
    if (!listener.joinable()) accept();  // stop() ends only a running accept loop
    server.shut_down();
    listener.join();
  }

  void accept() {
    listener = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }

  // The connections that the system holds for the accept loop now, read from the listening
  // socket among this process's descriptors.
  [[nodiscard]] std::optional<unsigned> queued() const {
    for (const int fd : corbelwick::test::open_descriptors()) {
      int listening = 0;
      socklen_t size = sizeof listening;
      if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) continue;
      sockaddr_in addr{};
      size = sizeof addr;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0 || addr.sin_family != AF_INET ||
          ntohs(addr.sin_port) != port)
        continue;
      tcp_info info{};
      size = sizeof info;
      if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
      return info.tcpi_unacked;  // of a listening socket: the length of its accept queue
    }
    return std::nullopt;
  }

  // Until `n` connections wait for a request. A watchdog, not a measure: the server gets there
  // at once on any machine.
  [[nodiscard]] bool waits(std::size_t n) const {
    return eventually([&] { return server.waiting() == n; });
  }

  // Until the system holds `n` connections for the accept loop; the same watchdog.
  [[nodiscard]] bool holds(unsigned n) const {
    return eventually([&] { return queued() == n; });
  }

  template <class Done>
  static bool eventually(Done done) {
    for (int i = 0; i < 60'000; ++i) {
      if (done()) return true;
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

// More connections than the server has threads come while its accept loop takes none (a loaded
// machine, or a burst of clients): the system holds every one of them, and each is answered once
// the loop runs. With httplib's own queue of 5 the system never holds more than 6, whatever the
// machine's speed.
TEST(LoopbackConnections, ABurstOfConnectionsBeforeAnyIsAcceptedIsAllAnswered) {
  constexpr unsigned kPeers = 64;
  static_assert(LoopbackServer::listen_queue >= static_cast<int>(kPeers));
  Served s(false);
  std::vector<std::unique_ptr<Peer>> peers;
  for (unsigned i = 0; i < kPeers; ++i) peers.push_back(std::make_unique<Peer>(s.port, false));
  ASSERT_TRUE(s.holds(kPeers)) << "held " << s.queued().value_or(0) << " of " << kPeers;
  // Each asks the server to close after its answer, so that its thread goes on to the next.
  const std::string last = "POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  for (const auto& peer : peers) peer->send(last);
  EXPECT_EQ(s.calls, 0);

  s.accept();
  for (const auto& peer : peers) EXPECT_TRUE(answered(peer->response()));
  EXPECT_EQ(s.calls, static_cast<int>(kPeers));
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
