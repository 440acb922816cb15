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
#include "platform/clock.hpp"

namespace corbelwick::platform {
class HttpClient;
}

namespace corbelwick {

// What a caller may add to one get.
struct GetOptions {
  // The job's stop flag, read without a lock. Once raised, a transfer in flight ends within
  // about a second, a wait between tries wakes, and the get answers Cancelled. Without one, an
  // HTTP store gives each try a deadline that grows with the size bound below (known_size, else
  // max_size, else the object cap), so that a store that drips its answer cannot hold the get
  // for days.
  const std::atomic<bool>* cancel = nullptr;
  // The object's length when the caller already knows it (a chunk). Reading stops one byte
  // past it, so a longer body comes back cut to known_size + 1 bytes for the caller's own
  // length check, and a store that never stops sending costs no more memory than an honest one.
  std::optional<std::uint64_t> known_size;
  // The largest body this get takes, where the caller knows a kind of object to be smaller than
  // any store object (a channel file); one byte more fails the get as too large. None: the
  // store's own cap.
  std::optional<std::uint64_t> max_size = std::nullopt;
};

class Store {
 public:
  virtual ~Store();
  // The complete bytes stored under `key`. Safe to call from several threads at once.
  virtual Result<std::string> get(std::string_view key) = 0;
  // The same, bounded by the caller's options. This default reads as get(key) does: a store
  // without long transfers (a test's map store) finishes what it started.
  virtual Result<std::string> get(std::string_view key, const GetOptions& options);
  // Where the store is, for messages.
  [[nodiscard]] virtual std::string describe() const = 0;
};

inline constexpr std::chrono::seconds kStoreTimeout{60};
inline constexpr std::uint64_t kStoreMaxObject = 268435456;  // 256 MiB

// How an HTTP store is opened. The program takes the defaults; tests and test hosts change them.
struct HttpStoreOptions {
  // PEM file of the certificate authorities to trust in place of the system's trust store.
  std::string ca_file;
  // Where the store sleeps between tries (a sleep that the stop flag wakes) and reads the time
  // for the low-speed rule and the deadline of a try. Tests check retry waits and stalls on a fake one without waiting.
  std::shared_ptr<platform::Clock> clock = platform::real_clock();
  // Connect timeout, and the window in which a transfer must deliver 1 KiB.
  std::chrono::seconds timeout = kStoreTimeout;
  // The largest body taken; one byte more fails the get. Tests set it small so that the limit
  // is checked without moving hundreds of MiB.
  std::uint64_t max_object = kStoreMaxObject;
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
  // The settings it was opened with.
  [[nodiscard]] const HttpStoreOptions& options() const { return options_; }

 private:
  HttpStore(std::string base, HttpStoreOptions options, std::unique_ptr<platform::HttpClient> client);

  std::string base_;
  HttpStoreOptions options_;
  std::unique_ptr<platform::HttpClient> client_;
};

class FolderStore final : public Store {
 public:
  explicit FolderStore(std::filesystem::path root) : root_(std::move(root)) {}

  Result<std::string> get(std::string_view key) override;
  // Bounded as the HTTP store bounds a body, from the file's size before reading. The stop flag
  // is not read: a local read of at most one object ends on its own.
  Result<std::string> get(std::string_view key, const GetOptions& options) override;
  [[nodiscard]] std::string describe() const override { return root_.string(); }

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// "https://" or "http://" (exact case) opens an HttpStore with `options`; "file://" is stripped
// and the rest taken as a folder path unchanged; anything else is a folder path. Touches neither
// disk nor network.
Result<std::unique_ptr<Store>> open_store(std::string_view url, std::string_view user_agent,
                                          HttpStoreOptions options = {});

}  // namespace corbelwick
