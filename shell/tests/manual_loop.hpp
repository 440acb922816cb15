#pragma once
// The window's thread, run by the test itself: work posted by other threads waits in a queue
// until the test runs it.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "core.hpp"

namespace corbelwick::shell::test {

class ManualLoop final : public detail::EventLoop {
 public:
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    cv_.notify_all();
  }
  // Runs queued work until `done` holds or the time runs out. The limit only ends a hang:
  // 2400 events from eight threads take 12 s under ThreadSanitizer on a loaded machine, and a
  // job against a real store takes longer still.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::seconds timeout = std::chrono::seconds(300)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return done();
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace corbelwick::shell::test
