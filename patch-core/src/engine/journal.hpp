#pragma once
// The commit: swapping a staged build into the install folder under a journal written before
// the first change, so that an interrupted commit is finished, never left half done.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/plan.hpp"
#include "format/error.hpp"
#include "format/records.hpp"

namespace corbelwick {

// What is being installed.
struct UpdateTarget {
  std::string channel;
  Manifest manifest;
  std::string manifestBytes;  // the manifest exactly as the store served it (gzip)
  std::uint64_t seq = 0;
};

struct ApplyOptions {
  // Test hook: stop the roll-forward with Refused right after the move at this position
  // (1 = the first entry of `moves`); 0 never stops.
  std::optional<std::uint64_t> fail_after;
  std::string launcherVersion;
  std::uint64_t workers = 8;  // download threads; 0 counts as 1
  // Test hook: called with the root once, before the commit checks its staged files.
  std::function<void(const std::filesystem::path&)> before_commit;
};

// Checks that every staged file is still in place, writes the journal and runs it. Removed
// lists staged files that vanished: before the journal (nothing changed) or, during the moves,
// at both ends (the commit is complete).
Status commit_install(const std::filesystem::path& root, const UpdateTarget& target, const Plan& plan,
                      const ApplyOptions& options);

// Runs a journal forward to its end; every step may be repeated after an interruption. Gives
// the moved paths that were missing at both ends.
Result<std::vector<std::string>> apply_journal(const std::filesystem::path& root, Journal journal,
                                               std::optional<std::uint64_t> fail_after);

// Finishes an interrupted commit. True when there was a journal.
Result<bool> recover_journal(const std::filesystem::path& root);

// YYYY-MM-DDTHH:MM:SS.mmmZ in UTC, milliseconds cut; a time before 1970 gives the epoch.
std::string installed_at_text(std::chrono::system_clock::time_point when);

// root/.corbelwick/journal.json
std::filesystem::path journal_path(const std::filesystem::path& root);

}  // namespace corbelwick
