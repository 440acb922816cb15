// The real clock's sleeps: a raised stop ends a long one, and nothing else ends one early.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "hang_watchdog.hpp"
#include "platform/clock.hpp"

namespace corbelwick::platform {
namespace {

using namespace std::chrono_literals;
using test::HangWatchdog;

TEST(RealClock, AStopEndsALongSleep) {
  Clock& clock = *real_clock();
  {
    SCOPED_TRACE("raised before the sleep");
    std::atomic<bool> stop{true};
    const HangWatchdog watchdog("a sleep whose stop is already raised", 60s);
    clock.sleep(10min, &stop);
  }
  {
    SCOPED_TRACE("raised during the sleep");
    std::atomic<bool> stop{false};
    const HangWatchdog watchdog("a sleep whose stop is raised meanwhile", 60s);
    std::jthread raiser([&stop] {
      std::this_thread::sleep_for(100ms);
      stop = true;
    });
    clock.sleep(10min, &stop);
  }
}

TEST(RealClock, ASleepLastsAtLeastItsWait) {
  Clock& clock = *real_clock();
  const std::atomic<bool> lowered{false};
  for (const std::atomic<bool>* stop : {static_cast<const std::atomic<bool>*>(nullptr), &lowered}) {
    SCOPED_TRACE(stop == nullptr ? "no stop" : "a stop that stays lowered");
    // Only a lower bound: a loaded machine may make the sleep longer, never shorter.
    const auto start = clock.now();
    clock.sleep(120ms, stop);
    EXPECT_GE(clock.now() - start, 120ms);
  }
}

}  // namespace
}  // namespace corbelwick::platform
