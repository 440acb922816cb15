#include "assemble.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "download.hpp"
#include "engine/state.hpp"
#include "paths/paths.hpp"
#include "platform/files.hpp"
#include "platform/sys_error.hpp"
#include "sha256.hpp"
#include "staging.hpp"

namespace corbelwick {
namespace {

namespace fs = std::filesystem;

PatchError io_errno() { return PatchError::io(platform::last_error()); }
PatchError io_code(const std::error_code& ec) { return PatchError::io(platform::from_errno(ec.value())); }
// A file that ended before the bytes it was expected to hold.
PatchError io_short_read() {
  return PatchError::io(platform::SysError{platform::ErrorKind::Other, std::nullopt, "failed to fill whole buffer"});
}

using Fd = platform::OwnedFd;

Fd open_read(const fs::path& p) { return Fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)); }

ssize_t read_retrying(int fd, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Reads exactly n bytes from the current position.
Status read_exact(int fd, char* out, std::size_t n) {
  std::size_t have = 0;
  while (have < n) {
    const ssize_t got = read_retrying(fd, out + have, n - have);
    if (got < 0) return fail(io_errno());
    if (got == 0) return fail(io_short_read());
    have += static_cast<std::size_t>(got);
  }
  return {};
}

// Reads exactly n bytes at `offset`; false on any failure.
bool pread_exact(int fd, char* out, std::size_t n, std::uint64_t offset) {
  std::size_t have = 0;
  while (have < n) {
    const ssize_t got = ::pread(fd, out + have, n - have, static_cast<off_t>(offset + have));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    have += static_cast<std::size_t>(got);
  }
  return true;
}

// One chunk's bytes, held whole. The memory stays for the next chunk: allocating and clearing
// a fresh megabyte for every chunk costs more than reading it.
class ChunkBuffer {
 public:
  // Room for n bytes, contents unspecified until written.
  char* take(std::size_t n) {
    if (n > capacity_) {
      data_ = std::make_unique_for_overwrite<char[]>(n);
      capacity_ = n;
    }
    size_ = n;
    return data_.get();
  }
  [[nodiscard]] std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// The whole file into `out`: true when it is a regular file of exactly `expect` bytes, false
// (and nothing read) for another length, since nothing of it would be used; or an error.
Result<bool> read_whole_if_len(const fs::path& p, std::uint64_t expect, ChunkBuffer& out) {
  Fd fd = open_read(p);
  if (fd.get() < 0) return fail(io_errno());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(io_errno());
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != expect) return false;
  if (auto r = read_exact(fd.get(), out.take(expect), expect); !r) return fail(r.error());
  // A file that grew after the size test is not the chunk either.
  char extra = 0;
  const ssize_t more = read_retrying(fd.get(), &extra, 1);
  if (more < 0) return fail(io_errno());
  return more == 0;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// A staged file's writer: the 4 MiB buffer in front of the descriptor, shared by the files one
// after the other.
class BufferedWriter {
 public:
  BufferedWriter(int fd, char* buf) : fd_(fd), buf_(buf) {}

  Status write(std::string_view data) {
    while (!data.empty()) {
      const std::size_t n = std::min(data.size(), kAssembleWriteBuffer - used_);
      std::memcpy(buf_ + used_, data.data(), n);
      used_ += n;
      data.remove_prefix(n);
      if (used_ == kAssembleWriteBuffer) {
        if (auto r = flush(); !r) return r;
      }
    }
    return {};
  }

  Status flush() {
    std::size_t off = 0;
    while (off < used_) {
      const ssize_t put = ::write(fd_, buf_ + off, used_ - off);
      if (put < 0) {
        if (errno == EINTR) continue;
        return fail(io_errno());
      }
      off += static_cast<std::size_t>(put);
    }
    used_ = 0;
    return {};
  }

 private:
  int fd_;
  char* buf_;
  std::size_t used_ = 0;
};

struct Job {
  std::uint64_t chunks_done = 0;
  std::uint64_t prefix = 0;
  Sha256 hash;
  bool complete = false;
};

Progress assembling(const FileEntry& file, std::uint64_t done, const Plan& plan, std::size_t k) {
  return Progress{JobPhase::Assembling, done, plan.stageBytes, k, plan.stage.size(), file.path};
}

// Pass 1 for one staged file: how much of it is already there and right.
Result<Job> check_staged(const fs::path& p, const FileEntry& file, ChunkBuffer& buf) {
  Job job;
  const auto [is_file, len] = probe_file_len(p);
  if (is_file && len == file.size) {
    auto digest = hash_file(p, [](std::uint64_t) {});
    if (!digest) return fail(digest.error());
    if (*digest == file.sha256) {
      job.complete = true;
      job.chunks_done = file.chunks.size();
      job.prefix = file.size;
      return job;
    }
  }
  if (!is_file) return job;
  Fd fd = open_read(p);
  if (fd.get() < 0) return fail(io_errno());
  for (const Chunk& chunk : file.chunks) {
    if (job.prefix + chunk.size > len) break;
    if (auto r = read_exact(fd.get(), buf.take(chunk.size), chunk.size); !r) return fail(r.error());
    if (!job.hash.update_if_digest_is(buf.view(), chunk.id)) break;
    job.chunks_done += 1;
    job.prefix += chunk.size;
  }
  return job;
}

// Pass 2: drop every cache entry that no remaining write needs (temporaries included).
Status clean_cache(const fs::path& chunks_dir, const std::unordered_map<std::string, std::uint64_t>& uses) {
  std::error_code ec;
  fs::directory_iterator it(chunks_dir, ec);
  if (ec) return fail(io_code(ec));
  std::vector<fs::path> doomed;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // A folder listing cannot go on past a read error; what it did not reach is dropped by a
    // later run.
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!uses.contains(name)) doomed.push_back(it->path());
  }
  for (const fs::path& p : doomed) remove_quietly(p);
  return {};
}

