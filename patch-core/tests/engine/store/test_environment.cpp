// Every test here talks to real servers on 127.0.0.1. A hang must end the test program rather
// than the CI job, so each run is bounded; and a proxy set in the environment must not catch
// the loopback requests.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <stdlib.h>
#include <mutex>
#include <thread>

namespace {

class StoreTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      // Far past the slowest test (a minute under ThreadSanitizer on a loaded machine).
      if (!done_cv_.wait_for(lock, std::chrono::minutes(10), [this] { return done_; })) {
        std::fputs("store tests: still running after 10 minutes, aborting\n", stderr);
        std::abort();
      }
    });
  }
  void TearDown() override {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
};

[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new StoreTestEnvironment);

}  // namespace
