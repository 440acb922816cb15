#pragma once
// Durable file changes: atomic writes, and renames and deletions that ride out the short
// sharing and access errors of scanners and indexers.

#include <algorithm>
#include <chrono>
#include <string_view>

#include "format/error.hpp"
#include "platform/clock.hpp"
#include "platform/sys_error.hpp"

namespace corbelwick::platform {
class Dir;
}

namespace corbelwick {

// Retry policy of renames and deletions.
inline constexpr std::chrono::milliseconds kRetryFirstWait{50};
inline constexpr std::chrono::milliseconds kRetryMaxWait{1000};
inline constexpr std::chrono::seconds kRetryBudget{30};

// Whether write_atomic also flushes the folder, so that the new name survives a power cut.
// Chunk cache files skip it: a lost one is fetched again, and it is proven before use.
enum class FolderFlush { Yes, No };

// Every path below is relative to an open folder ("/" between its parts) and resolved from it
// without passing through a link, so that nothing outside the folder is written or removed
// through a link put inside it. Messages show the folder's path joined with the relative one.

// Writes the whole file through "{name}.tmp" in the same folder, flushed before it is renamed
// over the target, so a reader sees the old file or the complete new one. Creates the missing
// folders above `rel`, replacing a link that stands where a folder belongs.
Status write_atomic(const platform::Dir& dir, std::string_view rel, std::string_view bytes,
                    platform::Clock& clock = *platform::real_clock(), FolderFlush folder = FolderFlush::Yes);

// Moves `from` over `to`, retrying the errors of is_retryable_io_error for up to 30 s. A link at
// `to` is replaced, not followed. Failure: Io "{from} -> {to}: {system text}".
Status rename_with_retry(const platform::Dir& dir, std::string_view from, std::string_view to,
                         platform::Clock& clock = *platform::real_clock());

// Deletes a regular file with the same retries. Nothing at `rel` (missing, or a link on the way
// there) counts as removed; a link or any other entry that is not a regular file is left alone.
// Failure: Io "{path}: {system text}".
Status remove_file_with_retry(const platform::Dir& dir, std::string_view rel,
                              platform::Clock& clock = *platform::real_clock());

// Removes the folders above the removed file `removed` that are now empty, up to but never
// including `dir` itself. Never fails.
void prune_empty_parents(const platform::Dir& dir, std::string_view removed);

// Permission denied, or a sharing or lock violation.
bool is_retryable_io_error(const platform::SysError& error);

// Runs `attempt` (giving an expected with a platform::SysError) until it succeeds, fails with an
// error that is not retryable, or 30 s of `clock` have passed since the first try; gives the
// last result.
template <class Attempt>
auto with_retry(platform::Clock& clock, Attempt&& attempt) -> decltype(attempt()) {
  const auto start = clock.now();
  std::chrono::nanoseconds wait = kRetryFirstWait;
  for (;;) {
    auto r = attempt();
    if (r) return r;
    if (!is_retryable_io_error(r.error())) return r;
    if (clock.now() - start >= kRetryBudget) return r;
    clock.sleep(wait);
    wait = std::min<std::chrono::nanoseconds>(wait * 2, kRetryMaxWait);
  }
}

}  // namespace corbelwick
