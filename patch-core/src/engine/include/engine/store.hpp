#pragma once
// The build store: a plain key-to-bytes store, read over HTTP(S) or from a local folder.
// Every byte the launcher takes from the store (channel files, manifests, chunks) comes
// through Store::get; callers check lengths and hashes themselves.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "format/error.hpp"

namespace corbelwick {

// What a caller may add to one get.
struct GetOptions {
  // The job's stop flag, read without a lock. Once raised, a transfer in flight ends within
  // about a second, a wait between tries wakes, and the get answers Cancelled.
  const std::atomic<bool>* cancel = nullptr;
  // The object's length when the caller already knows it (a chunk). Reading stops one byte
  // past it, so a longer body comes back cut to known_size + 1 bytes for the caller's own
  // length check, and a store that never stops sending costs no more memory than an honest one.
  std::optional<std::uint64_t> known_size;
};

class Store {
 public:
  virtual ~Store();
  // The complete bytes stored under `key`. Safe to call from several threads at once.
  virtual Result<std::string> get(std::string_view key) = 0;
  // The same, bounded by the caller's options. This default reads as get(key) does: a store
  // without long transfers (a local folder) finishes what it started.
  virtual Result<std::string> get(std::string_view key, const GetOptions& options);
  // Where the store is, for messages.
  [[nodiscard]] virtual std::string describe() const = 0;
};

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

// Knobs that only tests turn. The shipped program always uses the defaults.
struct HttpStoreOptions {
  // PEM file of the certificate authorities to trust in place of the system's trust store.
  std::string ca_file;
  // Replaces the real sleep between tries, so retry waits can be checked without waiting.
  std::function<void(std::chrono::seconds)> sleep;
  // Connect timeout, and the window in which a transfer must deliver kStoreLowSpeedBytes.
  std::chrono::seconds timeout = kStoreTimeout;
};

class HttpStore final : public Store {
 public:
  ~HttpStore() override;
  HttpStore(const HttpStore&) = delete;
  HttpStore& operator=(const HttpStore&) = delete;

  // Builds the HTTP client; Http {url, client text} when it cannot be built.
  static Result<std::unique_ptr<HttpStore>> open(std::string_view url, std::string_view user_agent,
                                                 HttpStoreOptions options = {});

  Result<std::string> get(std::string_view key) override;
  Result<std::string> get(std::string_view key, const GetOptions& options) override;
  [[nodiscard]] std::string describe() const override { return base_; }

  // The URL as opened, less every trailing '/'.
  [[nodiscard]] const std::string& base() const { return base_; }
  [[nodiscard]] std::uint32_t attempts() const { return attempts_; }

 private:
  class Client;
  HttpStore(std::string base, std::unique_ptr<Client> client, HttpStoreOptions options);
  // Sleeps `wait`, or less when the stop flag is raised meanwhile.
  void wait_between_tries(std::chrono::seconds wait, const std::atomic<bool>* cancel) const;

  std::string base_;
  std::unique_ptr<Client> client_;
  std::uint32_t attempts_ = kStoreAttempts;
  HttpStoreOptions options_;
};

class FolderStore final : public Store {
 public:
  explicit FolderStore(std::filesystem::path root) : root_(std::move(root)) {}

  using Store::get;
  Result<std::string> get(std::string_view key) override;
  [[nodiscard]] std::string describe() const override { return root_.string(); }

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// "https://" or "http://" (exact case) opens an HttpStore; "file://" is stripped and the rest
// taken as a folder path unchanged; anything else is a folder path. Touches neither disk nor
// network.
Result<std::unique_ptr<Store>> open_store(std::string_view url, std::string_view user_agent);
Result<std::unique_ptr<Store>> open_store_for_tests(std::string_view url, std::string_view user_agent,
                                                    HttpStoreOptions options);

// The wait a "retry-after" value asks for, in seconds, uncapped: only a plain unsigned decimal
// integer of visible ASCII counts (one leading '+' allowed); anything else gives nullopt.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// "HTTP 503 Service Unavailable"; codes without a registered phrase get "<unknown status code>".
std::string http_status_reason(long code);

}  // namespace corbelwick
