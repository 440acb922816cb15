#pragma once
// What an update has to do, decided from the manifests, paths and file sizes alone: files to
// keep, to re-flag, to build in staging and to delete, chunks to fetch or copy from installed
// files, and the peak disk space the update takes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/state.hpp"
#include "format/error.hpp"
#include "format/records.hpp"
#include "platform/beneath.hpp"

namespace corbelwick {

// Headroom added to every update's peak extra disk space.
inline constexpr std::uint64_t kNeedSlack = 67108864;

struct ChunkSource {
  // The installed file, shared by every chunk taken from it: a build of a million chunks
  // would otherwise hold a million copies of a few hundred thousand paths.
  std::shared_ptr<const std::filesystem::path> path;
  std::uint64_t offset = 0;  // where the chunk starts in it
};

// Chunk id -> installed copy. A build has about a million chunks, so the ids of 64 lower-case
// hex digits (every id of a checked manifest) are kept as their 32 bytes in one flat table
// instead of a million keyed nodes. Any other id, which only an installed manifest copy can
// hold (it is not checked again), goes to an ordinary map beside it and is found as before.
// References into the map last until the next insertion.
class ChunkSources {
 public:
  void reserve(std::size_t count);
  // Adds the source unless the id has one already; true when it was added.
  bool add(std::string_view id, ChunkSource source);
  // add() for each chunk of a file, in order, at the running offset of the chunks before it.
  void add_file(const std::vector<Chunk>& chunks, const std::shared_ptr<const std::filesystem::path>& path);
  // The source of `id`, a default one added first when there is none.
  ChunkSource& operator[](std::string_view id);
  [[nodiscard]] const ChunkSource* find(std::string_view id) const;
  [[nodiscard]] bool contains(std::string_view id) const { return find(id) != nullptr; }
  [[nodiscard]] std::size_t size() const { return entries_.size() + others_.size(); }
  [[nodiscard]] bool empty() const { return size() == 0; }

 private:
  using Digest = std::array<unsigned char, 32>;
  struct Entry {
    Digest id;
    ChunkSource source;
  };
  static bool to_digest(std::string_view id, Digest& out);
  // The slot that holds `id`, or the empty slot where it would go.
  [[nodiscard]] std::size_t slot_of(const Digest& id) const;
  [[nodiscard]] std::size_t home_slot(const Digest& id) const;
  static std::uint64_t tag_of(const Digest& id);
  std::pair<ChunkSource*, bool> emplace_digest(const Digest& id);
  void rehash(std::size_t slot_count);
  // Inserts a default source unless `id` has one; gives the source and whether it is new.
  std::pair<ChunkSource*, bool> emplace(std::string_view id);

  std::vector<Entry> entries_;
  // Entry index + 1 in the low half, 0 marking an empty slot; in the high half a tag taken
  // from the id, so that a probe passing over other ids rarely has to read their entries.
  std::vector<std::uint64_t> slots_;
  int shift_ = 64;                    // 64 - log2 of the slot count
  std::unordered_map<std::string, ChunkSource> others_;
};

struct Plan {
  std::vector<std::size_t> stage;   // indices into the planned file list, manifest order
  std::vector<std::size_t> chmod;   // kept files whose exec flag changes, manifest order
  std::vector<std::string> deletes;  // installed paths the new build lacks, byte order
  std::vector<Chunk> download;      // distinct chunks to fetch, in order of first need
  ChunkSources sources;             // chunk id -> installed copy
  std::uint64_t downloadBytes = 0;
  std::uint64_t stageBytes = 0;
  std::uint64_t reuseBytes = 0;
  std::uint64_t needBytes = 0;
};

// Plans the update to `files` of the install folder `root` (nullopt when it does not exist yet),
// which holds `installed`, the state its caller loaded (nullopt: nothing installed). A non-empty
// `restrict_to` names paths that are rebuilt even when they look intact (repair). Reads file
// sizes only; changes nothing on disk.
Result<Plan> plan_update(const std::optional<platform::Dir>& root, const std::optional<InstalledState>& installed,
                         const std::vector<FileEntry>& files, const std::unordered_set<std::string>& restrict_to);

}  // namespace corbelwick
