/*
 * Connects the page's command names to the code that carries them out. invoke_handler looks the
 * name up in a fixed table and runs the handler at once or hands it to the task runner, as the
 * entry says. A handler reads its arguments, fetches the shared state, calls a function that works
 * on AppState alone, and turns the result into one answer. Jobs go further: start_job claims the
 * slot first, then a detached thread does the work after the page has its answer. Changes to the
 * folder or channel are refused while a job holds the slot.
 */
#include "main/commands.hpp"

#include <thread>

#include "display/display_commands.hpp"
#include "engine/state.hpp"
#include "engine/system.hpp"
#include "main/args.hpp"
#include "main/game.hpp"
#include "main/jobs.hpp"
#include "main/self_update.hpp"
#include "main/text.hpp"
#include "main/update_check.hpp"
#include "shell/startup.hpp"

namespace corbelwick::launcher {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kWaitForTask = "Wait for the current task to finish";
constexpr std::size_t kMaxInstallDirChars = 120;

void status_command(shell::App& app, const shell::Invocation& call) {
  if (auto state = state_for(app, call)) answer(call, status_view(*state));
}

void stop_job_command(shell::App& app, const shell::Invocation& call) {
  if (auto state = state_for(app, call)) {
    stop_job(*state);
    answer(call, Json());
  }
}

// The answer tells the page that the job was started, not that it finished: run_job works on after
// this returns.
void start_job_command(shell::App& app, const shell::Invocation& call) {
  auto job = read_string_arg(call, "job");
  if (!job) return call.responder.reject(std::move(job.error()));
  auto state = state_for(app, call);
  if (!state) return;
  auto started = start_job(*state, *job, [app](JobKind kind) {
    // Detached: nobody waits for a job; it reports through its events.
    try {
      // The thread outlives this call, so it takes its own copy of app instead of the reference.
      std::thread([app, kind] { run_job(app, kind); }).detach();
    } catch (const std::system_error& e) {
      // The slot is already filled and nothing would ever empty it.
      shell::fatal(std::string("failed to spawn the job thread: ") + e.what());
    }
  });
  // Success is answered with JSON null, a refusal with its message.
  answer(call, started ? std::expected<Json, std::string>(Json()) : std::unexpected(std::move(started.error())));
}

void set_install_dir_command(shell::App& app, const shell::Invocation& call) {
  auto path = read_string_arg(call, "path");
  if (!path) return call.responder.reject(std::move(path.error()));
  auto state = state_for(app, call);
  if (!state) return;
  auto set = set_install_dir(*state, *path);
  answer(call, set ? std::expected<Json, std::string>(Json()) : std::unexpected(std::move(set.error())));
}

void set_channel_command(shell::App& app, const shell::Invocation& call) {
  auto channel = read_string_arg(call, "channel");
  if (!channel) return call.responder.reject(std::move(channel.error()));
  auto state = state_for(app, call);
  if (!state) return;
  auto set = set_channel(*state, *channel);
  answer(call, set ? std::expected<Json, std::string>(Json()) : std::unexpected(std::move(set.error())));
}

// Names are compared whole and the first match wins, so each must appear once. Entries marked Here
// run on the thread that calls invoke_handler and hold it until they return.
constexpr std::array<Command, 11> kCommands{{
    {"status", status_command, Runs::Here},
    {"check_update", check_update_command, Runs::TaskPool},
    {"start_job", start_job_command, Runs::Here},
    {"stop_job", stop_job_command, Runs::Here},
    {"launch_game", launch_game_command, Runs::Here},
    {"display_status", display_status_command, Runs::TaskPool},
    {"set_display", set_display_command, Runs::TaskPool},
    {"set_channel", set_channel_command, Runs::Here},
    {"set_install_dir", set_install_dir_command, Runs::Here},
    {"launcher_update_check", launcher_update_check_command, Runs::Task},
    {"launcher_update_install", launcher_update_install_command, Runs::Task},
}};

// The path's parts as a comparison sees them: empty and "." parts make no difference, letter
// case does.
std::vector<std::string_view> path_parts(std::string_view path) {
  // The parts are views into `path`, so its text must outlive them. "/games//x/." and "/games/x"
  // both give "/", "games", "x"; "/Games/x" differs. A ".." part is kept as it stands, not
  // resolved.
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.emplace_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    // Without another slash, find gives npos; the minimum turns that into the end of the text, so
    // the last part is taken too.
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    // After the last part this is one past the size, which ends the loop.
    start = slash + 1;
  }
  return parts;
}

}  // namespace

std::span<const Command> command_table() { return kCommands; }

// False means that no entry has the name and the call is still unanswered; true says that a
// handler was run or queued, not that it succeeded.
bool invoke_handler(shell::App& app, shell::Invocation call) {
  for (const Command& command : kCommands) {
    if (command.name != call.command) continue;
    switch (command.runs) {
      case Runs::Here:
        command.handler(app, call);
        break;
      case Runs::Task:
        // The handler may run after this function has returned, so the closure owns the call and a
        // copy of app. The call is not touched here after the move.
        app.tasks().spawn([app, call = std::move(call), handler = command.handler]() mutable { handler(app, call); });
        break;
      case Runs::TaskPool:
        app.tasks().spawn_blocking(
            [app, call = std::move(call), handler = command.handler]() mutable { handler(app, call); });
        break;
    }
    return true;
  }
  return false;
}

std::shared_ptr<AppState> state_for(const shell::App& app, const shell::Invocation& call) {
  auto state = app.state<AppState>();
  if (!state) call.responder.reject("the launcher is still starting");
  return state;
}

void answer(const shell::Invocation& call, std::expected<Json, std::string> result) {
  if (result) {
    call.responder.resolve(std::move(*result));
  } else {
    call.responder.reject(std::move(result.error()));
  }
}