// One chunk's bytes into `buf`, from the cheapest place that still holds them intact. The
// bytes that pass the test against the chunk's id are fed to the file's digest `file_hash`;
// bytes that fail it are not.
Status take_chunk(Store& store, const Chunk& chunk, const fs::path& chunks_dir, const Plan& plan, Sha256& file_hash,
                  ChunkBuffer& buf) {
  // An id that cannot name a cache file never touches the cache; the fetch refuses it.
  if (!is_chunk_id(chunk.id)) return fail(PatchError::untrusted(chunk_store_key(chunk) + " does not hash to its id"));
  const fs::path cached = chunks_dir / chunk.id;
  if (auto got = read_whole_if_len(cached, chunk.size, buf);
      got && *got && file_hash.update_if_digest_is(buf.view(), chunk.id)) {
    return {};
  }
  if (const ChunkSource* src = plan.sources.find(chunk.id)) {
    Fd fd = open_read(*src->path);
    if (fd.get() >= 0 && pread_exact(fd.get(), buf.take(chunk.size), chunk.size, src->offset) &&
        file_hash.update_if_digest_is(buf.view(), chunk.id)) {
      return {};
    }
  }
  // Drop a bad cache file first: the fetch would trust one of the right length.
  remove_quietly(cached);
  if (auto r = fetch_chunk(store, chunk, chunks_dir); !r) return fail(r.error());
  auto got = read_whole_if_len(cached, chunk.size, buf);
  if (!got) return fail(got.error());
  if (!*got || !file_hash.update_if_digest_is(buf.view(), chunk.id)) {
    return fail(PatchError::untrusted(chunk_store_key(chunk) + " does not hash to its id"));
  }
  return {};
}

}  // namespace

