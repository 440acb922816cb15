#include "download.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <zstd.h>
#include <zstd_errors.h>

#include "engine/durable.hpp"
#include "paths/paths.hpp"
#include "platform/beneath.hpp"
#include "platform/files.hpp"
#include "sha256.hpp"
#include "staging.hpp"

namespace corbelwick {

namespace {

// What the download threads of one download_chunks call share.
struct Shared {
  Shared(const platform::Dir& dir, const std::vector<Chunk>& list, std::uint64_t sum, Store& s, const ProgressFn& p,
         const CancelFlag& c)
      : chunks_dir(dir), chunks(list), total(sum), count(list.size()), store(s), progress(p), cancel(c) {}

  const platform::Dir& chunks_dir;
  const std::vector<Chunk>& chunks;
  const std::uint64_t total;  // sum of storedSize
  const std::uint64_t count;
  Store& store;
  const ProgressFn& progress;
  const CancelFlag& cancel;

  std::mutex queue_lock;
  std::size_t next = 0;  // front of the queue: chunks before it have been taken

  std::atomic<std::uint64_t> bytes_done{0};
  std::atomic<std::uint64_t> chunks_done{0};

  std::mutex error_lock;
  std::optional<PatchError> first_error;
  // A fetch ended by the stop: not an error of its own, so that an error met meanwhile wins.
  std::atomic<bool> stopped{false};
};

// Each lock is held for one look or one change only, never together, never across a fetch or a
// report: a slow store or a slow callback must not hold up the other threads.
void download_worker(Shared& s) {
  if (s.cancel.load()) return;
  for (;;) {
    {
      const std::lock_guard lock(s.error_lock);
      if (s.first_error) return;
    }
    const Chunk* chunk = nullptr;
    {
      const std::lock_guard lock(s.queue_lock);
      if (s.next == s.chunks.size()) return;
      chunk = &s.chunks[s.next++];
    }
    if (auto fetched = fetch_chunk(s.store, *chunk, s.chunks_dir, &s.cancel); !fetched) {
      if (fetched.error().kind() == ErrorKind::Cancelled) {
        s.stopped = true;
        return;
      }
      const std::lock_guard lock(s.error_lock);
      if (!s.first_error) s.first_error = std::move(fetched.error());
      return;
    }
    // Each report carries the values its own additions produced, so reports of different
    // threads may arrive slightly out of order but never repeat a count.
    const std::uint64_t done = s.bytes_done.fetch_add(chunk->storedSize) + chunk->storedSize;
    const std::uint64_t items = s.chunks_done.fetch_add(1) + 1;
    if (s.progress) s.progress(Progress{JobPhase::Downloading, done, s.total, items, s.count, {}});
    if (s.cancel.load()) return;
  }
}

}  // namespace

Status download_chunks(const platform::Dir& root, Store& store, const std::vector<Chunk>& chunks, unsigned workers,
                       const ProgressFn& progress, const CancelFlag& cancel) {
  std::uint64_t total = 0;
  for (const auto& c : chunks) total += c.storedSize;
  if (chunks.empty()) return cancel.load() ? fail(PatchError::cancelled()) : Status{};
  // The cache folder is opened once, below the root and through no link.
  auto chunks_dir = root.create_dirs(staging_rel("chunks"));
  if (!chunks_dir) return fail(PatchError::io(chunks_dir.error()));
  Shared shared(*chunks_dir, chunks, total, store, progress, cancel);

  const unsigned n = std::max(workers, 1u);
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    try {
      threads.emplace_back(download_worker, std::ref(shared));
    } catch (const std::system_error& e) {
      // The threads already running stop at their next look at the error.
      const std::lock_guard lock(shared.error_lock);
      if (!shared.first_error) shared.first_error = PatchError::io(platform::from_errno(e.code().value()));
      break;
    }
  }
  for (auto& t : threads) t.join();

  if (shared.first_error) return fail(std::move(*shared.first_error));
  if (cancel.load() || shared.stopped.load()) return fail(PatchError::cancelled());
  return {};
}

Status fetch_chunk(Store& store, const Chunk& chunk, const platform::Dir& chunks_dir, const CancelFlag* cancel) {
  // No bytes hash to an id of another form, and such an id must never become a file name.
  if (!is_chunk_id(chunk.id)) return fail(PatchError::untrusted(chunk_store_key(chunk) + " does not hash to its id"));
  // Taken on trust by its length; the assembly proves the bytes before it uses them.
  if (const auto probe = probe_file_len(chunks_dir, chunk.id); probe.is_file && probe.len == chunk.size) return {};

  const std::string key = chunk_store_key(chunk);
  // The known length bounds what a store that never stops sending can make us hold.
  auto body = store.get(key, GetOptions{cancel, chunk.storedSize});
  if (!body) return fail(std::move(body.error()));
  if (body->size() != chunk.storedSize) {
    return fail(PatchError::untrusted(key + ": " + std::to_string(body->size()) + " bytes, the manifest says " +
                                      std::to_string(chunk.storedSize)));
  }

  std::string raw;
  if (chunk.storedSize >= chunk.size) {
    raw = std::move(*body);
  } else {
    // Exactly `size` bytes of room: a frame that would decode to more fails here instead of
    // growing the buffer.
    raw.resize(chunk.size);
    const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!dctx) {
      return fail(PatchError::malformed(key + ": " + ZSTD_getErrorString(ZSTD_error_memory_allocation)));
    }
    const std::size_t n = ZSTD_decompressDCtx(dctx.get(), raw.data(), raw.size(), body->data(), body->size());
    if (ZSTD_isError(n)) return fail(PatchError::malformed(key + ": " + ZSTD_getErrorName(n)));
    raw.resize(n);
  }

  if (raw.size() != chunk.size || sha256_hex(raw) != chunk.id) {
    return fail(PatchError::untrusted(key + " does not hash to its id"));
  }
  return write_atomic(chunks_dir, chunk.id, raw, *platform::real_clock(), FolderFlush::No);
}

}  // namespace corbelwick
