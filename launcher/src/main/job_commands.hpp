#pragma once
// start_job and stop_job: the page's two handles on the job thread. start_job fills the
// current-job slot and starts the thread; stop_job raises the cancel flag the job's work reads.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "main/app_state.hpp"

namespace corbelwick::shell {
class App;
struct Invocation;
}

namespace corbelwick::launcher {

// Raises the cancel flag, whether or not a job runs.
void stop_job(AppState& state);
// `spawn` starts the job thread; the program's runs run_job on a detached thread.
std::expected<void, std::string> start_job(AppState& state, std::string_view job,
                                           const std::function<void(JobKind)>& spawn);

// Their bodies for the dispatcher.
void stop_job_command(shell::App& app, const shell::Invocation& call);
void start_job_command(shell::App& app, const shell::Invocation& call);

}  // namespace corbelwick::launcher
