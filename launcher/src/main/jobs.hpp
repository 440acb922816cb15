#pragma once
// The job thread: install or update, verify, repair and uninstall on the patch core, with
// throttled "job" progress events and one "job-done" event at the end of every job.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/job.hpp"
#include "format/error.hpp"
#include "main/app_state.hpp"
#include "main/events.hpp"
#include "platform/clock.hpp"

namespace corbelwick::shell {
class App;
}

namespace corbelwick::launcher {

inline constexpr std::string_view kJobEvent = "job";
inline constexpr std::string_view kJobDoneEvent = "job-done";
inline constexpr std::string_view kPausedMessage = "Paused. Resume continues from what is already downloaded";
inline constexpr std::chrono::milliseconds kProgressInterval{100};
inline constexpr unsigned kDownloadWorkers = 8;

struct JobDone {
  std::string job;
  bool ok = false;
  bool cancelled = false;
  std::string message;
  std::vector<std::string> bad;
};
nlohmann::ordered_json job_done_json(const JobDone& done);
nlohmann::ordered_json job_progress_json(JobKind kind, const Progress& progress);

// One job's limit on "job" events: one per 100 ms while the counters advance; a report whose
// done equals (or passes) its total always goes out.
class ProgressThrottle {
 public:
  ProgressThrottle(JobKind kind, EventSender events, std::shared_ptr<platform::Clock> clock);
  // The progress callback: any thread, several at once.
  void emit_job_progress(const Progress& progress);

 private:
  JobKind kind_;
  EventSender events_;
  std::shared_ptr<platform::Clock> clock_;
  std::mutex mutex_;
  platform::Clock::time_point last_;
};

void emit_job_done(const EventSender& events, const JobDone& done);

struct JobSettings {
  // The time of the progress throttle, and the waits between tries of the state folder's removal.
  std::shared_ptr<platform::Clock> clock = platform::real_clock();
};

// The job thread's body. The slot already holds `kind` (start_job filled it); it is emptied
// before "job-done" is sent.
void run_job(AppState& state, JobKind kind, const EventSender& events, const JobSettings& settings = {});
void run_job(const shell::App& app, JobKind kind);

}  // namespace corbelwick::launcher
