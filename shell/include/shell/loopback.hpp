#pragma once
// The loopback transport, for tests in an ordinary browser: the same page, API script and command
// channel served over HTTP on 127.0.0.1 only, on a free port, behind a per-launch token. Calls are
// POST requests, answers and events travel on a server-sent event stream. The page counts as the
// window "main".

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace corbelwick::shell {

struct LoopbackOptions {
  // Called once the server listens, with the page's address (token included).
  std::function<void(const std::string& url)> on_ready;
  // Called before on_ready with a function that ends the run from any thread (not from inside a
  // signal handler: the program turns its signals into a call from a thread of its own).
  std::function<void(std::function<void()> stop)> on_stop_handle;
};

// Runs until the stop handle is called; installs no signal handler. Returns the exit code: 0,
// also when another instance took over.
std::expected<int, RunError> run_loopback(Builder builder, AppContext context,
                                          std::vector<std::string> args, LoopbackOptions options);

}  // namespace corbelwick::shell
