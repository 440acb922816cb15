#include "loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace corbelwick::shell::detail {

namespace {

using namespace std::chrono_literals;

// How often a wait for a request looks at the clock: the clock may be a test's, which moves
// without the socket.
constexpr std::chrono::milliseconds kClockLook{100};

// poll() on one socket for `events`; > 0 ready (or the peer's end), 0 timed out, < 0 failed.
int poll_one(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int n;
  do n = ::poll(&p, 1, timeout_ms);
  while (n < 0 && errno == EINTR);
  return n;
}

int to_ms(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (got != 0 || addr.ss_family != AF_INET) return;
  const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
  std::array<char, INET_ADDRSTRLEN> text{};
  if (::inet_ntop(AF_INET, &in.sin_addr, text.data(), text.size()) == nullptr) return;
  ip = text.data();
  port = ntohs(in.sin_port);
}

}  // namespace

// One connection's stream for all of its requests, so that bytes of the next request that came
// with the last one are kept. Reads and writes wait as long as httplib's own read and write
// timeouts.
class LoopbackServer::Connection final : public httplib::Stream {
 public:
  Connection(int fd, int read_ms, int write_ms) : fd_(fd), read_ms_(read_ms), write_ms_(write_ms) {}

  [[nodiscard]] bool buffered() const { return begin_ < end_; }

  bool is_readable() const override { return buffered() || poll_one(fd_, POLLIN, read_ms_) > 0; }

  bool is_writable() const override {
    if (poll_one(fd_, POLLOUT, write_ms_) <= 0) return false;
    // Writable, but the peer may have gone: its end reads as readable with nothing to read.
    if (poll_one(fd_, POLLIN, 0) <= 0) return true;
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  ssize_t read(char* ptr, size_t size) override {
    if (!buffered()) {
      if (!is_readable()) return -1;
      ssize_t n;
      do n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t take = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_.data() + begin_, take);
    begin_ += take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (poll_one(fd_, POLLOUT, write_ms_) <= 0) return -1;
    ssize_t n;
    do n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  const int fd_;
  const int read_ms_;
  const int write_ms_;
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

LoopbackServer::LoopbackServer(std::shared_ptr<platform::Clock> clock, std::chrono::nanoseconds request_wait)
    : clock_(std::move(clock)), request_wait_(request_wait) {}

int LoopbackServer::bind_to_any_port_queued(const std::string& host) {
  const int port = bind_to_any_port(host);
  if (port <= 0) return port;
  // listen() again on the bound socket only changes the length of its queue.
  if (::listen(svr_sock_, listen_queue) != 0) {
    ::close(svr_sock_.exchange(INVALID_SOCKET));
    return -1;
  }
  return port;
}

void LoopbackServer::shut_down() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // The threads that serve them see the end at once and close them.
    for (const socket_t fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  stop();
}

std::size_t LoopbackServer::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

bool LoopbackServer::wait_for_request(Connection& connection) {
  if (connection.buffered()) return true;
  platform::Clock::time_point start;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    ++waiting_;
    start = clock_->now();
  }
  bool came = false;
  while (true) {
    const auto left = request_wait_ - (clock_->now() - start);
    if (left <= 0ns) break;
    const auto slice =
        std::chrono::ceil<std::chrono::milliseconds>(std::min<std::chrono::nanoseconds>(left, kClockLook));
    const int ready = poll_one(connection.socket(), POLLIN, static_cast<int>(slice.count()));
    if (ready != 0) {
      // A request, the peer's end or an error: reading the request finds out which.
      came = ready > 0;
      break;
    }
  }
  std::lock_guard lock(mutex_);
  --waiting_;
  return came;
}

bool LoopbackServer::process_and_close_socket(socket_t sock) {
  bool open;
  {
    std::lock_guard lock(mutex_);
    open = !stopping_;
    if (open) open_.insert(sock);
  }
  Connection connection(sock, to_ms(read_timeout_sec_, read_timeout_usec_),
                        to_ms(write_timeout_sec_, write_timeout_usec_));
  bool ok = false;
  while (open && wait_for_request(connection)) {
    bool closed = false;
    ok = process_request(connection, false, closed, nullptr);
    if (!ok || closed) break;
  }
  {
    // Out of the set before the descriptor is closed, so that shut_down never touches a number
    // that the system has given to something else.
    std::lock_guard lock(mutex_);
    open_.erase(sock);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace corbelwick::shell::detail
