#include "assemble.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "download.hpp"
#include "paths/paths.hpp"
#include "platform/beneath.hpp"
#include "platform/files.hpp"
#include "platform/ring.hpp"
#include "platform/sys_error.hpp"
#include "sha256.hpp"
#include "staging.hpp"

namespace corbelwick {
namespace {

namespace fs = std::filesystem;

// A file that ended before the bytes it was expected to hold.
PatchError io_short_read() {
  return PatchError::io(platform::SysError{platform::ErrorKind::Other, std::nullopt, "failed to fill whole buffer"});
}

// Reads exactly out.size() bytes from the current position.
Status read_exact(platform::File& file, std::span<char> out) {
  while (!out.empty()) {
    auto got = file.read(out);
    if (!got) return fail(PatchError::io(got.error()));
    if (*got == 0) return fail(io_short_read());
    out = out.subspan(*got);
  }
  return {};
}

// Reads exactly out.size() bytes at `offset`; false on any failure.
bool read_exact_at(platform::File& file, std::span<char> out, std::uint64_t offset) {
  while (!out.empty()) {
    auto got = file.read_at(out, offset);
    if (!got || *got == 0) return false;
    out = out.subspan(*got);
    offset += *got;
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
Result<bool> read_whole_if_len(const platform::Dir& dir, std::string_view rel, std::uint64_t expect,
                               ChunkBuffer& out) {
  auto file = dir.open_read(rel);
  if (!file) return fail(PatchError::io(file.error()));
  auto meta = file->metadata();
  if (!meta) return fail(PatchError::io(meta.error()));
  if (!meta->is_file || meta->len != expect) return false;
  if (auto r = read_exact(*file, std::span<char>(out.take(expect), expect)); !r) return fail(r.error());
  // A file that grew after the size test is not the chunk either.
  char extra = 0;
  auto more = file->read(std::span<char>(&extra, 1));
  if (!more) return fail(PatchError::io(more.error()));
  return *more == 0;
}

// The staged files' writer: four 4 MiB buffers in turn, each handed to the ring when full, so
// that the system writes one while the thread fills the next. A file's last bytes, its flush
// and its close go as one linked chain, after its earlier writes are done; the thread goes on
// with the next file meanwhile.
class RingWriter {
 public:
  static constexpr std::size_t kSlots = 4;

  explicit RingWriter(std::unique_ptr<platform::Ring> ring) : ring_(std::move(ring)) {
    for (Slot& slot : slots_) slot.buf = std::make_unique_for_overwrite<char[]>(kAssembleWriteBuffer);
  }

  void begin(platform::File& file, std::uint64_t offset) {
    file_ = &file;
    offset_ = offset;
    ++file_no_;
  }

  Status write(std::string_view data) {
    while (!data.empty()) {
      Slot& slot = slots_[cur_];
      const std::size_t n = std::min(data.size(), kAssembleWriteBuffer - used_);
      std::memcpy(slot.buf.get() + used_, data.data(), n);
      used_ += n;
      data.remove_prefix(n);
      if (used_ == kAssembleWriteBuffer) {
        auto t = ring_->write(*file_, std::string_view(slot.buf.get(), used_), offset_);
        if (!t) return fail(PatchError::io(t.error()));
        if (auto r = hand_over(*t); !r) return r;
      }
    }
    return {};
  }

  // The rest of the file, then its flush and close; the file is the ring's from here on.
  Status finish(platform::File&& file) {
    for (Slot& slot : slots_) {
      if (slot.file == file_no_) {
        if (auto r = ring_->wait(slot.ticket); !r) return fail(PatchError::io(r.error()));
        slot.ticket = 0;
      }
    }
    Slot& slot = slots_[cur_];
    auto t = ring_->write_flush_close(std::move(file), std::string_view(slot.buf.get(), used_), offset_);
    if (!t) return fail(PatchError::io(t.error()));
    return hand_over(*t);
  }

  Status wait_all() {
    if (auto r = ring_->wait_all(); !r) return fail(PatchError::io(r.error()));
    return {};
  }

 private:
  struct Slot {
    std::unique_ptr<char[]> buf;
    platform::Ring::Ticket ticket = 0;
    std::uint64_t file = 0;
  };

  // The current buffer now belongs to the write `ticket`; the next one is waited for.
  Status hand_over(platform::Ring::Ticket ticket) {
    slots_[cur_].ticket = ticket;
    slots_[cur_].file = file_no_;
    offset_ += used_;
    used_ = 0;
    cur_ = (cur_ + 1) % kSlots;
    Slot& next = slots_[cur_];
    if (auto r = ring_->wait(next.ticket); !r) return fail(PatchError::io(r.error()));
    next.ticket = 0;
    next.file = 0;
    return {};
  }

  // The buffers outlive the ring, whose destruction waits for the writes that use them.
  std::array<Slot, kSlots> slots_;
  std::unique_ptr<platform::Ring> ring_;
  platform::File* file_ = nullptr;
  std::uint64_t offset_ = 0;
  std::uint64_t file_no_ = 0;
  std::size_t cur_ = 0;
  std::size_t used_ = 0;
};

// Waits for everything the writer queued, unless dismissed.
class DrainOnExit {
 public:
  explicit DrainOnExit(RingWriter& out) : out_(&out) {}
  DrainOnExit(const DrainOnExit&) = delete;
  DrainOnExit& operator=(const DrainOnExit&) = delete;
  ~DrainOnExit() {
    if (out_) (void)out_->wait_all();
  }
  void dismiss() { out_ = nullptr; }

 private:
  RingWriter* out_;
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

// Pass 1 for one staged file: how much of it is already there and right. A link or any other
// entry that is not a regular file holds nothing.
Result<Job> check_staged(const platform::Dir& root, const std::string& rel, const FileEntry& file, ChunkBuffer& buf) {
  Job job;
  const auto [is_file, len] = probe_file_len(root, rel);
  if (!is_file) return job;
  auto opened = root.open_read(rel);
  if (!opened) return fail(PatchError::io(opened.error()));
  if (len == file.size) {
    auto digest = hash_file(*opened, [](std::uint64_t) {});
    if (!digest) return fail(digest.error());
    if (*digest == file.sha256) {
      job.complete = true;
      job.chunks_done = file.chunks.size();
      job.prefix = file.size;
      return job;
    }
    if (auto r = opened->seek(0); !r) return fail(PatchError::io(r.error()));
  }
  for (const Chunk& chunk : file.chunks) {
    if (job.prefix + chunk.size > len) break;
    if (auto r = read_exact(*opened, std::span<char>(buf.take(chunk.size), chunk.size)); !r) return fail(r.error());
    if (!job.hash.update_if_digest_is(buf.view(), chunk.id)) break;
    job.chunks_done += 1;
    job.prefix += chunk.size;
  }
  return job;
}

// Pass 2: drop every cache entry that no remaining write needs (temporaries included).
Status clean_cache(const platform::Dir& root, const std::unordered_map<std::string, std::uint64_t>& uses) {
  const std::string chunks = staging_rel("chunks");
  auto names = root.list(chunks);
  if (!names) return fail(PatchError::io(names.error()));
  for (const std::string& name : *names) {
    if (!uses.contains(name)) (void)root.remove_file(chunks + "/" + name);
  }
  return {};
}

// One chunk's bytes into `buf`, from the cheapest place that still holds them intact. The
// bytes that pass the test against the chunk's id are fed to the file's digest `file_hash`;
// bytes that fail it are not.
Status take_chunk(Store& store, const Chunk& chunk, const platform::Dir& root, const platform::Dir& chunks_dir,
                  const Plan& plan, Sha256& file_hash, ChunkBuffer& buf, const CancelFlag& cancel) {
  // An id that cannot name a cache file never touches the cache; the fetch refuses it.
  if (!is_chunk_id(chunk.id)) return fail(PatchError::untrusted(chunk_store_key(chunk) + " does not hash to its id"));
  if (auto got = read_whole_if_len(chunks_dir, chunk.id, chunk.size, buf);
      got && *got && file_hash.update_if_digest_is(buf.view(), chunk.id)) {
    return {};
  }
  if (const ChunkSource* src = plan.sources.find(chunk.id)) {
    // Read below the install folder, so a link put in place of the file since it was
    // planned leads nowhere.
    const std::string rel = src->path->lexically_relative(root.path()).generic_string();
    auto file = root.open_read(rel);
    if (file && read_exact_at(*file, std::span<char>(buf.take(chunk.size), chunk.size), src->offset) &&
        file_hash.update_if_digest_is(buf.view(), chunk.id)) {
      return {};
    }
  }
  // Drop a bad cache file first: the fetch would trust one of the right length.
  (void)chunks_dir.remove_file(chunk.id);
  if (auto r = fetch_chunk(store, chunk, chunks_dir, &cancel); !r) return fail(r.error());
  auto got = read_whole_if_len(chunks_dir, chunk.id, chunk.size, buf);
  if (!got) return fail(got.error());
  if (!*got || !file_hash.update_if_digest_is(buf.view(), chunk.id)) {
    return fail(PatchError::untrusted(chunk_store_key(chunk) + " does not hash to its id"));
  }
  return {};
}

}  // namespace

Result<std::string> hash_file(platform::File& file, const PositionFn& on_position) {
  file.advise_sequential();
  auto buf = std::make_unique_for_overwrite<char[]>(kHashReadBuffer);
  Sha256 sha;
  std::uint64_t read_total = 0;
  std::uint64_t reported_at = 0;
  for (;;) {
    auto got = file.read(std::span<char>(buf.get(), kHashReadBuffer));
    if (!got) return fail(PatchError::io(got.error()));
    if (*got == 0) break;
    sha.update(std::string_view(buf.get(), *got));
    read_total += *got;
    if (read_total - reported_at >= kHashReportStep) {
      if (on_position) on_position(read_total);
      reported_at = read_total;
    }
  }
  on_position(read_total);
  return sha.hex();
}

Status assemble_files(const platform::Dir& root, Store& store, const std::vector<FileEntry>& files,
                      const Plan& plan, const ProgressFn& progress, const CancelFlag& cancel) {
  const fs::path files_dir = staging_dir(root.path()) / "files";
  const std::string files_rel = staging_rel("files/");

  ChunkBuffer chunk_buf;

  // Pass 1: what earlier runs already staged.
  std::vector<Job> jobs;
  jobs.reserve(plan.stage.size());
  std::uint64_t done = 0;
  for (std::size_t k = 0; k < plan.stage.size(); ++k) {
    if (cancel.load(std::memory_order_relaxed)) return fail(PatchError::cancelled());
    const FileEntry& file = files[plan.stage[k]];
    if (auto p = safe_join(files_dir, file.path); !p) return fail(p.error());
    auto job = check_staged(root, files_rel + file.path, file, chunk_buf);
    if (!job) return fail(job.error());
    done += job->prefix;
    jobs.push_back(std::move(*job));
    if (progress) progress(assembling(file, done, plan, k));
  }

  // Pass 2: the cache keeps only chunks that a remaining write still needs.
  std::unordered_map<std::string, std::uint64_t> uses;
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    const auto& chunks = files[plan.stage[k]].chunks;
    for (std::size_t c = jobs[k].chunks_done; c < chunks.size(); ++c) uses[chunks[c].id] += 1;
  }
  if (auto r = clean_cache(root, uses); !r) return r;
  auto chunks_dir = root.open_dir(staging_rel("chunks"));
  if (!chunks_dir) return fail(PatchError::io(chunks_dir.error()));

  // Pass 3: write from each file's verified prefix on.
  RingWriter out(platform::Ring::create(64));
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    if (cancel.load(std::memory_order_relaxed)) return fail(PatchError::cancelled());
    Job& job = jobs[k];
    const FileEntry& file = files[plan.stage[k]];
    const std::string rel = files_rel + file.path;
    if (job.complete) {
      // Finished by an earlier run, perhaps for an entry with another exec flag.
      auto done_file = root.open_read(rel);
      if (!done_file) return fail(PatchError::io(done_file.error()));
      if (auto r = done_file->set_executable(file.exec); !r) return fail(PatchError::io(r.error()));
      continue;
    }
    if (auto parent = root.create_dirs(rel.substr(0, rel.rfind('/'))); !parent) {
      return fail(PatchError::io(parent.error()));
    }
    // Pass 1 found no file here when it was a link or a special entry: it goes, not its target.
    if (auto r = root.remove_if_special(rel); !r) return fail(PatchError::io(r.error()));
    auto out_file = root.open_or_create(rel);
    if (!out_file) return fail(PatchError::io(out_file.error()));
    // Leaving early, the writes queued on this file end before its descriptor closes.
    DrainOnExit drain(out);
    // Whatever follows the verified prefix is rewritten, so it goes first.
    if (auto r = out_file->set_end_of_file(job.prefix); !r) return fail(PatchError::io(r.error()));
    // Written at explicit offsets from the verified prefix on.
    out.begin(*out_file, job.prefix);
    for (std::size_t c = job.chunks_done; c < file.chunks.size(); ++c) {
      const Chunk& chunk = file.chunks[c];
      // Proves the bytes and feeds them to the file's digest.
      if (auto r = take_chunk(store, chunk, root, *chunks_dir, plan, job.hash, chunk_buf, cancel); !r) return r;
      if (auto r = out.write(chunk_buf.view()); !r) return r;
      done += chunk.size;
      if (progress) progress(assembling(file, done, plan, k));
      if (auto u = uses.find(chunk.id); u != uses.end() && --u->second == 0) {
        (void)chunks_dir->remove_file(chunk.id);
      }
    }
    if (auto r = out_file->set_executable(file.exec); !r) return fail(PatchError::io(r.error()));
    // The close reports a late write error, through the ring.
    if (auto r = out.finish(std::move(*out_file)); !r) return r;
    drain.dismiss();
    if (job.hash.hex() != file.sha256) {
      return fail(PatchError::malformed(file.path + ": assembled file does not match its manifest hash"));
    }
  }
  // Every staged file is on disk before the commit renames any.
  return out.wait_all();
}

}  // namespace corbelwick
