#pragma once
// The install state folder (".corbelwick" under the install root) and the small file helpers
// the engine builds on: atomic writes, renames and deletions that ride out the short sharing
// and access errors of scanners and indexers, and the readers of the install record.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "format/error.hpp"
#include "format/records.hpp"
#include "platform/sys_error.hpp"

namespace corbelwick::platform {
class Dir;
}

namespace corbelwick {

inline constexpr std::string_view kStateDirName = ".corbelwick";

// Retry policy of renames and deletions.
inline constexpr std::chrono::milliseconds kRetryFirstWait{50};
inline constexpr std::chrono::milliseconds kRetryMaxWait{1000};
inline constexpr std::chrono::seconds kRetryBudget{30};

// Where the retry loop reads the time and sleeps; tests put a fake one in.
class RetryClock {
 public:
  virtual ~RetryClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::nanoseconds wait) = 0;
};

// steady_clock and a real sleep of the calling thread.
RetryClock& system_retry_clock();

// Whether write_atomic also flushes the folder, so that the new name survives a power cut.
// Chunk cache files skip it: a lost one is fetched again, and it is proven before use.
enum class FolderFlush { Yes, No };

// Writes the whole file through "{name}.tmp" in the same folder, flushed before it is renamed
// over the target, so a reader sees the old file or the complete new one.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes,
                    RetryClock& clock = system_retry_clock(), FolderFlush folder = FolderFlush::Yes);

// Moves `from` over `to`, retrying the errors of is_retryable_io_error for up to 30 s.
// Failure: Io "{from} -> {to}: {system text}".
Status rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                         RetryClock& clock = system_retry_clock());

// Deletes a file with the same retries; a missing file counts as removed.
// Failure: Io "{path}: {system text}".
Status remove_file_with_retry(const std::filesystem::path& path, RetryClock& clock = system_retry_clock());

// Permission denied, or a sharing or lock violation.
bool is_retryable_io_error(const platform::SysError& error);

// Removes the folders above a removed file that are now empty, up to but never including the
// root. Never fails.
void prune_empty_parents(const std::filesystem::path& root, const std::filesystem::path& removed);

struct FileProbe {
  bool is_file = false;   // an existing regular file (links followed)
  std::uint64_t len = 0;  // meaningless unless is_file
};
FileProbe probe_file_len(const std::filesystem::path& path);

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// root/.corbelwick/staging
std::filesystem::path staging_dir(const std::filesystem::path& root);
// root/.corbelwick
std::filesystem::path state_dir(const std::filesystem::path& root);

// The same helpers below an open install folder: every path is relative to it and resolved
// without passing through a link, so nothing outside the folder is written or removed through
// a link that was put inside it. Messages show the folder's path joined with the relative one.

// Creates the missing folders above `rel`, replacing a link that stands where a folder belongs.
Status write_atomic(const platform::Dir& dir, std::string_view rel, std::string_view bytes,
                    RetryClock& clock = system_retry_clock(), FolderFlush folder = FolderFlush::Yes);
// A link at `to` is replaced, not followed.
Status rename_with_retry(const platform::Dir& dir, std::string_view from, std::string_view to,
                         RetryClock& clock = system_retry_clock());
// Deletes a regular file. Nothing at `rel` below the folder (missing, or a link on the way
// there) counts as removed; a link or any other entry that is not a regular file is left alone.
Status remove_file_with_retry(const platform::Dir& dir, std::string_view rel,
                              RetryClock& clock = system_retry_clock());
void prune_empty_parents(const platform::Dir& dir, std::string_view removed);
// A regular file itself, not a link to one.
FileProbe probe_file_len(const platform::Dir& dir, std::string_view rel);

// ".corbelwick/" + name, ".corbelwick/staging/" + name: the state files relative to the root.
std::string state_rel(std::string_view name);
std::string staging_rel(std::string_view name);

struct InstalledState {
  Installed record;
  Manifest manifest;
};

// nullopt when nothing is installed; else the install record and the installed build's
// manifest, whose copy must hash to the record's manifestSha256.
Result<std::optional<InstalledState>> load_installed(const std::filesystem::path& root);
Result<std::optional<InstalledState>> load_installed(const platform::Dir& root);

// The bytes of the installed manifest copy, unchecked.
Result<std::string> read_installed_manifest(const std::filesystem::path& root);

}  // namespace corbelwick
