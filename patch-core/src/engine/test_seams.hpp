#pragma once
// Fault points that only tests set. They stay out of the options a caller passes, so that
// the shipped program's records carry nothing but the job.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace corbelwick::test_seams {

struct CommitSeams {
  // Stop the roll-forward with Refused right after the move at this position (1 = the first
  // entry of `moves`); 0 never stops.
  std::optional<std::uint64_t> fail_after{};
  // Called with the root once, before the commit checks its staged files.
  std::function<void(const std::filesystem::path&)> before_commit{};
};

// The calling thread's seams. A commit runs on the thread that asked for it, so tests that run
// at once never see each other's.
CommitSeams& commit_seams();

// Sets the calling thread's seams for one scope and clears them at its end.
class ScopedCommitSeams {
 public:
  explicit ScopedCommitSeams(CommitSeams seams) { commit_seams() = std::move(seams); }
  ScopedCommitSeams(const ScopedCommitSeams&) = delete;
  ScopedCommitSeams& operator=(const ScopedCommitSeams&) = delete;
  ~ScopedCommitSeams() { commit_seams() = {}; }
};

}  // namespace corbelwick::test_seams
