/*
 * Lets processes on one machine talk over Unix sockets, and guards files with an flock that can be
 * handed across an exec. A client creates a LocalStream, connects, sends, shuts down its writing
 * side and reads until the peer does the same; a listener hands out streams from accept_own_user
 * until wake is called. Connected streams are non-blocking, so wait_fd does the waiting and one
 * deadline covers a whole send or read.
 */
#include "platform/local_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corbelwick::platform {
namespace {

namespace fs = std::filesystem;

std::string sys_text(int err) { return from_errno(err).text; }

// Waits for `events` on fd until `deadline`; false on timeout.
bool wait_fd(int fd, short events, Deadline deadline) {
  while (true) {
    // Worked out anew each round, so interrupted waits do not push the deadline back. It rounds
    // down: less than a millisecond left counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // poll also reports hang-ups and errors this way, whatever was asked for; the send or recv
    // that follows then brings out the actual result.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// The address of the socket file at `path`, valid while `folder` is kept.
struct SocketAddress {
  sockaddr_un addr{};
  // Set only for long paths. The address names this descriptor by number, so it must stay open
  // until connect or bind has returned.
  OwnedFd folder;
};

// A path longer than an address holds (a deep runtime folder) is reached through a descriptor
// of its folder, as /proc/self/fd/<n>/<name>: the very same file in the very same folder, so it
// is exactly as private as the folder.
SysResult<SocketAddress> socket_address(const fs::path& path) {
  // One byte is kept for the closing zero; Linux has 108 bytes in sun_path, which leaves 107.
  constexpr std::size_t longest = sizeof(sockaddr_un::sun_path) - 1;
  SocketAddress a;
  a.addr.sun_family = AF_UNIX;
  std::string p = path.string();
  if (p.size() > longest) {
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    a.folder = OwnedFd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (a.folder.get() < 0) return std::unexpected(last_error());
    p = "/proc/self/fd/" + std::to_string(a.folder.get()) + "/" + path.filename().string();
    // The folder part is short now, so only a long file name can still fail here.
    if (p.size() > longest)
      return std::unexpected(SysError{ErrorKind::Other, std::nullopt, path.string() + ": name too long for a socket"});
  }
  std::memcpy(a.addr.sun_path, p.c_str(), p.size() + 1);
  return a;
}

}  // namespace

// Opens or creates the file without taking the lock; try_lock does that. O_NOFOLLOW refuses a link
// as the last part of the path.
SysResult<FileLock> FileLock::open(const fs::path& path) {
  OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return std::unexpected(last_error());
  return FileLock(std::move(fd));
}

// False means that another open of the file holds the lock, which is an ordinary answer and not an
// error. The lock goes when the last descriptor of this open file is closed.
SysResult<bool> FileLock::try_lock() {
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return std::unexpected(last_error());
}

// Takes over a lock descriptor inherited through exec, given only its number. The number could by
// now mean something else, so it is accepted only if it is open on the very file that `path`
// names.
std::optional<FileLock> FileLock::adopt(int descriptor, const fs::path& path) {
  if (descriptor < 0) return std::nullopt;
  struct stat held{};
  struct stat named{};
  if (::fstat(descriptor, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return std::nullopt;
  // Device and inode together identify a file. lstat does not follow links, so a link placed at
  // the path does not match.
  if (!S_ISREG(held.st_mode) || held.st_dev != named.st_dev || held.st_ino != named.st_ino) return std::nullopt;
  // Ownership passes here: before this line a refusal leaves the descriptor open, after it a
  // refusal closes it.
  FileLock lock{OwnedFd(descriptor)};
  // The lock belongs to the open file, which the exec kept: taking it again succeeds at once.
  if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  // The descriptor had to survive one exec; set back to close-on-exec, it does not leak into
  // programs started later.
  if (!lock.keep_across_exec(false)) return std::nullopt;
  return lock;
}

// The flag has to be cleared before the exec that hands the lock on, since descriptors are opened
// here with close-on-exec set.
SysStatus FileLock::keep_across_exec(bool keep) {
  if (::fcntl(fd_.get(), F_SETFD, keep ? 0 : FD_CLOEXEC) != 0) return std::unexpected(last_error());
  return {};
}

SysResult<LocalStream> LocalStream::create() {
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(last_error());
  return LocalStream(std::move(fd));
}

// Connects while the socket still blocks and only then makes it non-blocking, so that send_all and
// read_all can keep to their deadlines.
SysStatus LocalStream::connect(const fs::path& path) {
  const auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());
  if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address->addr), sizeof address->addr) != 0) {
    return std::unexpected(last_error());
  }
  ::fcntl(fd_.get(), F_SETFL, O_NONBLOCK);
  return {};
}

std::expected<void, std::string> LocalStream::send_all(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    if (!wait_fd(fd_.get(), POLLOUT, deadline)) return std::unexpected(std::string("timed out"));
    // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE, which by
    // default ends the process; this way it is an EPIPE error.
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(sys_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The message ends when the peer closes or shuts down its writing side; there is no length or end
// mark. What arrived before an error or timeout is dropped.
std::expected<std::string, std::string> LocalStream::read_all(std::size_t limit, Deadline deadline) {
  std::string out;
  char buf[4096];
  while (true) {
    if (!wait_fd(fd_.get(), POLLIN, deadline)) return std::unexpected(std::string("timed out"));
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(sys_text(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after appending, so the string may pass the limit by up to one buffer before it is
    // refused. Exactly `limit` bytes are accepted.
    if (out.size() > limit) return std::unexpected(std::string("message too long"));
  }
}

// Tells the peer that the message is complete, while the answer can still be read on the same
// socket.
void LocalStream::shutdown_write() { ::shutdown(fd_.get(), SHUT_WR); }

// Removes the old socket file first, because bind fails on an existing name even when its process
// is long gone. The name is taken from a running listener too, so callers must know that none is
// using it.
SysResult<LocalListener> LocalListener::listen(const fs::path& path) {
  ::unlink(path.c_str());
  OwnedFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return std::unexpected(last_error());
  const auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address->addr), sizeof address->addr) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    const SysError e = last_error();
    return std::unexpected(e.with_text(path.string() + ": " + e.text));
  }
  // Lets wake interrupt a poll that has no timeout.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  return LocalListener(std::move(listener), OwnedFd(pipe_fds[0]), OwnedFd(pipe_fds[1]));
}

// Blocks until a process of this user connects; empty once woken or when poll fails.
std::optional<LocalStream> LocalListener::accept_own_user() {
  while (true) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Checked before the listener, so a wake wins over a waiting connection. The byte is not read
    // from the pipe, so later calls also return at once.
    if (fds[1].revents != 0) return std::nullopt;
    OwnedFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (conn.get() < 0) continue;
    ucred peer{};
    socklen_t len = sizeof peer;
    // The kernel records the peer's user when it connects, so the client cannot make it up. A
    // connection from another user is closed as `conn` leaves scope, and the wait goes on.
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) continue;
    return LocalStream(std::move(conn));
  }
}

void LocalListener::wake() {
  const char byte = 1;
  (void)!::write(wake_write_.get(), &byte, 1);
}

}  // namespace corbelwick::platform
