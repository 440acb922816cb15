#pragma once
// The operating-system side of one running instance per user: an exclusive lock on a file, and
// a Unix stream socket through which a later start talks to the one that holds the lock.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "platform/sys_error.hpp"

namespace corbelwick::platform {

using Deadline = std::chrono::steady_clock::time_point;

// An exclusive advisory lock on a file (flock), held until the object is dropped or the
// process ends.
class FileLock {
 public:
  // Opens the lock file, creating it 0600; a link in its place is refused.
  static SysResult<FileLock> open(const std::filesystem::path& path);
  // Takes the lock without waiting: false when another open file holds it.
  SysResult<bool> try_lock();

  // The lock that a program which exec'd this one kept open for it: `descriptor` must be an
  // open descriptor of the very file at `path`, and its lock is then held. Nothing otherwise,
  // and a descriptor that is not that file is left alone.
  static std::optional<FileLock> adopt(int descriptor, const std::filesystem::path& path);
  // Whether the descriptor (and so the held lock) stays open in a program this process execs.
  SysStatus keep_across_exec(bool keep);
  [[nodiscard]] int descriptor() const { return fd_.get(); }

 private:
  explicit FileLock(OwnedFd fd) : fd_(std::move(fd)) {}
  OwnedFd fd_;
};

// One end of a Unix stream connection. Failures of the transfers are texts: "timed out", or
// the system's text.
class LocalStream {
 public:
  // A socket not connected yet.
  static SysResult<LocalStream> create();
  // Connects to the socket at `path` (of any length) and makes the transfers non-blocking.
  SysStatus connect(const std::filesystem::path& path);

  std::expected<void, std::string> send_all(std::string_view data, Deadline deadline);
  // Reads until the peer closes its side; fails past `limit` bytes with "message too long".
  std::expected<std::string, std::string> read_all(std::size_t limit, Deadline deadline);
  // Tells the peer that nothing more will be sent.
  void shutdown_write();

 private:
  friend class LocalListener;
  explicit LocalStream(OwnedFd fd) : fd_(std::move(fd)) {}
  OwnedFd fd_;
};

// A listening Unix stream socket that takes connections only from processes of this user, and
// that another thread can wake.
class LocalListener {
 public:
  // Listens at `path` (of any length), replacing a socket file left there: the caller must know
  // that nobody listens there any more (it holds the lock that the listener goes with).
  static SysResult<LocalListener> listen(const std::filesystem::path& path);

  // Waits for the next connection from a process of this user; connections of other users are
  // closed unanswered. Nullopt once wake() was called, or when waiting itself fails.
  std::optional<LocalStream> accept_own_user();
  // Makes a waiting or later accept_own_user() return nullopt. Any thread.
  void wake();

 private:
  LocalListener(OwnedFd listener, OwnedFd wake_read, OwnedFd wake_write)
      : listener_(std::move(listener)), wake_read_(std::move(wake_read)), wake_write_(std::move(wake_write)) {}
  OwnedFd listener_;
  OwnedFd wake_read_;
  OwnedFd wake_write_;
};

}  // namespace corbelwick::platform
