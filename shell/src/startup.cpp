#include "shell/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace corbelwick::shell {

namespace {

struct Job {
  std::function<AppContext()> build;
  std::optional<AppContext> result;
  std::string error;
};

void* run_job(void* p) {
  auto* job = static_cast<Job*>(p);
  // Building can only fail by running out of memory; it is reported, not thrown past the thread.
  try {
    job->result = job->build();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown error";
  }
  return nullptr;
}

}  // namespace

std::expected<AppContext, ContextFailure> build_context_on_thread(std::function<AppContext()> build) {
  // Every way the thread can fail to start is the same failure to the user.
  const auto not_started = [] {
    return std::unexpected(ContextFailure{ContextFailure::Kind::ThreadStart,
                                          "unable to create thread with 8MiB stack"});
  };
  Job job{std::move(build), std::nullopt, {}};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return not_started();
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attr, context_thread_stack) == 0 &&
                       pthread_create(&thread, &attr, run_job, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return not_started();
  pthread_join(thread, nullptr);
  if (!job.result) return std::unexpected(ContextFailure{ContextFailure::Kind::Build, job.error});
  return std::move(*job.result);
}

AppContext build_context_or_exit(std::function<AppContext()> build) {
  auto ctx = build_context_on_thread(std::move(build));
  if (ctx) return std::move(*ctx);
  if (ctx.error().kind == ContextFailure::Kind::ThreadStart) fatal(ctx.error().message);
  std::fprintf(stderr, "creating the application configuration failed: %s\n",
               ctx.error().message.c_str());
  std::exit(101);
}

void fatal(std::string_view message) {
  std::fprintf(stderr, "fatal error: %.*s\n", static_cast<int>(message.size()), message.data());
  std::exit(1);
}

void fatal_run_error(const RunError& error, std::string_view build_failure) {
  if (error.stage == RunError::Stage::Setup) fatal(error.message);
  std::fprintf(stderr, "%s\n", error.message.c_str());
  fatal(build_failure);
}

void end_process(int code) {
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // A normal exit runs the leak check in sanitizer builds; _Exit would skip it.
  __lsan_do_leak_check();
#endif
  std::_Exit(code);
}

}  // namespace corbelwick::shell
