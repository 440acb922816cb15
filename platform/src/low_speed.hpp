#pragma once
// The low-speed rule of one transfer: it has stalled once fewer than `bytes` arrived within the
// last `window`. A transfer that keeps moving, however slowly, never stalls; one that drips
// less than `bytes` a window, or stops, does, a wait for the first byte included.

#include <chrono>
#include <cstdint>
#include <deque>

namespace corbelwick::platform::detail {

class LowSpeedRule {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // `bytes` 0 turns the rule off.
  LowSpeedRule(std::uint64_t bytes, std::chrono::nanoseconds window, Time start)
      : bytes_(bytes), window_(window), looks_{{start, 0}} {}

  // One look at the transfer: the time, and the bytes received so far by the current request
  // (a count that starts again, as for a redirect, adds to what came before).
  bool stalled(Time now, std::uint64_t received) {
    if (bytes_ == 0) return false;
    if (received < last_received_) carried_ += last_received_;
    last_received_ = received;
    const std::uint64_t total = carried_ + received;
    if (total > looks_.back().total) looks_.push_back({now, total});
    // The oldest look kept is the earliest after which fewer than `bytes_` arrived: when it
    // lies a whole window back, the last window brought fewer than that. Older looks can never
    // matter again, so at most `bytes_` looks are kept.
    while (looks_.front().total + bytes_ <= total) looks_.pop_front();
    return now - looks_.front().at >= window_;
  }

 private:
  struct Look {
    Time at;
    std::uint64_t total;
  };
  std::uint64_t bytes_;
  std::chrono::nanoseconds window_;
  std::deque<Look> looks_;
  std::uint64_t carried_ = 0;
  std::uint64_t last_received_ = 0;
};

}  // namespace corbelwick::platform::detail
