#pragma once
// Shared bits of the store tests: the store's clock, a user agent, store openers, and drips
// paced by the store's clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "engine/store.hpp"
#include "fake_clock.hpp"
#include "fault_server.hpp"
#include "http_store.hpp"

namespace corbelwick::test {

inline constexpr std::string_view kUserAgent = "corbelwick-launcher/0.2.1 (win-x64)";

// Stands in for the store's clock: the waits between tries are recorded and return at once,
// and the time moves only as the test moves it (its advance(), a drip paced by it), so that no
// try's window or deadline depends on how fast the machine runs.
inline std::shared_ptr<fixture::FakeClock> store_clock() {
  return std::make_shared<fixture::FakeClock>(fixture::FakeClock::Time::Advanced);
}

inline std::unique_ptr<Store> open_for_test(const std::string& url, std::shared_ptr<platform::Clock> clock,
                                            std::string ca_file = {},
                                            std::chrono::seconds timeout = std::chrono::seconds(20)) {
  HttpStoreOptions options;
  options.clock = std::move(clock);
  options.ca_file = std::move(ca_file);
  options.timeout = timeout;
  auto store = open_store(url, kUserAgent, std::move(options));
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().display());
  return store ? std::move(*store) : nullptr;
}

// A drip whose pace is the store's clock: before each piece the server waits until the client
// has read the clock since the last piece, then moves it on by `step`. So the client never
// finds the clock more than a step or two past the pieces it has, however slowly it runs, and
// the pause after each piece only keeps the server from spinning.
inline FaultResponse drip_on(const std::shared_ptr<fixture::FakeClock>& clock, std::uint64_t size, std::size_t piece,
                             std::chrono::milliseconds step, std::chrono::milliseconds pause = std::chrono::milliseconds(20)) {
  FaultResponse r;
  r.generated = size;
  r.drip = FaultResponse::Drip{piece, pause, [clock, step](const std::atomic<bool>& stopping) {
                                 return clock->step_once_read(step, stopping);
                               }};
  return r;
}

// A low-speed window that no test's drip comes near: only the deadline can end a try.
inline constexpr std::chrono::seconds kNoLowSpeedRule = std::chrono::hours(24);

}  // namespace corbelwick::test
