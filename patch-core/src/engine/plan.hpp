#pragma once
// What an update has to do, decided from the manifests, paths and file sizes alone: files to
// keep, to re-flag, to build in staging and to delete, chunks to fetch or copy from installed
// files, and the peak disk space the update takes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "format/error.hpp"
#include "format/records.hpp"

namespace corbelwick {

// Headroom added to every update's peak extra disk space.
inline constexpr std::uint64_t kNeedSlack = 67108864;

struct ChunkSource {
  std::filesystem::path path;  // the installed file
  std::uint64_t offset = 0;    // where the chunk starts in it
};

struct Plan {
  std::vector<std::size_t> stage;   // indices into the planned file list, manifest order
  std::vector<std::size_t> chmod;   // kept files whose exec flag changes, manifest order
  std::vector<std::string> deletes;  // installed paths the new build lacks, byte order
  std::vector<Chunk> download;      // distinct chunks to fetch, in order of first need
  std::unordered_map<std::string, ChunkSource> sources;  // chunk id -> installed copy
  std::uint64_t downloadBytes = 0;
  std::uint64_t stageBytes = 0;
  std::uint64_t reuseBytes = 0;
  std::uint64_t needBytes = 0;
};

// Plans the update of the install at `root` to `files`. A non-empty `restrict_to` names paths
// that are rebuilt even when they look intact (repair). Reads the install state and file
// sizes; changes nothing on disk.
Result<Plan> plan_update(const std::filesystem::path& root, const std::vector<FileEntry>& files,
                         const std::unordered_set<std::string>& restrict_to);

}  // namespace corbelwick
