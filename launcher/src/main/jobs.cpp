#include "main/jobs.hpp"

#include <thread>
#include <unordered_set>

#include "engine/apply.hpp"
#include "engine/journal.hpp"
#include "engine/plan.hpp"
#include "engine/prepare.hpp"
#include "engine/durable.hpp"
#include "engine/state.hpp"
#include "engine/store.hpp"
#include "engine/system.hpp"
#include "engine/verify.hpp"
#include "main/text.hpp"
#include "paths/paths.hpp"
#include "platform/beneath.hpp"
#include "platform/files.hpp"
#include "shell/app.hpp"

namespace corbelwick::launcher {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

Json job_done_json(const JobDone& done) {
  Json j;
  j["job"] = done.job;
  j["ok"] = done.ok;
  j["cancelled"] = done.cancelled;
  j["message"] = done.message;
  j["bad"] = done.bad;
  return j;
}

Json job_progress_json(JobKind kind, const Progress& p) {
  Json j;
  j["job"] = job_name(kind);
  j["phase"] = phase_name(p.phase);
  j["done"] = p.done;
  j["total"] = p.total;
  j["itemsDone"] = p.itemsDone;
  j["itemsTotal"] = p.itemsTotal;
  j["detail"] = p.detail;
  return j;
}

ProgressThrottle::ProgressThrottle(JobKind kind, EventSender events, std::shared_ptr<platform::Clock> clock)
    : kind_(kind), events_(std::move(events)), clock_(std::move(clock)),
      // The job's first report always goes out.
      last_(clock_->now() - std::chrono::seconds(1)) {}

void ProgressThrottle::emit_job_progress(const Progress& progress) {
  // Held while the event is built and sent, so that reports leave one at a time.
  std::lock_guard lock(mutex_);
  const auto now = clock_->now();
  if (now - last_ < kProgressInterval && progress.done < progress.total) return;
  last_ = now;
  if (events_) events_(kJobEvent, job_progress_json(kind_, progress));
}

void emit_job_done(const EventSender& events, const JobDone& done) {
  if (events) events(kJobDoneEvent, job_done_json(done));
}

namespace {

struct Outcome {
  std::string message;
  std::vector<std::string> bad;
};
using JobResult = Result<Outcome>;

Result<std::unique_ptr<Store>> open_job_store(AppState& state) {
  return open_build_store(state);
}

JobResult run_update(AppState& state, const Settings& settings, const fs::path& root,
                     const ApplyOptions& options, const ProgressFn& progress) {
  auto store = open_job_store(state);
  if (!store) return fail(std::move(store.error()));
  // The install folder is opened once for the whole job; before a first install there is none.
  std::optional<platform::Dir> dir = open_install_dir(root);
  // The channel check is not stopped part-way: a stop takes effect at the download.
  auto prepared = prepare_update(**store, state.trusted_keys, settings.channel, state.launcher_version, dir);
  if (!prepared) return fail(std::move(prepared.error()));
  if (prepared->upToDate) return Outcome{prepared->pointer.buildId + " is up to date", {}};
  if (auto made = ensure_install_dir(dir, root); !made) return fail(std::move(made.error()));
  UpdateTarget target{prepared->pointer.channel, std::move(prepared->manifest),
                      std::move(prepared->manifestBytes), prepared->pointer.seq};
  if (auto applied = apply_update(*dir, **store, target, prepared->plan, options, progress, *state.stop_requested);
      !applied)
    return fail(std::move(applied.error()));
  return Outcome{"Installed build " + prepared->pointer.buildId, {}};
}

JobResult run_verify(AppState& state, const fs::path& root, const ProgressFn& progress) {
  auto bad = verify_install(open_install_dir(root), progress, *state.stop_requested);
  if (!bad) return fail(std::move(bad.error()));
  if (bad->empty()) return Outcome{"Every file matches the installed build", {}};
  std::string message = format_file_count(bad->size()) + " do not match: Repair downloads them again";
  return Outcome{std::move(message), std::move(*bad)};
}

JobResult run_repair(AppState& state, const fs::path& root, const ApplyOptions& options,
                     const ProgressFn& progress) {
  // The install folder, opened once for every step below; its state is loaded again only when
  // the recovery below changed it.
  const std::optional<platform::Dir> dir = open_install_dir(root);
  auto installed = load_installed(dir);
  if (!installed) return fail(std::move(installed.error()));
  if (!*installed) return fail(PatchError::refused("nothing is installed"));
  // The verification first finishes an interrupted commit, as a verify job does; the build that
  // commit leaves is then the one verified and repaired.
  auto recovered = recover_journal(*dir);
  if (!recovered) return fail(std::move(recovered.error()));
  if (*recovered) {
    installed = load_installed(dir);
    if (!installed) return fail(std::move(installed.error()));
    if (!*installed) return fail(PatchError::refused("nothing is installed"));
  }
  InstalledState& current = **installed;
  auto bad = verify_files(*dir, current.manifest.files, progress, *state.stop_requested);
  if (!bad) return fail(std::move(bad.error()));
  const std::unordered_set<std::string> restrict_to(bad->begin(), bad->end());
  auto plan = plan_update(dir, *installed, current.manifest.files, restrict_to);
  if (!plan) return fail(std::move(plan.error()));
  if (plan->stage.empty() && plan->chmod.empty() && plan->deletes.empty()) return Outcome{"Nothing to repair", {}};
  auto store = open_job_store(state);
  if (!store) return fail(std::move(store.error()));
  auto bytes = read_installed_manifest(*dir);
  if (!bytes) return fail(std::move(bytes.error()));
  // The plan's indices go with the file list, which moves into the target whole.
  UpdateTarget target{current.record.channel, std::move(current.manifest), std::move(*bytes), current.record.seq};
  if (auto applied = apply_update(*dir, **store, target, *plan, options, progress, *state.stop_requested); !applied)
    return fail(std::move(applied.error()));
  return Outcome{"Repaired " + format_file_count(plan->stage.size()), {}};
}

// Removes the state folder with everything in it (a link there is removed, never followed),
// riding out short sharing and access errors as the engine's removals do.
Status remove_state_folder(const platform::Dir& root, platform::Clock& clock) {
  auto removed = with_retry(clock, [&] { return root.remove_tree(kStateDirName); });
  if (!removed) return fail(PatchError::io(std::move(removed.error())));
  return {};
}

JobResult run_uninstall(const Settings& settings, const fs::path& root, const ProgressFn& progress,
                        platform::Clock& clock) {
  if (game_is_running(root)) return fail(PatchError::refused("corbelwick is running: close the game first"));
  // Opened once, following a link the player chose as the install folder; everything below
  // is removed relative to it, so a link put inside never leads the removal elsewhere. A
  // folder that is not there holds nothing to remove.
  auto opened = platform::Dir::open(root);
  if (!opened && opened.error().kind != platform::ErrorKind::NotFound) {
    return fail(PatchError::io(std::move(opened.error())));
  }
  std::optional<platform::Dir> dir;
  if (opened) dir.emplace(std::move(*opened));
  bool damaged = false;
  std::optional<InstalledState> installed;
  if (dir) {
    if (auto recovered = recover_journal(*dir); !recovered) {
      if (recovered.error().kind() != ErrorKind::Malformed) return fail(std::move(recovered.error()));
      damaged = true;
    }
  }
  if (!damaged) {
    auto loaded = load_installed(dir);
    if (!loaded) {
      damaged = true;
    } else {
      installed = std::move(*loaded);
    }
  }
  if (installed) {
    const auto& files = installed->manifest.files;
    const std::uint64_t n = files.size();
    for (std::uint64_t i = 0; i < n; ++i) {
      const FileEntry& entry = files[i];
      if (auto path = safe_join(root, entry.path); !path) return fail(std::move(path.error()));
      if (auto removed = remove_file_with_retry(*dir, entry.path, clock); !removed) return fail(std::move(removed.error()));
      prune_empty_parents(*dir, entry.path);
      // Files, not bytes, while removing; an uninstall is not stopped part-way.
      progress(Progress{JobPhase::Removing, i + 1, n, i + 1, n, entry.path});
    }
  }
  if (dir) {
    if (auto removed = remove_state_folder(*dir, clock); !removed) return fail(std::move(removed.error()));
  }
  (void)platform::remove_directory(root);
  if (damaged) {
    return Outcome{"The install record was damaged, so only the launcher's records were removed. "
                   "Delete the game files in " + settings.installDir + " by hand",
                   {}};
  }
  return Outcome{"Removed the game. Saved settings, career and course packs were kept", {}};
}

}  // namespace

void run_job(AppState& state, JobKind kind, const EventSender& events, const JobSettings& job_settings) {
  const Settings settings = settings_snapshot(state);
  const fs::path root = settings.installDir;
  auto throttle = std::make_shared<ProgressThrottle>(kind, events, job_settings.clock);
  const ProgressFn progress = [throttle](const Progress& p) { throttle->emit_job_progress(p); };
  ApplyOptions options;
  options.launcherVersion = state.launcher_version;
  options.workers = kDownloadWorkers;

  JobResult result = fail(PatchError::refused("unknown job"));
  switch (kind) {
    case JobKind::Update: result = run_update(state, settings, root, options, progress); break;
    case JobKind::Verify: result = run_verify(state, root, progress); break;
    case JobKind::Repair: result = run_repair(state, root, options, progress); break;
    case JobKind::Uninstall:
      result = run_uninstall(settings, root, progress, *job_settings.clock);
      break;
  }

  clear_job_slot(state);
  JobDone done;
  done.job = job_name(kind);
  if (result) {
    done.ok = result->bad.empty();
    done.message = std::move(result->message);
    done.bad = std::move(result->bad);
  } else if (result.error().kind() == ErrorKind::Cancelled) {
    done.cancelled = true;
    done.message = kPausedMessage;
  } else {
    done.message = result.error().display();
  }
  emit_job_done(events, done);
}

void run_job(const shell::App& app, JobKind kind) {
  const auto state = app.state<AppState>();
  if (!state) return;
  run_job(*state, kind, app_event_sender(app));
}

}  // namespace corbelwick::launcher
