/*
 * Starts and stops the one background job for the page. A start passes its checks in order, claims
 * the job slot, lowers the stop flag and then spawns a detached thread, while a stop just raises
 * that flag for the job to notice.
 */
#include "main/job_commands.hpp"

#include <system_error>
#include <thread>

#include "main/args.hpp"
#include "main/command_support.hpp"
#include "main/jobs.hpp"
#include "shell/startup.hpp"

namespace corbelwick::launcher {

using Json = nlohmann::ordered_json;

void stop_job(AppState& state) { state.stop_requested->store(true); }

std::expected<void, std::string> start_job(AppState& state, std::string_view job,
                                           const std::function<void(JobKind)>& spawn) {
  const auto kind = parse_job_kind(job);
  if (!kind) return std::unexpected("unknown job " + std::string(job));
  // A verify may run beside the game; update, repair and uninstall may not.
  if (state.playing->load() && *kind != JobKind::Verify) return std::unexpected(std::string("Close the game first"));
  if (const auto running = claim_job_slot(state, *kind))
    return std::unexpected("busy: " + std::string(job_name(*running)));
  // Lowered after the claim, so a refused start cannot wipe out a stop meant for the running job,
  // and before the spawn, so the new job does not see an old one.
  state.stop_requested->store(false);
  spawn(*kind);
  return {};
}

void stop_job_command(shell::App& app, const shell::Invocation& call) {
  if (auto state = state_for(app, call)) {
    stop_job(*state);
    answer(call, Json());
  }
}

void start_job_command(shell::App& app, const shell::Invocation& call) {
  auto job = read_string_arg(call, "job");
  if (!job) return call.responder.reject(std::move(job.error()));
  auto state = state_for(app, call);
  if (!state) return;
  auto started = start_job(*state, *job, [app](JobKind kind) {
    // Detached: nobody waits for a job; it reports through its events.
    try {
      std::thread([app, kind] { run_job(app, kind); }).detach();
    } catch (const std::system_error& e) {
      // The slot is already filled and nothing would ever empty it.
      shell::fatal(std::string("failed to spawn the job thread: ") + e.what());
    }
  });
  answer(call, started ? std::expected<Json, std::string>(Json()) : std::unexpected(std::move(started.error())));
}

}  // namespace corbelwick::launcher
