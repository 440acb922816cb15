#pragma once
// The launcher's shared state: built once by the setup step and read by every command, the job
// thread and the game watcher.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/store.hpp"
#include "keys/keys.hpp"
#include "main/settings.hpp"
#include "platform/clock.hpp"

namespace corbelwick::platform {
class DisplayLayer;
}

namespace corbelwick::launcher {

enum class JobKind { Update, Verify, Repair, Uninstall };

// "update", "verify", "repair", "uninstall".
std::string_view job_name(JobKind kind);
// Exactly one of the four names; anything else is none.
std::optional<JobKind> parse_job_kind(std::string_view text);

struct AppState {
  std::filesystem::path settings_path;
  std::string launcher_version;
  // Shared with the job thread and the watcher, which may keep them beyond a command.
  std::shared_ptr<std::atomic<bool>> stop_requested = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> playing = std::make_shared<std::atomic<bool>>(false);
  TrustedKeys trusted_keys;
  // Where the screens come from: the system's in the program, a fake in tests.
  const platform::DisplayLayer* displays = nullptr;
  // Where the build store waits between tries and reads the time of its transfers: the real
  // clock in the program, one with shorter waits in a test host, a fake in tests.
  std::shared_ptr<platform::Clock> store_clock = platform::real_clock();
  // Test hosts only; empty in the program. The program file that a launcher update replaces (the
  // program replaces its own).
  std::filesystem::path update_program;

  // Guards `settings` alone, only to copy or replace it.
  std::mutex settings_mutex;
  Settings settings;

  // Guards `current_job` alone, only to test, set or clear it (and, through hold_job_slot, to
  // keep a job from starting while the launcher replaces itself).
  std::mutex job_mutex;
  std::optional<JobKind> current_job;

  // Held by update_settings from its snapshot to the end of its save, so that two changes never
  // interleave and the file is never older than the copy in memory. Nothing else is taken
  // under it but the two locks above, each briefly.
  std::mutex save_mutex;
};

// A copy of the whole settings record.
Settings settings_snapshot(AppState& state);

// Writes the file through "settings.json.tmp" and one rename, then replaces the copy in memory.
// The error is the failing step's system text; memory and file then keep their old values.
std::expected<void, std::string> save_settings(AppState& state, Settings settings);

// Snapshot, change and save as one step against other changes. `change` may refuse with a
// message; then nothing is written.
std::expected<void, std::string> update_settings(
    AppState& state, const std::function<std::expected<void, std::string>(Settings&)>& change);

// $CORBELWICK_STORE when set to valid UTF-8 (even empty), else the settings' store, else the
// built-in endpoint.
std::string store_url(AppState& state);
// The build store at store_url, read with user_agent, on store_clock.
Result<std::unique_ptr<Store>> open_build_store(AppState& state);
// "corbelwick-launcher/{version} (win-x64)".
std::string user_agent(const AppState& state);

// The refusal of a command that must not run beside a job.
inline constexpr std::string_view kWaitForTask = "Wait for the current task to finish";

// The job in the slot, if any (a copy taken under the slot's lock).
std::optional<JobKind> current_job(AppState& state);
// The slot's lock, for a caller that must keep every job from starting for a while: `current_job`
// may be read directly while it is held, and nothing else about the slot may be called.
std::unique_lock<std::mutex> hold_job_slot(AppState& state);
// Fills the slot unless it holds a job; gives the job already there otherwise.
std::optional<JobKind> claim_job_slot(AppState& state, JobKind kind);
void clear_job_slot(AppState& state);

}  // namespace corbelwick::launcher
