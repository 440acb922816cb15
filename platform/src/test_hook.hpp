#pragma once
// A function that tests can install process-wide to stand in for the system. Off by default;
// the common case (nothing installed) costs one atomic load and takes no lock.

#include <atomic>
#include <memory>
#include <mutex>

namespace corbelwick::platform::detail {

template <class Fn>
class TestHook {
 public:
  void set(Fn fn) {
    auto shared = std::make_shared<const Fn>(std::move(fn));
    std::lock_guard lock(mutex_);
    fn_ = std::move(shared);
    active_.store(true, std::memory_order_release);
  }

  void clear() {
    std::lock_guard lock(mutex_);
    active_.store(false, std::memory_order_release);
    fn_.reset();
  }

  // The installed function, or null; held by the caller so a concurrent clear() is harmless.
  std::shared_ptr<const Fn> get() const {
    if (!active_.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(mutex_);
    return fn_ && *fn_ ? fn_ : nullptr;
  }

 private:
  std::atomic<bool> active_{false};
  mutable std::mutex mutex_;
  std::shared_ptr<const Fn> fn_;
};

}  // namespace corbelwick::platform::detail
