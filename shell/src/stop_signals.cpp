#include "shell/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace corbelwick::shell {

struct StopSignals::State {
  std::mutex mutex;
  std::function<void()> stop;
  bool signalled = false;
};

namespace {

// Libraries start threads of their own before main (the web engine does), so blocking the
// signals and waiting for them with sigwait would leave a thread where they kill the process.
int stop_pipe[2] = {-1, -1};

void on_signal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(stop_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals() : state_(std::make_shared<State>()) {
  if (stop_pipe[0] >= 0 || ::pipe2(stop_pipe, O_CLOEXEC) != 0) return;
  std::thread([state = state_, fd = stop_pipe[0]] {
    char byte = 0;
    while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    std::function<void()> stop;
    {
      std::lock_guard lock(state->mutex);
      state->signalled = true;
      stop = state->stop;
    }
    if (stop) stop();
  }).detach();
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

StopSignals::~StopSignals() = default;

void StopSignals::on_stop(std::function<void()> stop) {
  bool now = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = stop;
    now = state_->signalled;
  }
  if (now && stop) stop();
}

}  // namespace corbelwick::shell
