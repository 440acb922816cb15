#pragma once
// Start-up helpers: building the application context on a thread with a large stack, and ending
// the program on a fatal error or once its window has closed.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/app_context.hpp"

namespace corbelwick::shell {

inline constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;

struct ContextFailure {
  enum class Kind { ThreadStart, Build } kind;
  std::string message;
};

// Runs `build` on a thread whose stack is 8 MiB and waits for it to end.
std::expected<AppContext, ContextFailure> build_context_on_thread(std::function<AppContext()> build);

// The same, ending the program on failure: a thread that cannot be started is the fatal error
// "unable to create thread with 8MiB stack"; a failed build writes one line to the standard error
// stream and exits with code 101.
AppContext build_context_or_exit(std::function<AppContext()> build);

// Writes "fatal error: <message>" to the standard error stream and ends the program (exit code 1).
[[noreturn]] void fatal(std::string_view message);

// Ends the program after a run that failed: a failed setup step is the fatal error of its own
// message; any other failure (the instance lock, the display) is the fatal error `build_failure`,
// after a line on the standard error stream that says what failed, which that text does not.
[[noreturn]] void fatal_run_error(const RunError& error, std::string_view build_failure);

// Ends the program with `code` once its run is over, at once and with the standard streams
// flushed. A job's threads may still be working: they end with the process wherever they are.
// Returning from main instead would run the libraries' teardown beneath them (OpenSSL frees its
// tables while a download worker is hashing, and the worker crashes).
[[noreturn]] void end_process(int code);

}  // namespace corbelwick::shell
