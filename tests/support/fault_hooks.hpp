#pragma once
// Fake clocks and a scoped fault injector for the file operations.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/durable.hpp"
#include "platform/files.hpp"

namespace corbelwick::fixture {

// Time moves only when the code under test sleeps; every wait is recorded.
class FakeClock final : public RetryClock {
 public:
  std::chrono::steady_clock::time_point now() override { return now_; }
  void sleep(std::chrono::nanoseconds wait) override {
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    now_ += wait;
  }
  [[nodiscard]] std::chrono::nanoseconds elapsed() const { return now_ - start_; }

  std::vector<std::chrono::milliseconds> waits;

 private:
  std::chrono::steady_clock::time_point start_{std::chrono::hours(1000)};
  std::chrono::steady_clock::time_point now_{start_};
};

// The system's time, moved on by whatever the test adds, and sleeps that return at once; every
// sleep is recorded in whole seconds. Safe to use from several threads.
class RecordingClock final : public RetryClock {
 public:
  std::chrono::steady_clock::time_point now() override {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(ahead_.load());
  }
  void sleep(std::chrono::nanoseconds wait) override {
    const std::lock_guard lock(mutex_);
    waits_.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
  }
  void advance(std::chrono::nanoseconds by) { ahead_ += by.count(); }
  [[nodiscard]] std::vector<int> waits() const {
    const std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  std::atomic<std::int64_t> ahead_{0};
  mutable std::mutex mutex_;
  std::vector<int> waits_;
};

// Installs a fault injector for the lifetime of the object.
class ScopedFaults {
 public:
  explicit ScopedFaults(platform::testing::FaultInjector injector) {
    platform::testing::set_fault_injector(std::move(injector));
  }
  ScopedFaults(const ScopedFaults&) = delete;
  ScopedFaults& operator=(const ScopedFaults&) = delete;
  ~ScopedFaults() { platform::testing::clear_fault_injector(); }
};

// Errors as the platform reports them for the Windows codes the retry policy names.
inline platform::SysError sharing_violation() {
  return {platform::ErrorKind::Sharing, 32, "the file is used by another process (os error 32)"};
}
inline platform::SysError lock_violation() {
  return {platform::ErrorKind::Lock, 33, "a region of the file is locked (os error 33)"};
}
inline platform::SysError access_denied() {
  return {platform::ErrorKind::PermissionDenied, 5, "access is denied (os error 5)"};
}

}  // namespace corbelwick::fixture
