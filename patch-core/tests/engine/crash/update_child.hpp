#pragma once
// One update job (channel check, then apply with 8 download threads) run in a child process
// that can be killed with SIGKILL at an exact event: the N-th file operation or progress
// report the child makes, counted over all its threads. Events past N wait for the kill, so
// nothing later than the chosen moment starts.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "keys/keys.hpp"

namespace corbelwick::crash {

// Where an event falls: finishing a commit left by an earlier run, downloading chunks,
// assembling staged files, committing.
enum class Stage : std::uint8_t { Recover = 0, Download = 1, Assemble = 2, Commit = 3 };
inline constexpr std::size_t kStages = 4;
std::string_view stage_name(Stage stage);

// Events per stage of one whole run; the stages follow each other, so stage s holds the
// global event numbers first(s) .. first(s) + count - 1.
struct StageCounts {
  std::array<std::uint64_t, kStages> n{};
  [[nodiscard]] std::uint64_t total() const;
  [[nodiscard]] std::uint64_t first(Stage stage) const;  // 1-based
};

struct UpdateRun {
  std::filesystem::path root;
  std::string store_url;
  TrustedKeys trusted;
  std::string channel = "stable";
  std::uint64_t kill_at = 0;  // 0: never killed
};

struct ChildOutcome {
  enum Kind { Killed, Finished, Failed } kind = Failed;
  Stage stage = Stage::Recover;  // Killed: the stage of the event it died at
  std::uint64_t event = 0;       // Killed: that event's number
  StageCounts counts;            // Finished: the events of the whole run
  std::string error;             // Failed: what went wrong
};

// Runs the update in a forked child and waits for it (at most two minutes, then the child is
// killed and the run counts as failed). The child dies with the caller.
ChildOutcome run_update_child(const UpdateRun& run);

}  // namespace corbelwick::crash
