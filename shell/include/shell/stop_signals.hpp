#pragma once
// For programs that end on SIGINT or SIGTERM (the loopback transport's hosts): the handler only
// writes a byte to a pipe, and a thread of the program's own turns it into an ordinary call, so
// that ending runs as plain code. A library never installs handlers on its own behalf.

#include <functional>
#include <memory>

namespace corbelwick::shell {

class StopSignals {
 public:
  // Takes over SIGINT and SIGTERM for the process; one per process. When no pipe can be made
  // the signals keep their default action (the process ends at once).
  StopSignals();
  ~StopSignals();  // the waiting thread is left to end with the process
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // What to run on the first of the two signals; a signal that came before is acted on now.
  void on_stop(std::function<void()> stop);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corbelwick::shell
