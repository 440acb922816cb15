#pragma once
// The tests' clock: sleeps return at once and are recorded, and the test moves the time on.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/clock.hpp"

namespace corbelwick::fixture {

// Every sleep returns at once and is recorded; advance() moves the time on. Safe to use from
// several threads. Its time is one of two kinds:
// - Stopped: it starts at a fixed point and moves only by the sleeps and advance(), so that a
//   retry loop's budget runs out on its own waits, to the nanosecond.
// - Advanced: it starts at a fixed point and moves only by advance(); sleeps leave it alone, so
//   that one thread's skipped wait never cuts another thread's transfer short.
// Neither reads the real time: a deadline or a window read off this clock is reached in the
// same step however loaded the machine is.
class FakeClock final : public platform::Clock {
 public:
  enum class Time { Stopped, Advanced };

  explicit FakeClock(Time time = Time::Stopped) : time_(time) {}

  // Runs on the sleeping thread after each sleep is recorded, outside the clock's lock: what a
  // test has happen during a wait (a stop raised, a setting changed, a waiting test woken).
  void during_sleep(std::function<void(std::chrono::nanoseconds)> action) {
    const std::lock_guard lock(mutex_);
    during_sleep_ = std::move(action);
  }

  // The same for a sleep that a stop may end early, in place of the action above: it may wait
  // (for real) until the stop is raised, for a wait that the code under test ends on an event.
  void during_stoppable_sleep(std::function<void(std::chrono::nanoseconds, const std::atomic<bool>&)> action) {
    const std::lock_guard lock(mutex_);
    during_stoppable_sleep_ = std::move(action);
  }

  [[nodiscard]] time_point now() const override {
    const std::lock_guard lock(mutex_);
    ++reads_;
    read_.notify_all();
    return kStart + ahead_;
  }

  // Moves the time on by `by` once it was read since the last such step, so that a server
  // pacing a body by this clock keeps in step with the client reading it: however slowly the
  // client runs, it never finds the time more than a step or two past the bytes it has. Gives
  // up, without a step, once `stop` is raised (the server is stopping); false then.
  bool step_once_read(std::chrono::nanoseconds by, const std::atomic<bool>& stop) {
    std::unique_lock lock(mutex_);
    while (reads_ == reads_at_step_) {
      if (stop.load()) return false;
      // The stop is not signalled through this clock; look at it now and then.
      read_.wait_for(lock, std::chrono::milliseconds(10));
    }
    reads_at_step_ = reads_;
    ahead_ += by;
    return true;
  }

  using Clock::sleep;
  void sleep(std::chrono::nanoseconds wait, const std::atomic<bool>* stop) override {
    std::function<void(std::chrono::nanoseconds)> action;
    std::function<void(std::chrono::nanoseconds, const std::atomic<bool>&)> stoppable;
    {
      const std::lock_guard lock(mutex_);
      sleeps_.push_back(wait);
      if (time_ == Time::Stopped) ahead_ += wait;
      action = during_sleep_;
      if (stop != nullptr) stoppable = during_stoppable_sleep_;
    }
    if (stoppable) {
      stoppable(wait, *stop);
    } else if (action) {
      action(wait);
    }
  }

  void advance(std::chrono::nanoseconds by) {
    const std::lock_guard lock(mutex_);
    ahead_ += by;
  }

  // Every sleep asked for, in order.
  [[nodiscard]] std::vector<std::chrono::nanoseconds> sleeps() const {
    const std::lock_guard lock(mutex_);
    return sleeps_;
  }

  // How far the time was moved on.
  [[nodiscard]] std::chrono::nanoseconds elapsed() const {
    const std::lock_guard lock(mutex_);
    return ahead_;
  }

 private:
  static constexpr time_point kStart{std::chrono::hours(1000)};

  const Time time_;
  mutable std::mutex mutex_;
  mutable std::condition_variable read_;
  mutable std::uint64_t reads_ = 0;
  std::uint64_t reads_at_step_ = 0;
  std::chrono::nanoseconds ahead_{0};
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::function<void(std::chrono::nanoseconds)> during_sleep_;
  std::function<void(std::chrono::nanoseconds, const std::atomic<bool>&)> during_stoppable_sleep_;
};

}  // namespace corbelwick::fixture
