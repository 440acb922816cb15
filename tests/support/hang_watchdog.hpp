#pragma once
// Ends the test program when a scope outlives its limit. A test of something that must not hang
// (a stop that must end a stalled transfer) then fails at once and loudly, instead of holding
// the run until an outer timeout. The limit is generous: it bounds a hang, it times nothing.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace corbelwick::test {

class HangWatchdog {
 public:
  HangWatchdog(std::string what, std::chrono::seconds limit)
      : thread_([this, what = std::move(what), limit] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "%s: still running after %lld s, aborting\n", what.c_str(),
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}

  ~HangWatchdog() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  HangWatchdog(const HangWatchdog&) = delete;
  HangWatchdog& operator=(const HangWatchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace corbelwick::test
