#pragma once
// The loopback transport's HTTP server: cpp-httplib's request handling on connections that we
// keep ourselves. httplib closes a connection that has not sent its next request within its
// keep-alive time, the first request included, so a browser that opens a connection before it
// has a request for it (ahead of time, or slowed down on a loaded machine) could see a call cut
// unanswered. Here a connection waits for each request as long as `request_wait`, on a clock that
// tests can move, and stopping the server closes every connection at once, so that the long wait
// never holds up the program's end.

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/clock.hpp"

namespace corbelwick::shell::detail {

class LoopbackServer final : public httplib::Server {
 public:
  // How long a connection may stay silent while the server waits for a request on it, its first
  // included; then it is closed and its thread taken back.
  static constexpr std::chrono::seconds default_request_wait{60};

  // How many connections the system holds for the server before its accept loop takes them.
  // httplib listens with a queue of 5: a burst of connections (a page's first calls, tests with
  // many clients) that comes while the accept loop waits for a CPU on a loaded machine overflows
  // it, and the connections past it are dropped or reset. The system's own limit costs nothing
  // until it is used.
  static constexpr int listen_queue = SOMAXCONN;

  explicit LoopbackServer(std::shared_ptr<platform::Clock> clock = platform::real_clock(),
                          std::chrono::nanoseconds request_wait = default_request_wait);

  // bind_to_any_port, listening with a queue of `listen_queue` connections: the port, or -1.
  int bind_to_any_port_queued(const std::string& host);

  // Closes every connection and stops listening; a connection accepted meanwhile is closed
  // unserved. Any thread.
  void shut_down();

  // Connections that wait for a request now: a test moves the clock only once the server waits.
  [[nodiscard]] std::size_t waiting() const;

 private:
  class Connection;

  bool process_and_close_socket(socket_t sock) override;
  // Whether a request (or the peer's end) has come before the wait ran out or the server stopped.
  bool wait_for_request(Connection& connection);

  const std::shared_ptr<platform::Clock> clock_;
  const std::chrono::nanoseconds request_wait_;
  mutable std::mutex mutex_;
  std::set<socket_t> open_;
  std::size_t waiting_ = 0;
  bool stopping_ = false;
};

}  // namespace corbelwick::shell::detail
