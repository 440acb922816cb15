#pragma once
// The contract of a long engine job with its caller: what is being installed, the caller's
// choices, the progress reports and the stop request.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "format/records.hpp"

namespace corbelwick {

enum class JobPhase : std::uint8_t {
  Downloading = 0,
  Assembling = 1,
  Committing = 2,
  Verifying = 3,
  Removing = 4,
};

std::string_view phase_name(JobPhase phase);

struct Progress {
  JobPhase phase = JobPhase::Downloading;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t itemsDone = 0;
  std::uint64_t itemsTotal = 0;
  std::string detail;
};

// Called from several threads at once during the download; must be safe for that. May be
// empty: nothing is reported.
using ProgressFn = std::function<void(const Progress&)>;

// Raised by the caller to ask for a stop; the engine only reads it, without a lock.
using CancelFlag = std::atomic<bool>;

// What is being installed.
struct UpdateTarget {
  std::string channel;
  Manifest manifest;
  std::string manifestBytes;  // the manifest exactly as the store served it (gzip)
  std::uint64_t seq = 0;
};

struct ApplyOptions {
  std::string launcherVersion;
  std::uint64_t workers = 8;  // download threads; 0 counts as 1
};

}  // namespace corbelwick
