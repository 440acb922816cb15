#pragma once
// Shared bits of the store tests: a recording sleep, a user agent, and store openers.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/store.hpp"
#include "http_store.hpp"

namespace corbelwick::test {

inline constexpr std::string_view kUserAgent = "corbelwick-launcher/0.2.1 (win-x64)";

// Stands in for the retry sleep: records each wait and returns at once.
class SleepLog {
 public:
  std::function<void(std::chrono::seconds)> hook() {
    return [this](std::chrono::seconds s) {
      std::lock_guard lock(mutex_);
      waits_.push_back(static_cast<int>(s.count()));
    };
  }
  std::vector<int> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> waits_;
};

inline std::unique_ptr<Store> open_for_test(const std::string& url, SleepLog& sleeps, std::string ca_file = {},
                                            std::chrono::seconds timeout = std::chrono::seconds(20)) {
  HttpStoreOptions options;
  options.sleep = sleeps.hook();
  options.ca_file = std::move(ca_file);
  options.timeout = timeout;
  auto store = open_store(url, kUserAgent, std::move(options));
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().display());
  return store ? std::move(*store) : nullptr;
}

}  // namespace corbelwick::test