Result<std::string> hash_file(const fs::path& path, const PositionFn& on_position) {
  Fd fd = open_read(path);
  if (fd.get() < 0) return fail(io_errno());
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  auto buf = std::make_unique_for_overwrite<char[]>(kHashReadBuffer);
  Sha256 sha;
  std::uint64_t read_total = 0;
  std::uint64_t reported_at = 0;
  for (;;) {
    const ssize_t got = read_retrying(fd.get(), buf.get(), kHashReadBuffer);
    if (got < 0) return fail(io_errno());
    if (got == 0) break;
    sha.update(std::string_view(buf.get(), static_cast<std::size_t>(got)));
    read_total += static_cast<std::uint64_t>(got);
    if (read_total - reported_at >= kHashReportStep) {
      on_position(read_total);
      reported_at = read_total;
    }
  }
  on_position(read_total);
  return sha.hex();
}

Status assemble_files(const fs::path& root, Store& store, const std::vector<FileEntry>& files, const Plan& plan,
                      const ProgressFn& progress, const CancelFlag& cancel) {
  const fs::path files_dir = staging_dir(root) / "files";
  const fs::path chunks_dir = staging_dir(root) / "chunks";

  ChunkBuffer chunk_buf;

  // Pass 1: what earlier runs already staged.
  std::vector<Job> jobs;
  jobs.reserve(plan.stage.size());
  std::uint64_t done = 0;
  for (std::size_t k = 0; k < plan.stage.size(); ++k) {
    if (cancel.load(std::memory_order_relaxed)) return fail(PatchError::cancelled());
    const FileEntry& file = files[plan.stage[k]];
    auto p = safe_join(files_dir, file.path);
    if (!p) return fail(p.error());
    auto job = check_staged(*p, file, chunk_buf);
    if (!job) return fail(job.error());
    done += job->prefix;
    jobs.push_back(std::move(*job));
    progress(assembling(file, done, plan, k));
  }

  // Pass 2: the cache keeps only chunks that a remaining write still needs.
  std::unordered_map<std::string, std::uint64_t> uses;
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    const auto& chunks = files[plan.stage[k]].chunks;
    for (std::size_t c = jobs[k].chunks_done; c < chunks.size(); ++c) uses[chunks[c].id] += 1;
  }
  if (auto r = clean_cache(chunks_dir, uses); !r) return r;

  // Pass 3: write from each file's verified prefix on.
  const auto write_buf = std::make_unique_for_overwrite<char[]>(kAssembleWriteBuffer);
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    if (cancel.load(std::memory_order_relaxed)) return fail(PatchError::cancelled());
    Job& job = jobs[k];
    if (job.complete) continue;
    const FileEntry& file = files[plan.stage[k]];
    auto p = safe_join(files_dir, file.path);
    if (!p) return fail(p.error());
    std::error_code ec;
    fs::create_directories(p->parent_path(), ec);
    if (ec) return fail(io_code(ec));
    Fd fd(::open(p->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (fd.get() < 0) return fail(io_errno());
    // Whatever follows the verified prefix is rewritten, so it goes first.
    if (::ftruncate(fd.get(), static_cast<off_t>(job.prefix)) != 0) return fail(io_errno());
    if (::lseek(fd.get(), static_cast<off_t>(job.prefix), SEEK_SET) < 0) return fail(io_errno());

    BufferedWriter out(fd.get(), write_buf.get());
    for (std::size_t c = job.chunks_done; c < file.chunks.size(); ++c) {
      const Chunk& chunk = file.chunks[c];
      // Proves the bytes and feeds them to the file's digest.
      if (auto r = take_chunk(store, chunk, chunks_dir, plan, job.hash, chunk_buf); !r) return r;
      if (auto r = out.write(chunk_buf.view()); !r) return r;
      done += chunk.size;
      progress(assembling(file, done, plan, k));
      if (auto u = uses.find(chunk.id); u != uses.end() && --u->second == 0) {
        remove_quietly(chunks_dir / chunk.id);
      }
    }
    if (auto r = out.flush(); !r) return r;
    if (::fsync(fd.get()) != 0) return fail(io_errno());
    // close() can report a late write error.
    if (::close(fd.release()) != 0) return fail(io_errno());
    if (job.hash.hex() != file.sha256) {
      return fail(PatchError::malformed(file.path + ": assembled file does not match its manifest hash"));
    }
  }
  return {};
}

}  // namespace corbelwick
