#pragma once
// The clock of every wait in the program: retried file changes, the store's waits between tries
// and its transfers' low-speed rule, the job's progress throttle, the game watcher. The program
// runs on the real clock; tests put in one whose sleeps return at once, so that no test waits
// for real and none depends on the machine's speed.

#include <atomic>
#include <chrono>
#include <memory>

namespace corbelwick::platform {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // A time that never goes back; only differences between two readings mean anything.
  [[nodiscard]] virtual time_point now() const = 0;
  // Returns once `wait` has passed, or sooner once `stop` is raised (read without a lock; null:
  // nothing ends the sleep early).
  virtual void sleep(std::chrono::nanoseconds wait, const std::atomic<bool>* stop) = 0;
  void sleep(std::chrono::nanoseconds wait) { sleep(wait, nullptr); }
};

// Whether a stop flag (read without a lock; null: none) has been raised.
inline bool stop_raised(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

// The steady clock, and real sleeps of the calling thread that notice a raised stop within 50 ms.
// One instance, shared by whatever holds it.
const std::shared_ptr<Clock>& real_clock();

}  // namespace corbelwick::platform
