#pragma once
// The HTTP store's internals: its fixed rules, the settings that only tests change, the opener
// that takes them, and the pure rules of the HTTP form. The shipped program opens stores through
// open_store or HttpStore::open, which always take the defaults below.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/store.hpp"

namespace corbelwick {

inline constexpr std::uint32_t kStoreAttempts = 6;
inline constexpr std::chrono::seconds kStoreTimeout{60};
inline constexpr std::chrono::seconds kStoreFirstWait{1};
inline constexpr std::chrono::seconds kStoreWaitGrowthCap{15};
inline constexpr std::chrono::seconds kStoreMaxRetryAfter{120};
inline constexpr std::uint64_t kStoreMaxReserve = 33554432;    // 32 MiB
inline constexpr std::uint64_t kStoreMaxObject = 268435456;    // 256 MiB
// A transfer that delivers less than this in the timeout window counts as timed out: no player
// downloads that slowly, and a store that drips a few bytes at a time must not hold a job.
inline constexpr long kStoreLowSpeedBytes = 1024;

struct HttpStoreOptions {
  // PEM file of the certificate authorities to trust in place of the system's trust store.
  std::string ca_file;
  // Replaces the real sleep between tries, so retry waits can be checked without waiting.
  std::function<void(std::chrono::seconds)> sleep;
  // Connect timeout, and the window in which a transfer must deliver kStoreLowSpeedBytes.
  std::chrono::seconds timeout = kStoreTimeout;
  // The largest body taken; one byte more fails the get. Tests set it small so that the limit
  // is checked without moving hundreds of MiB.
  std::uint64_t max_object = kStoreMaxObject;
};

// HttpStore::open with chosen settings.
Result<std::unique_ptr<HttpStore>> open_http_store(std::string_view url, std::string_view user_agent,
                                                   HttpStoreOptions options);
// open_store with chosen settings for the HTTP form.
Result<std::unique_ptr<Store>> open_store_for_tests(std::string_view url, std::string_view user_agent,
                                                    HttpStoreOptions options);
// The settings a store was opened with.
const HttpStoreOptions& http_store_options(const HttpStore& store);

// The wait a "retry-after" value asks for, in seconds, uncapped: only a plain unsigned decimal
// integer of visible ASCII counts (one leading '+' allowed); anything else gives nullopt.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// "HTTP 503 Service Unavailable"; codes without a registered phrase get "<unknown status code>".
std::string http_status_reason(long code);

}  // namespace corbelwick
