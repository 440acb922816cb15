/*
 * Keeps the settings and the job slot consistent between threads. A settings change runs under
 * save_mutex: copy the record, change the copy, write it to a temporary, rename that over the real
 * file, then replace the record in memory. The job slot has its own mutex and holds at most one
 * job, from claim_job_slot until clear_job_slot. The build store's address and user agent are
 * worked out from the same state on each call.
 */
#include "main/app_state.hpp"

#include <array>
#include <cstdlib>
#include <utility>

#include "main/text.hpp"
#include "platform/beneath.hpp"
#include "platform/files.hpp"

namespace corbelwick::launcher {

namespace {
// Indexed by the JobKind value, so the order must stay that of the enumerators: JobKind::Repair is
// 2 and gives "repair".
constexpr std::array<std::string_view, 4> kJobNames{"update", "verify", "repair", "uninstall"};
}

std::string_view job_name(JobKind kind) { return kJobNames[static_cast<std::size_t>(kind)]; }

std::optional<JobKind> parse_job_kind(std::string_view text) {
  for (std::size_t i = 0; i < kJobNames.size(); ++i)
    if (kJobNames[i] == text) return static_cast<JobKind>(i);
  return std::nullopt;
}

Settings settings_snapshot(AppState& state) {
  std::lock_guard lock(state.settings_mutex);
  return state.settings;
}

// Does not take save_mutex itself: two direct calls at once would share one temporary name, so
// changes go through update_settings.
std::expected<void, std::string> save_settings(AppState& state, Settings settings) {
  const std::filesystem::path& path = state.settings_path;
  if (path.has_parent_path()) {
    if (auto made = platform::create_directories(path.parent_path()); !made)
      return std::unexpected(made.error().text);
  }
  std::filesystem::path temp = path;
  // Swaps the last extension, so "settings.json" becomes "settings.json.tmp" in the same folder,
  // where a single rename can put it in place.
  temp.replace_extension("json.tmp");
  const std::string text = settings_file_text(settings);
  // Not forced to disk: a settings file lost to a power cut costs the player a few choices, and
  // the rename still leaves either the old file or the whole new one.
  // Whatever stands at the temporary's name is replaced, never written through: a link there
  // could lead into a device or another file, a pipe would hold the save for ever.
  auto folder = platform::Dir::open(temp.has_parent_path() ? temp.parent_path() : std::filesystem::path("."));
  if (!folder) return std::unexpected(folder.error().text);
  const std::string temp_name = temp.filename().string();
  if (auto removed = folder->remove_if_special(temp_name); !removed) return std::unexpected(removed.error().text);
  auto file = folder->create(temp_name, 0644);
  if (!file) return std::unexpected(file.error().text);
  if (auto written = file->write_all(text); !written) return std::unexpected(written.error().text);
  // Closed before the rename, so that an error reported only on closing still leaves the old file
  // in place.
  if (auto closed = file->close(); !closed) return std::unexpected(closed.error().text);
  if (auto moved = folder->rename(temp_name, path.filename().string()); !moved)
    return std::unexpected(moved.error().text);
  std::lock_guard lock(state.settings_mutex);
  state.settings = std::move(settings);
  return {};
}

std::expected<void, std::string> update_settings(
    AppState& state, const std::function<std::expected<void, std::string>(Settings&)>& change) {
  // Stays locked while `change` runs, and the mutex is not recursive: a callback must not call
  // update_settings again.
  std::lock_guard serial(state.save_mutex);
  Settings next = settings_snapshot(state);
  if (auto ok = change(next); !ok) return ok;
  return save_settings(state, std::move(next));
}

std::string store_url(AppState& state) {
  if (const char* env = std::getenv(kStoreUrlVariable.data()); env != nullptr && is_utf8(env))
    return env;
  if (auto store = settings_snapshot(state).store) return std::move(*store);
  return std::string(kDefaultStoreUrl);
}

Result<std::unique_ptr<Store>> open_build_store(AppState& state) {
  HttpStoreOptions options;
  options.clock = state.store_clock;
  return open_store(store_url(state), user_agent(state), std::move(options));
}

std::string user_agent(const AppState& state) {
  return "corbelwick-launcher/" + state.launcher_version + " (" + std::string(kPlatform) + ")";
}

std::optional<JobKind> current_job(AppState& state) {
  std::lock_guard lock(state.job_mutex);
  return state.current_job;
}

std::unique_lock<std::mutex> hold_job_slot(AppState& state) { return std::unique_lock(state.job_mutex); }

std::optional<JobKind> claim_job_slot(AppState& state, JobKind kind) {
  // Test and fill share one lock, so of two simultaneous starts one gets the slot and the other
  // learns which job holds it.
  std::lock_guard lock(state.job_mutex);
  if (state.current_job) return state.current_job;
  state.current_job = kind;
  return std::nullopt;
}

// Until this runs, claim_job_slot refuses each new job, so the end of a job has to reach it.
void clear_job_slot(AppState& state) {
  std::lock_guard lock(state.job_mutex);
  state.current_job.reset();
}

}  // namespace corbelwick::launcher
