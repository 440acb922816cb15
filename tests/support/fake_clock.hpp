#pragma once
// The tests' clock: sleeps return at once and are recorded, and the test moves the time on.

#include <atomic>
#include <chrono>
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
// - Running: the steady clock's time plus what advance() added, for code that also waits on
//   something real (the low-speed rule of a transfer from a loopback server). Sleeps leave it
//   alone, so that one thread's skipped wait never cuts another thread's transfer short.
class FakeClock final : public platform::Clock {
 public:
  enum class Time { Stopped, Running };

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
    return (time_ == Time::Running ? std::chrono::steady_clock::now() : kStart) + ahead_;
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
  std::chrono::nanoseconds ahead_{0};
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::function<void(std::chrono::nanoseconds)> during_sleep_;
  std::function<void(std::chrono::nanoseconds, const std::atomic<bool>&)> during_stoppable_sleep_;
};

}  // namespace corbelwick::fixture
