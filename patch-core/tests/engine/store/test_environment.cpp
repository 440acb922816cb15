// Every test here talks to real servers on 127.0.0.1. A hang must end the test program rather
// than the CI job, so each test is bounded on its own (however many run in one program); and a
// proxy set in the environment must not catch the loopback requests.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdlib.h>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Far past the slowest test (a minute under ThreadSanitizer on a loaded machine).
constexpr auto kTestLimit = std::chrono::minutes(10);

class PerTestWatchdog : public ::testing::EmptyTestEventListener {
 public:
  PerTestWatchdog() {
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!done_) {
        if (!running_) {
          changed_.wait(lock);
          continue;
        }
        const std::uint64_t test = started_;
        if (changed_.wait_for(lock, kTestLimit, [&] { return done_ || !running_ || started_ != test; })) continue;
        std::fprintf(stderr, "store tests: %s still running after %lld minutes, aborting\n", name_.c_str(),
                     static_cast<long long>(kTestLimit.count()));
        std::abort();
      }
    });
  }
  ~PerTestWatchdog() override {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void OnTestStart(const ::testing::TestInfo& info) override {
    const std::lock_guard lock(mutex_);
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    running_ = true;
    ++started_;
    changed_.notify_all();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    const std::lock_guard lock(mutex_);
    running_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string name_;
  std::uint64_t started_ = 0;
  bool running_ = false;
  bool done_ = false;
  std::thread thread_;
};

class StoreTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  }
};

[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new StoreTestEnvironment);

// The listener list owns the watchdog, which gtest deletes when the program ends.
[[maybe_unused]] const bool watchdog_added = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new PerTestWatchdog);
  return true;
}();

}  // namespace
