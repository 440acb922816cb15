// Every test here talks to real servers on 127.0.0.1. A hang must end the test program rather
// than the CI job, so each test is bounded on its own (however many run in one program); and a
// proxy set in the environment must not catch the loopback requests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdlib.h>
#include <optional>
#include <string>

#include "hang_watchdog.hpp"

namespace {

// Far past the slowest test (a minute under ThreadSanitizer on a loaded machine).
constexpr auto kTestLimit = std::chrono::minutes(10);

// One hang watchdog for each test while it runs.
class PerTestWatchdog : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& info) override {
    watchdog_.emplace("store tests: " + std::string(info.test_suite_name()) + "." + info.name(), kTestLimit);
  }
  void OnTestEnd(const ::testing::TestInfo&) override { watchdog_.reset(); }

 private:
  std::optional<corbelwick::test::HangWatchdog> watchdog_;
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
