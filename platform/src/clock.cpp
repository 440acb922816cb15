/*
 * Hands out one process-wide clock that reads the steady clock and blocks the calling thread to
 * sleep, ending a sleep early when a stop flag is raised.
 */
#include "platform/clock.hpp"

#include <algorithm>
#include <thread>

namespace corbelwick::platform {

namespace {

// How often a sleep with a stop flag looks at it.
constexpr std::chrono::milliseconds kStopPoll{50};

class RealClock final : public Clock {
 public:
  [[nodiscard]] time_point now() const override { return std::chrono::steady_clock::now(); }

  void sleep(std::chrono::nanoseconds wait, const std::atomic<bool>* stop) override {
    if (stop == nullptr) {
      std::this_thread::sleep_for(wait);
      return;
    }
    const auto until = now() + wait;
    // The remainder is measured afresh each round, so a 120 ms wait naps about 50, 50 and 20 ms.
    for (auto at = now(); at < until && !stop_raised(stop); at = now()) {
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(until - at, kStopPoll));
    }
  }
};

}  // namespace

const std::shared_ptr<Clock>& real_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

}  // namespace corbelwick::platform
