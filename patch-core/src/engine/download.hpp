#pragma once
// Downloading the chunks of an update into the chunk cache with a small pool of threads.

#include <cstdint>
#include <vector>

#include "engine/job.hpp"
#include "engine/store.hpp"
#include "format/error.hpp"
#include "format/records.hpp"

namespace corbelwick::platform {
class Dir;
}

namespace corbelwick {

// Makes every chunk of `chunks` present, decoded and checked, in the chunk cache of the install
// folder `root` (the cache folder is made when missing), using max(workers, 1) threads. Each
// chunk id must appear once in `chunks`. After a failure or a stop, the chunks fetched so far
// stay cached.
Status download_chunks(const platform::Dir& root, Store& store, const std::vector<Chunk>& chunks,
                       unsigned workers, const ProgressFn& progress, const CancelFlag& cancel);

// Makes one chunk present in the open cache folder `chunks_dir` (file named by the id, raw
// bytes), whose entries are never reached through a link. A file there of exactly the chunk's
// size counts as present without being read. A raised `cancel` ends the store's transfer early
// with Cancelled, and nothing of the chunk is kept.
Status fetch_chunk(Store& store, const Chunk& chunk, const platform::Dir& chunks_dir,
                   const CancelFlag* cancel = nullptr);

}  // namespace corbelwick
