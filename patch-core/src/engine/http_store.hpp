#pragma once
// The HTTP store's fixed rules and the pure rules of its retry policy.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/store.hpp"

namespace corbelwick {

inline constexpr std::uint32_t kStoreAttempts = 6;
inline constexpr std::chrono::seconds kStoreFirstWait{1};
inline constexpr std::chrono::seconds kStoreWaitGrowthCap{15};
inline constexpr std::chrono::seconds kStoreMaxRetryAfter{120};
inline constexpr std::uint64_t kStoreMaxReserve = 33554432;  // 32 MiB
// A try fails when fewer than this many bytes arrived within the last timeout window: no player
// downloads that slowly, and a store that drips a few bytes at a time must not hold a job.
inline constexpr std::uint64_t kStoreLowSpeedBytes = 1024;

// The wait a "retry-after" value asks for, in seconds, uncapped: only a plain unsigned decimal
// integer of visible ASCII counts (one leading '+' allowed); anything else gives nullopt.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// "HTTP 503 Service Unavailable"; codes without a registered phrase get "<unknown status code>".
std::string http_status_reason(long code);

}  // namespace corbelwick
