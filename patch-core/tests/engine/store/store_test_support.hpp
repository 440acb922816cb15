#pragma once
// Shared bits of the store tests: the store's clock, a user agent, and store openers.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "engine/store.hpp"
#include "fake_clock.hpp"
#include "http_store.hpp"

namespace corbelwick::test {

inline constexpr std::string_view kUserAgent = "corbelwick-launcher/0.2.1 (win-x64)";

// Stands in for the store's clock: the waits between tries are recorded and return at once, and
// the time runs, so that a real stall still ends a try.
inline std::shared_ptr<fixture::FakeClock> store_clock() {
  return std::make_shared<fixture::FakeClock>(fixture::FakeClock::Time::Running);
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

}  // namespace corbelwick::test
