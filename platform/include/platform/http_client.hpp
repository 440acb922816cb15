#pragma once
// One HTTP(S) client for every download of the program: blocking GETs from any number of threads
// through one shared client, over libcurl. It sets up the transfers (user agent, timeouts, the
// low-speed rule, redirects to http and https only, the trusted authorities) and bounds what a
// body may cost (a size cap, a cut one byte past a length the caller knows). What a caller does
// with a failed transfer (try again, wait, give up) is its own rule, built on top.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.hpp"

namespace corbelwick::platform {

// Fixed when the client is built.
struct HttpClientOptions {
  std::string user_agent;
  // PEM file of the certificate authorities to trust in place of the system's trust store.
  std::string ca_file;
  std::chrono::seconds connect_timeout{60};
  // The low-speed rule: a transfer fails once fewer than `low_speed_bytes` arrived within the
  // last `low_speed_window`, the wait for the answer included. One that keeps moving, however
  // slowly, is let finish. 0 bytes turns the rule off.
  std::uint64_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_window{60};
  long max_redirects = 10;
  // Ask for any content encoding the library can decode, and decode it; otherwise ask for none
  // and take the body as sent.
  bool decode_content = false;
  // The largest up-front reservation for a body. However it grows after that, a body's buffer
  // never holds more than the request's cap (max_body, or known_size + 1), counted in the bytes
  // handed to the caller: decoded ones, when the client decodes.
  std::uint64_t max_reserve = std::uint64_t{32} << 20;
  // Where the low-speed rule reads the time.
  std::shared_ptr<Clock> clock = real_clock();
};

// A try that nothing else can end (no stop flag) gets a deadline from the most it may have to
// carry: a fixed allowance for the connection and the wait for the answer, and the size bound
// at a floor rate, below which a line is taken as too slow to serve this program. A store or a
// feed that drips its answer then fails the try within a bound known ahead, while an honest
// slow line still delivers the largest object it may send.
inline constexpr std::chrono::seconds kTryAllowance{60};
inline constexpr std::uint64_t kFloorBytesPerSecond = 64 * 1024;
// The deadline for a try whose body is at most `size_bound` bytes.
std::chrono::nanoseconds try_deadline(std::uint64_t size_bound);

// One GET's own bounds.
struct HttpRequest {
  // Read without a lock. Once raised, the transfer ends within about a second.
  const std::atomic<bool>* cancel = nullptr;
  // The largest body taken; one byte more ends the transfer as TooLarge.
  std::uint64_t max_body = UINT64_MAX;
  // Also end a 2xx answer as TooLarge on its headers when its declared length is over max_body,
  // before any of its body comes. Without it such an answer is read until it passes the cap
  // (a server that declares too much and sends less gives a broken body, a Failed try).
  bool refuse_declared_over_max = false;
  // The body's length when the caller already knows it: room for it and one byte more is
  // reserved up front (up to max_reserve), declared length or not, and reading stops one byte
  // past it, so a body that never ends costs no more than an honest one.
  std::optional<std::uint64_t> known_size;
  // How long the try may take in all, read on the client's clock from just before the request
  // goes out; past it the transfer fails. None: only the low-speed rule (and a stop) end it.
  std::optional<std::chrono::nanoseconds> deadline;
};

struct HttpResponse {
  enum class End {
    Answered,   // a final status came: `status`, and for 2xx the whole body
    Failed,     // no complete answer (no connection, TLS, the low-speed rule, the deadline, a broken
                // body): `error`, for the low-speed rule "Operation too slow. Less than {bytes} bytes
                // received within the last {window} seconds", for the deadline "Operation timed out
                // after {ms} milliseconds with {n} bytes received"
    Cancelled,  // the request's stop flag
    TooLarge,   // the body passed max_body
    Cut,        // the body passed known_size: `body` holds known_size + 1 bytes
  };
  End end = End::Failed;
  // The last response's status (0 when none came) and its "retry-after" value, trimmed.
  long status = 0;
  std::optional<std::string> retry_after;
  // Read only for a 2xx status: the status of any other answer says all.
  std::string body;
  std::string error;  // the client's own text, for Failed
};

class HttpClient {
 public:
  // Fails with the library's text when the client cannot be set up.
  static std::expected<std::unique_ptr<HttpClient>, std::string> open(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Safe to call from several threads at once. Redirects are followed to http and https only.
  HttpResponse get(const std::string& url, const HttpRequest& request);

  [[nodiscard]] const HttpClientOptions& options() const;

 private:
  class Pool;
  explicit HttpClient(std::unique_ptr<Pool> pool);
  std::unique_ptr<Pool> pool_;
};

}  // namespace corbelwick::platform