// Has the signature of a table handler, so an entry can point to it and have the command rejected
// by name.
void not_ready_command(shell::App&, const shell::Invocation& call) {
  call.responder.reject(std::string(call.command) + " is not available in this build yet");
}

// Builds the page's picture of the launcher from separate reads, not from one locked moment.
// `installed` and `installedError` start as null: a loaded record fills the first, a failed load
// the second, and both stay null when there is no record or a job is running.
Json status_view(AppState& state) {
  const Settings settings = settings_snapshot(state);
  const fs::path root = settings.installDir;
  Json installed, installed_error;
  // A running job may be rewriting the install record: it is not read then.
  if (!current_job(state)) {
    auto loaded = load_installed(open_install_dir(root));
    if (!loaded) {
      installed_error = loaded.error().display();
    } else if (*loaded) {
      const InstalledState& s = **loaded;
      std::uint64_t bytes = 0;
      // The sum of the sizes listed in the manifest; the files on disk are not measured.
      for (const FileEntry& f : s.manifest.files) bytes += f.size;
      installed["buildId"] = s.record.buildId;
      installed["channel"] = s.record.channel;
      installed["installedAt"] = s.record.installedAt;
      installed["files"] = static_cast<std::uint64_t>(s.manifest.files.size());
      installed["bytes"] = bytes;
    }
  }
  const std::string store = store_url(state);
  // Asked again instead of reusing the first look: a job that began in between shows as busy
  // beside the record read before it.
  const auto busy = current_job(state);
  const auto free = free_space(root);

  Json view;
  view["installDir"] = settings.installDir;
  view["defaultInstallDir"] = path_text(default_install_dir());
  view["channel"] = settings.channel;
  view["store"] = store;
  // Compares the address in effect, so a store set by hand to the default address counts as
  // default too.
  view["storeIsDefault"] = store == kDefaultStoreUrl;
  view["installed"] = std::move(installed);
  view["installedError"] = std::move(installed_error);
  view["busy"] = busy ? Json(job_name(*busy)) : Json();
  view["playing"] = state.playing->load();
  view["launcherVersion"] = state.launcher_version;
  view["launcherNotice"] = nullptr;
  view["platform"] = kPlatform;
  view["freeBytes"] = free ? Json(*free) : Json();
  view["trustedKeys"] = static_cast<std::uint64_t>(state.trusted_keys.size());
  view["savedDir"] = path_text(game_saved_dir());
  return view;
}

// Raises a flag and returns at once, without waiting for the job to end. With no job running it
// does no harm to the next one, since start_job lowers the flag first.
void stop_job(AppState& state) { state.stop_requested->store(true); }

std::expected<void, std::string> start_job(AppState& state, std::string_view job,
                                           const std::function<void(JobKind)>& spawn) {
  const auto kind = parse_job_kind(job);
  if (!kind) return std::unexpected("unknown job " + std::string(job));
  // Verify is the one job allowed while the game runs.
  if (state.playing->load() && *kind != JobKind::Verify) return std::unexpected(std::string("Close the game first"));
  // Claimed before the flag is lowered: a refused start must not cancel a stop meant for the job
  // already running.
  if (const auto running = claim_job_slot(state, *kind))
    return std::unexpected("busy: " + std::string(job_name(*running)));
  state.stop_requested->store(false);
  // The slot is filled by now, so `spawn` must lead to a job that clears it, or later starts are
  // answered "busy".
  spawn(*kind);
  return {};
}

std::expected<void, std::string> set_install_dir(AppState& state, std::string_view path) {
  if (current_job(state)) return std::unexpected(std::string(kWaitForTask));
  // A NUL byte would end the path early for the system: the folder used would not be the one
  // shown and stored.
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("Pick a full folder path"));
  // A path of exactly 120 passes, 121 is refused.
  if (scalar_count(path) > kMaxInstallDirChars) {
    return std::unexpected("Pick a folder with a shorter path (at most " + std::to_string(kMaxInstallDirChars) +
                           " characters): Windows limits a file's full path to 260");
  }
  // The install check runs inside the change, so it looks at the folder of the same snapshot that
  // is about to be replaced, and no other settings change can come between.
  return update_settings(state, [&](Settings& settings) -> std::expected<void, std::string> {
    // Another spelling of the same folder, such as "/games/x/" for "/games/x", skips the install
    // check, yet the new spelling is still stored.
    if (path_parts(path) != path_parts(settings.installDir)) {
      auto installed = load_installed(open_install_dir(settings.installDir));
      // An unreadable record refuses the move as well, because it cannot show whether a game is
      // installed there.
      if (!installed) {
        return std::unexpected(std::string(
            "The install record in the current folder is damaged: Uninstall clears it (the game files stay for "
            "you to delete), then pick the new folder"));
      }
      if (*installed) {
        return std::unexpected(std::string(
            "The game is installed in the current folder: uninstall it first to install somewhere else"));
      }
    }
    settings.installDir = std::string(path);
    return {};
  });
}

std::expected<void, std::string> set_channel(AppState& state, std::string_view channel) {
  // Matched exactly, so "Beta" is unknown. Checked before the job slot: a wrong name gets this
  // message even while a job runs.
  if (channel != "stable" && channel != "beta") return std::unexpected("unknown channel " + std::string(channel));
  if (current_job(state)) return std::unexpected(std::string(kWaitForTask));
  return update_settings(state, [&](Settings& settings) -> std::expected<void, std::string> {
    settings.channel = std::string(channel);
    // Set even when the channel stays the same, so picking the current one also counts as a
    // choice.
    settings.channelChosen = true;
    return {};
  });
}

}  // namespace corbelwick::launcher
