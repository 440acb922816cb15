// The HTTP client's low-speed rule on its own clock: a transfer has stalled once fewer than
// 1 KiB arrived within the last window; one that keeps moving, even slowly, goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "low_speed.hpp"

namespace corbelwick::platform {
namespace {

using detail::LowSpeedRule;
using std::chrono::seconds;

struct Look {
  double at;               // seconds since the transfer started
  std::uint64_t received;  // as the library counts them (a redirect starts again from 0)
};

struct Case {
  const char* name;
  std::vector<Look> looks;
  std::optional<std::size_t> stalls_at;  // the first look that finds a stall, if any
};

// A look every second, `rate` bytes a second, for `secs` seconds.
std::vector<Look> steady(std::uint64_t rate, int secs) {
  std::vector<Look> looks;
  for (int t = 1; t <= secs; ++t) looks.push_back({static_cast<double>(t), rate * static_cast<std::uint64_t>(t)});
  return looks;
}

// `bytes` at once every `every` seconds, with a look every second in between.
std::vector<Look> bursts(std::uint64_t bytes, int every, int secs) {
  std::vector<Look> looks;
  for (int t = 1; t <= secs; ++t) looks.push_back({static_cast<double>(t), bytes * static_cast<std::uint64_t>(t / every)});
  return looks;
}

TEST(LowSpeedRule, FewerThanTheBytesWithinTheLastWindowIsAStall) {
  const std::vector<Case> cases = {
      {"nothing at all: a stall once the window has passed", {{30, 0}, {59.9, 0}, {60, 0}}, 2},
      {"1023 bytes early, then nothing", {{1, 1023}, {59, 1023}, {60, 1023}}, 2},
      {"1024 bytes early, then nothing: a window after they came", {{1, 1024}, {60, 1024}, {60.9, 1024}, {61, 1024}}, 3},
      {"1023 bytes in every window", bursts(1023, 59, 300), 59},
      {"1024 bytes in every window", bursts(1024, 59, 600), std::nullopt},
      {"200 bytes a second, for ten windows", steady(200, 600), std::nullopt},
      {"17 bytes a second (1020 a window)", steady(17, 120), 59},
      {"18 bytes a second (1080 a window)", steady(18, 600), std::nullopt},
      // 600 bytes came at 10 s and 600 at 50 s: by 70 s the last window holds only the second.
      {"only the last window counts, not the time since the last KiB", {{10, 600}, {50, 1200}, {69, 1200}, {70, 1200}}, 3},
      {"a megabyte, then nothing", {{1, 1 << 20}, {60, 1 << 20}, {61, 1 << 20}}, 2},
      // The count starts again after a redirect; what came before it still counts.
      {"a redirect in the middle", {{10, 800}, {20, 0}, {30, 300}, {60, 300}, {69, 300}, {70, 300}}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::chrono::steady_clock::time_point start{std::chrono::hours(1000)};
    LowSpeedRule rule(1024, seconds(60), start);
    std::optional<std::size_t> stalled;
    for (std::size_t i = 0; i < c.looks.size() && !stalled; ++i) {
      const auto at = start + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(c.looks[i].at));
      if (rule.stalled(at, c.looks[i].received)) stalled = i;
    }
    EXPECT_EQ(stalled, c.stalls_at);
  }
}

TEST(LowSpeedRule, NoBytesTurnsItOff) {
  const std::chrono::steady_clock::time_point start{};
  LowSpeedRule rule(0, seconds(60), start);
  EXPECT_FALSE(rule.stalled(start + std::chrono::hours(1), 0));
}

}  // namespace
}  // namespace corbelwick::platform
