#pragma once
// Building the staged files of an update from their chunks, and the streaming file hash that
// the assembly and the verification share.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "download.hpp"
#include "engine/plan.hpp"
#include "engine/store.hpp"
#include "format/error.hpp"
#include "format/records.hpp"

namespace corbelwick::platform {
class Dir;
class File;
}

namespace corbelwick {

inline constexpr std::size_t kAssembleWriteBuffer = 4 * 1024 * 1024;
inline constexpr std::size_t kHashReadBuffer = 8 * 1024 * 1024;
inline constexpr std::uint64_t kHashReportStep = 64 * 1024 * 1024;

// Called with the number of bytes read so far: after every 64 MiB and once at the end.
using PositionFn = std::function<void(std::uint64_t)>;

// SHA-256 of an open file, read from its current position, as 64 lower-case hex digits, or Io.
Result<std::string> hash_file(platform::File& file, const PositionFn& on_position);

// Builds every file of the plan's stage list under staging/files and proves it against its
// manifest hash. Resumes from the verified prefix of a file left by an earlier run; takes each
// chunk from the cache, then from an installed file, then from the store. Looks at `cancel`
// before every file. Everything below the install folder `root` is reached through no link.
Status assemble_files(const platform::Dir& root, Store& store, const std::vector<FileEntry>& files,
                      const Plan& plan, const ProgressFn& progress, const CancelFlag& cancel);

}  // namespace corbelwick
