#pragma once
// Shared bits of the store tests: a recording clock, a user agent, and store openers.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/durable.hpp"
#include "engine/store.hpp"
#include "fault_hooks.hpp"
#include "http_store.hpp"

namespace corbelwick::test {

inline constexpr std::string_view kUserAgent = "corbelwick-launcher/0.2.1 (win-x64)";

// Stands in for the store's clock: waits between tries are recorded and return at once.
using SleepLog = fixture::RecordingClock;

// A store's handle on a clock that the test owns and that outlives the store.
inline std::shared_ptr<RetryClock> borrowed(RetryClock& clock) { return {std::shared_ptr<void>(), &clock}; }

inline std::unique_ptr<Store> open_for_test(const std::string& url, SleepLog& sleeps, std::string ca_file = {},
                                            std::chrono::seconds timeout = std::chrono::seconds(20)) {
  HttpStoreOptions options;
  options.clock = borrowed(sleeps);
  options.ca_file = std::move(ca_file);
  options.timeout = timeout;
  auto store = open_store(url, kUserAgent, std::move(options));
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().display());
  return store ? std::move(*store) : nullptr;
}

}  // namespace corbelwick::test
