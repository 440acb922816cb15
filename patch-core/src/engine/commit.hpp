#pragma once
// The commit: swapping a staged build into the install folder under a journal written before
// the first change.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/job.hpp"
#include "engine/journal.hpp"
#include "engine/plan.hpp"
#include "format/error.hpp"
#include "format/records.hpp"

namespace corbelwick::platform {
class Dir;
}

namespace corbelwick {

// Checks that every staged file is still in place, writes the journal and runs it. Removed
// lists staged files that vanished: before the journal (nothing changed) or, during the moves,
// at both ends (the commit is complete).
Status commit_install(const platform::Dir& root, const UpdateTarget& target, const Plan& plan,
                      const ApplyOptions& options);

// Runs a journal forward to its end; every step may be repeated after an interruption. Gives
// the moved paths that were missing at both ends. `fail_after` stops the roll-forward with
// Refused right after the move at that position (1 = the first entry of `moves`); 0 or none
// never stops.
Result<std::vector<std::string>> apply_journal(const platform::Dir& root, Journal journal,
                                               std::optional<std::uint64_t> fail_after);

// YYYY-MM-DDTHH:MM:SS.mmmZ in UTC, milliseconds cut; a time before 1970 gives the epoch.
std::string installed_at_text(std::chrono::system_clock::time_point when);

}  // namespace corbelwick
