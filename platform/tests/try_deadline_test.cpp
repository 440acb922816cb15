// The deadline of a try that nothing else can end: a fixed allowance, and the size bound at the
// floor rate. These are the bounds the README states for the channel check and the update.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "platform/http_client.hpp"

namespace corbelwick::platform {
namespace {

using std::chrono::seconds;

TEST(TryDeadline, GrowsWithTheSizeBoundAtTheFloorRate) {
  struct Case {
    const char* name;
    std::uint64_t size_bound;
    seconds deadline;
  };
  const Case cases[] = {
      {"nothing", 0, seconds(60)},
      {"a channel file's cap, 256 KiB", 256 * 1024, seconds(64)},
      {"the feed's cap, 1 MiB", 1 << 20, seconds(76)},
      {"a manifest of 30 MiB", 30u << 20, seconds(540)},
      {"the store's object cap, 256 MiB", 256u << 20, seconds(4156)},
      {"the package's cap, 512 MiB", 512ull << 20, seconds(8252)},
      {"one byte over a whole second", 64 * 1024 + 1, seconds(62)},
      // However large, a bound still gives a deadline that a clock reading can take.
      {"no bound", UINT64_MAX, seconds(60 + 1'000'000'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(try_deadline(c.size_bound), c.deadline);
  }
  // An honest line at twice the floor rate carries the largest body within it.
  EXPECT_LT(seconds((30u << 20) / (2 * kFloorBytesPerSecond)), try_deadline(30u << 20));
}

}  // namespace
}  // namespace corbelwick::platform
