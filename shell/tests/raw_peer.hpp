#pragma once
// A plain TCP connection to a server on 127.0.0.1, so that a test decides when each byte goes out.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace corbelwick::shell::test {

struct RawPeer {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::string pending;  // bytes read past the last response

  // Without `wait_for_connect` the connect goes out without waiting for the server's answer (a
  // burst of connections to a server that accepts none yet); a later send waits for it.
  explicit RawPeer(int port, bool wait_for_connect = true) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{60, 0};  // a watchdog on every read: a hung server fails the test
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (wait_for_connect) {
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      return;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    EXPECT_TRUE(connected == 0 || errno == EINPROGRESS) << std::strerror(errno);
    ::fcntl(fd, F_SETFL, flags);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  ~RawPeer() { ::close(fd); }

  void send(const std::string& text) const {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }

  // The next whole response (its length from Content-Length, none for a 204), or what came
  // before the connection ended.
  std::string response() {
    while (true) {
      const auto head = pending.find("\r\n\r\n");
      if (head != std::string::npos) {
        const auto at = pending.find("Content-Length: ");
        const bool sized = at != std::string::npos && at < head;
        const std::size_t length = sized ? std::stoul(pending.substr(at + 16)) : 0;
        if (pending.size() >= head + 4 + length) {
          std::string one = pending.substr(0, head + 4 + length);
          pending.erase(0, one.size());
          return one;
        }
      }
      char buf[1024];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::exchange(pending, {});
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }

  // True when the server closed the connection with nothing more to read; false when bytes came
  // or the watchdog ran out.
  [[nodiscard]] bool closed_by_server() const {
    if (!pending.empty()) return false;
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
};

}  // namespace corbelwick::shell::test
