#pragma once
// File writes, flushes and closes that the system carries out while the one thread
// that queued them goes on (io_uring). The bytes of a queued write must stay untouched until
// wait() says that write is done.

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/files.hpp"
#include "platform/sys_error.hpp"

namespace corbelwick::platform {

class Ring {
 public:
  using Ticket = std::uint64_t;  // 0 names nothing

  // A ring with room for `depth` operations under way. Where the system offers no ring, or
  // lacks an operation it needs, the ring does each operation when it is asked instead.
  static std::unique_ptr<Ring> create(unsigned depth);
  // One that always does each operation when it is asked.
  static std::unique_ptr<Ring> create_immediate();
  // Whether operations run while the thread goes on.
  [[nodiscard]] bool queued() const;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  // Waits for everything queued.
  ~Ring();

  // Queues a write of all of `bytes` at `offset`.
  SysResult<Ticket> write(const File& file, std::string_view bytes, std::uint64_t offset);
  // Queues, each to start only after the one before succeeded: the write (none when `bytes`
  // is empty), a flush of the file to disk, and its close. The ticket is the write's.
  SysResult<Ticket> write_flush_close(File&& file, std::string_view bytes, std::uint64_t offset);

  // Waits until the operation `ticket` is done; then the first failure of any write, flush or
  // close so far, if there was one.
  SysStatus wait(Ticket ticket);
  // Waits until everything queued is done; the first failure, if any.
  SysStatus wait_all();

 private:
  struct State;
  explicit Ring(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace corbelwick::platform
