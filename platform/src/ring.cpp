#include "platform/ring.hpp"

#include <liburing.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <unordered_map>


namespace corbelwick::platform {

namespace {

enum class Kind { Write, Flush, Close };

struct Op {
  Kind kind = Kind::Flush;
  int fd = -1;                   // the descriptor a close owns, or the one a write writes to
  std::string_view bytes;        // what a write must put (the caller keeps it until the wait)
  std::uint64_t offset = 0;
  bool chained = false;          // a write followed by a flush and a close
  std::uint64_t partner = 0;     // a close: its chain's write, 0 when it has none
  bool close_after = false;      // a write: its chain's close was cancelled before it was seen

  static Op write(int fd, std::string_view bytes, std::uint64_t offset, bool chained) {
    Op op;
    op.kind = Kind::Write;
    op.fd = fd;
    op.bytes = bytes;
    op.offset = offset;
    op.chained = chained;
    return op;
  }
  static Op close(int fd, std::uint64_t partner) {
    Op op;
    op.kind = Kind::Close;
    op.fd = fd;
    op.partner = partner;
    return op;
  }
};

// All of `bytes` at `offset`.
SysStatus write_at(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(from_errno(errno));
    if (n == 0) return std::unexpected(SysError{ErrorKind::Other, std::nullopt, "failed to write whole buffer"});
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

struct Ring::State {
  io_uring ring{};
  bool queued = false;  // false: every operation runs at once, in the calling thread
  unsigned depth = 0;
  Ticket next = 1;
  std::unordered_map<Ticket, Op> under_way;
  std::optional<SysError> first_error;

  void failed(SysError e) {
    if (!first_error) first_error = std::move(e);
  }
  // Done at once: the failure is kept for the waits, as a queued one would be, and returned.
  std::unexpected<SysError> failed_now(const SysError& e) {
    failed(e);
    return std::unexpected(e);
  }

  // Takes one completion, waiting for it.
  void reap_one() {
    io_uring_cqe* cqe = nullptr;
    int rc = 0;
    do {
      rc = io_uring_wait_cqe(&ring, &cqe);
    } while (rc == -EINTR);
    if (rc < 0) {
      // The ring itself broke: nothing queued can be trusted to finish.
      failed(from_errno(-rc));
      for (auto& [ticket, op] : under_way) {
        if (op.kind == Kind::Close) ::close(op.fd);
      }
      under_way.clear();
      return;
    }
    const Ticket ticket = io_uring_cqe_get_data64(cqe);
    const int res = cqe->res;
    io_uring_cqe_seen(&ring, cqe);
    const auto it = under_way.find(ticket);
    if (it == under_way.end()) return;
    const Op op = it->second;
    under_way.erase(it);
    switch (op.kind) {
      case Kind::Write:
        if (res < 0) {
          failed(from_errno(-res));
        } else if (static_cast<std::size_t>(res) != op.bytes.size()) {
          finish_short_write(op, static_cast<std::size_t>(res));
        }
        if (op.close_after) ::close(op.fd);
        break;
      case Kind::Flush:
        if (res < 0 && res != -ECANCELED) failed(from_errno(-res));
        break;
      case Kind::Close:
        // A chain cut short by an earlier failure never reached its close.
        if (res == -ECANCELED) {
          // The descriptor stays open while its write may still be finished by hand.
          if (const auto w = under_way.find(op.partner); op.partner != 0 && w != under_way.end()) {
            w->second.close_after = true;
          } else {
            ::close(op.fd);
          }
        } else if (res < 0) {
          failed(from_errno(-res));
        }
        break;
    }
  }

  // A short write cut its chain: the flush after it was cancelled and its close only
  // closes. The rest is written and flushed here, so that a full disk is reported as such
  // (the next write says why) and a write that then succeeds still reaches the disk.
  void finish_short_write(const Op& op, std::size_t written) {
    const auto rest = op.bytes.substr(written);
    if (auto r = write_at(op.fd, rest, op.offset + written); !r) {
      failed(r.error());
      return;
    }
    if (op.chained) {
      int rc = 0;
      do {
        rc = ::fsync(op.fd);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) failed(from_errno(errno));
    }
  }

  // Room for n more operations, both in the queue and among those under way.
  void make_room(unsigned n) {
    while (!under_way.empty() && under_way.size() + n > depth) reap_one();
    if (io_uring_sq_space_left(&ring) < n) io_uring_submit(&ring);
  }

  io_uring_sqe* take(Op op, Ticket& ticket) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    ticket = next++;
    io_uring_sqe_set_data64(sqe, ticket);
    under_way.emplace(ticket, op);
    return sqe;
  }

  void submit() {
    int rc = 0;
    do {
      rc = io_uring_submit(&ring);
    } while (rc == -EINTR);
    if (rc < 0) failed(from_errno(-rc));
  }
};

Ring::Ring(std::unique_ptr<State> state) : s_(std::move(state)) {}

std::unique_ptr<Ring> Ring::create(unsigned depth) {
  auto state = std::make_unique<State>();
  state->depth = std::max(depth, 4u);
  if (io_uring_queue_init(state->depth, &state->ring, 0) == 0) {
    // An older kernel may lack an operation that a chain needs; then everything runs at once.
    io_uring_probe* probe = io_uring_get_probe_ring(&state->ring);
    bool all = probe != nullptr;
    for (const int op : {IORING_OP_WRITE, IORING_OP_FSYNC, IORING_OP_CLOSE}) {
      all = all && io_uring_opcode_supported(probe, op);
    }
    if (probe) io_uring_free_probe(probe);
    if (all) {
      state->queued = true;
    } else {
      io_uring_queue_exit(&state->ring);
    }
  }
  // No ring (switched off, filtered, too old): the same operations, each done when asked.
  return std::unique_ptr<Ring>(new Ring(std::move(state)));
}

std::unique_ptr<Ring> Ring::create_immediate() { return std::unique_ptr<Ring>(new Ring(std::make_unique<State>())); }

bool Ring::queued() const { return s_->queued; }

Ring::~Ring() {
  (void)wait_all();
  if (s_->queued) io_uring_queue_exit(&s_->ring);
}

SysResult<Ring::Ticket> Ring::write(const File& file, std::string_view bytes, std::uint64_t offset) {
  if (!s_->queued) {
    if (auto r = write_at(file.fd_.get(), bytes, offset); !r) return s_->failed_now(r.error());
    return 0;
  }
  s_->make_room(1);
  Ticket ticket = 0;
  io_uring_sqe* sqe = s_->take(Op::write(file.fd_.get(), bytes, offset, false), ticket);
  io_uring_prep_write(sqe, file.fd_.get(), bytes.data(), static_cast<unsigned>(bytes.size()), offset);
  s_->submit();
  if (s_->first_error) return std::unexpected(*s_->first_error);
  return ticket;
}

SysResult<Ring::Ticket> Ring::write_flush_close(File&& file, std::string_view bytes, std::uint64_t offset) {
  if (!s_->queued) {
    if (auto r = write_at(file.fd_.get(), bytes, offset); !r) return s_->failed_now(r.error());
    if (auto r = file.flush(); !r) return s_->failed_now(r.error());
    if (auto r = file.close(); !r) return s_->failed_now(r.error());
    return 0;
  }
  s_->make_room(3);
  const int fd = file.fd_.release();
  Ticket write_ticket = 0;
  Ticket ticket = 0;
  if (!bytes.empty()) {
    io_uring_sqe* w = s_->take(Op::write(fd, bytes, offset, true), write_ticket);
    io_uring_prep_write(w, fd, bytes.data(), static_cast<unsigned>(bytes.size()), offset);
    w->flags |= IOSQE_IO_LINK;
  }
  io_uring_sqe* f = s_->take(Op{}, ticket);  // a flush
  io_uring_prep_fsync(f, fd, 0);
  f->flags |= IOSQE_IO_LINK;
  io_uring_sqe* c = s_->take(Op::close(fd, write_ticket), ticket);
  io_uring_prep_close(c, fd);
  s_->submit();
  if (s_->first_error) return std::unexpected(*s_->first_error);
  return write_ticket;
}

SysStatus Ring::wait(Ticket ticket) {
  while (ticket != 0 && s_->under_way.contains(ticket)) s_->reap_one();
  if (s_->first_error) return std::unexpected(*s_->first_error);
  return {};
}

SysStatus Ring::wait_all() {
  while (!s_->under_way.empty()) s_->reap_one();
  if (s_->first_error) return std::unexpected(*s_->first_error);
  return {};
}

}  // namespace corbelwick::platform
