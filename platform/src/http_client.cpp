#include "platform/http_client.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "low_speed.hpp"

namespace corbelwick::platform {

namespace {

CURLcode global_init_once() {
  static std::once_flag once;
  static CURLcode init_rc = CURLE_OK;
  std::call_once(once, [] { init_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return init_rc;
}

}  // namespace

// libcurl easy handles are not thread-safe, so each request borrows one from a pool; a handle
// keeps its live connection between requests, which gives connection reuse without sharing one
// connection cache across threads (libcurl does not support that). Name lookups and TLS
// sessions are shared between the handles.
class HttpClient::Pool {
 public:
  explicit Pool(HttpClientOptions options) : options_(std::move(options)) {}

  ~Pool() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // nullopt when ready, else the text of what failed.
  std::optional<std::string> init() {
    if (const CURLcode grc = global_init_once(); grc != CURLE_OK) return std::string(curl_easy_strerror(grc));
    share_ = curl_share_init();
    if (share_ == nullptr) return std::string("cannot create the HTTP client's shared state");
    CURLSHcode src = CURLSHE_OK;
    const auto set = [&](CURLSHoption opt, auto value) {
      if (src == CURLSHE_OK) src = curl_share_setopt(share_, opt, value);
    };
    set(CURLSHOPT_LOCKFUNC, &Pool::lock);
    set(CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    set(CURLSHOPT_USERDATA, static_cast<void*>(this));
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (src != CURLSHE_OK) return std::string(curl_share_strerror(src));
    // Build one handle now so that a client that cannot be set up fails at open time.
    std::string error;
    CURL* h = make_handle(error);
    if (h == nullptr) return error;
    idle_.push_back(h);
    return std::nullopt;
  }

  // A handle for one request; nullptr with `error` set when none can be made.
  CURL* acquire(std::string& error) {
    {
      std::lock_guard lock(pool_mutex_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return make_handle(error);
  }

  void release(CURL* h) {
    std::lock_guard lock(pool_mutex_);
    idle_.push_back(h);
  }

  // A handle whose connection may hold the rest of a broken answer: closed with its
  // connection, so that no later request reads those bytes as its own answer.
  static void discard(CURL* h) { curl_easy_cleanup(h); }

  [[nodiscard]] const HttpClientOptions& options() const { return options_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks_.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks_.at(static_cast<std::size_t>(data)).unlock();
  }

  CURL* make_handle(std::string& error) {
    CURL* h = curl_easy_init();
    if (h == nullptr) {
      error = "cannot create an HTTP request";
      return nullptr;
    }
    CURLcode rc = CURLE_OK;
    const auto set = [&](CURLoption opt, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
    };
    set(CURLOPT_SHARE, share_);
    if (!options_.user_agent.empty()) set(CURLOPT_USERAGENT, options_.user_agent.c_str());
    set(CURLOPT_NOSIGNAL, 1L);  // several threads: no SIGALRM-based name lookup timeouts
    set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.connect_timeout.count()));
    // A server may redirect (a CDN); only to http or https, never to file:// and the like.
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, options_.max_redirects);
    set(CURLOPT_HTTPGET, 1L);
    if (options_.decode_content) set(CURLOPT_ACCEPT_ENCODING, "");
    if (!options_.ca_file.empty()) set(CURLOPT_CAINFO, options_.ca_file.c_str());
    if (rc != CURLE_OK) {
      curl_easy_cleanup(h);
      error = curl_easy_strerror(rc);
      return nullptr;
    }
    return h;
  }

  HttpClientOptions options_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex pool_mutex_;
  std::vector<CURL*> idle_;
};

namespace {

// What one request saw: the last response's status and "retry-after", and the body.
struct Exchange {
  CURL* handle = nullptr;
  const HttpRequest* request = nullptr;
  const HttpClientOptions* options = nullptr;
  std::optional<detail::LowSpeedRule> low_speed;
  std::optional<Clock::time_point> deadline_at;
  std::uint64_t max_reserve = 0;
  // The caller's known length + 1: reading stops there and the body comes back cut.
  std::optional<std::uint64_t> cut_at;
  // The most the body may hold: cut_at, else max_body. Its buffer never grows past it.
  std::uint64_t limit = UINT64_MAX;
  std::uint64_t received = 0;  // bytes off the wire, as the library counts them
  long status = 0;
  bool headers_done = false;
  std::optional<std::string> retry_after;
  std::string body;
  bool reserved = false;
  bool too_large = false;
  bool cut = false;
  bool cancelled = false;
  bool body_unwanted = false;
  bool too_slow = false;
  bool timed_out = false;
  std::array<char, CURL_ERROR_SIZE> error{};
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim_ows(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Called for every header line of every response, redirects and interim answers included;
// a status line starts a new response.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    ex.status = 0;
    ex.headers_done = false;
    ex.retry_after.reset();
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      std::size_t i = sp + 1;
      for (int digits = 0; digits < 3 && i < line.size() && line[i] >= '0' && line[i] <= '9'; ++digits, ++i) {
        code = code * 10 + (line[i] - '0');
      }
      ex.status = code;
    }
    return n;
  }
  if (trim_ows(line).empty()) {
    ex.headers_done = true;
    if (ex.request->refuse_declared_over_max && ex.status >= 200 && ex.status <= 299) {
      curl_off_t declared = -1;
      if (curl_easy_getinfo(ex.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared >= 0 &&
          static_cast<std::uint64_t>(declared) > ex.request->max_body) {
        ex.too_large = true;
        return 0;  // ends the transfer
      }
    }
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && !ex.retry_after && iequals(line.substr(0, colon), "retry-after")) {
    ex.retry_after = std::string(trim_ows(line.substr(colon + 1)));
  }
  return n;
}

// Room for `n` more bytes in a body that never holds more than `limit`. The string's own
// growth doubles whatever the cap, up to nearly twice it; here the buffer doubles only while
// the next doubling stays within half the cap, then takes the cap at once. Each step moves the
// body into a new buffer of exactly that size: reserve() on a string that holds something
// rounds a request below twice its capacity up to twice, which could pass the cap.
void make_room(std::string& body, std::size_t n, std::uint64_t limit) {
  const std::uint64_t need = std::uint64_t{body.size()} + n;  // within limit: the caller checked
  if (need <= body.capacity()) return;
  std::uint64_t grown = std::max<std::uint64_t>(2 * std::uint64_t{body.capacity()}, need);
  if (grown > limit / 2) grown = std::max(limit, need);
  std::string bigger;
  bigger.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(grown, body.max_size())));
  bigger.append(body);
  body.swap(bigger);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (stop_raised(ex.request->cancel)) {
    ex.cancelled = true;
    return 0;
  }
  if (ex.status < 200 || ex.status > 299) {
    // The status decides by itself, so the body is not worth reading. (libcurl skips the
    // bodies of the redirects it follows without handing them here.)
    ex.body_unwanted = true;
    return 0;
  }
  if (!ex.reserved) {
    ex.reserved = true;
    // Room for the declared length, or for the caller's known length and the one byte past it
    // that shows a longer body; a body grown piece by piece would take up to twice its size.
    std::optional<std::uint64_t> room = ex.cut_at;
    curl_off_t declared = -1;
    if (curl_easy_getinfo(ex.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared >= 0) {
      room = std::min(room.value_or(UINT64_MAX), static_cast<std::uint64_t>(declared));
    }
    if (room) ex.body.reserve(static_cast<std::size_t>(std::min({*room, ex.max_reserve, ex.limit})));
  }
  if (ex.cut_at && n > *ex.cut_at - ex.body.size()) {
    const auto rest = static_cast<std::size_t>(*ex.cut_at - ex.body.size());
    make_room(ex.body, rest, ex.limit);
    ex.body.append(data, rest);
    ex.cut = true;
    return 0;
  }
  if (n > ex.request->max_body - ex.body.size()) {
    ex.too_large = true;
    return 0;
  }
  make_room(ex.body, n, ex.limit);
  ex.body.append(data, n);
  return n;
}

// Called often while data flows, and about once a second while nothing arrives, so a stop, the
// deadline and the low-speed rule end a stalled transfer too.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto& ex = *static_cast<Exchange*>(user);
  const auto received = static_cast<std::uint64_t>(std::max<curl_off_t>(dlnow, 0));
  ex.received = received;
  if (stop_raised(ex.request->cancel)) {
    ex.cancelled = true;
    return 1;
  }
  if (!ex.low_speed && !ex.deadline_at) return 0;
  const Clock::time_point now = ex.options->clock->now();
  if (ex.deadline_at && now >= *ex.deadline_at) {
    ex.timed_out = true;
    return 1;
  }
  if (ex.low_speed && ex.low_speed->stalled(now, received)) {
    ex.too_slow = true;
    return 1;
  }
  return 0;
}

}  // namespace

std::chrono::nanoseconds try_deadline(std::uint64_t size_bound) {
  // Whole seconds, rounded up; a bound of any size stays within what a clock reading can add
  // (some thirty years).
  constexpr std::uint64_t kMost = 1'000'000'000;
  const std::uint64_t secs =
      std::min(size_bound / kFloorBytesPerSecond + (size_bound % kFloorBytesPerSecond != 0 ? 1 : 0), kMost);
  return kTryAllowance + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

HttpClient::HttpClient(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}

HttpClient::~HttpClient() = default;

std::expected<std::unique_ptr<HttpClient>, std::string> HttpClient::open(HttpClientOptions options) {
  auto pool = std::make_unique<Pool>(std::move(options));
  if (auto error = pool->init()) return std::unexpected(std::move(*error));
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(pool)));
}

const HttpClientOptions& HttpClient::options() const { return pool_->options(); }

HttpResponse HttpClient::get(const std::string& url, const HttpRequest& request) {
  HttpResponse out;
  std::string handle_error;
  CURL* h = pool_->acquire(handle_error);
  if (h == nullptr) {
    out.error = std::move(handle_error);
    return out;
  }
  Exchange ex;
  ex.handle = h;
  ex.request = &request;
  const HttpClientOptions& options = pool_->options();
  ex.options = &options;
  ex.max_reserve = options.max_reserve;
  // The window and the deadline start before the request goes out: the wait for the answer counts.
  const Clock::time_point start = options.clock->now();
  if (options.low_speed_bytes > 0) ex.low_speed.emplace(options.low_speed_bytes, options.low_speed_window, start);
  if (request.deadline) ex.deadline_at = start + *request.deadline;
  if (request.known_size && *request.known_size < request.max_body) ex.cut_at = *request.known_size + 1;
  ex.limit = ex.cut_at.value_or(request.max_body);
  CURLcode rc = curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, ex.error.data());
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HEADERDATA, static_cast<void*>(&ex));
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(&ex));
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_XFERINFODATA, static_cast<void*>(&ex));
  const bool watched = request.cancel != nullptr || ex.low_speed || ex.deadline_at;
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_NOPROGRESS, watched ? 0L : 1L);
  if (rc == CURLE_OK) rc = curl_easy_perform(h);
  // The handle must not point at this stack frame once it is back in the pool.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  // A body of another length than the caller knows means the server's framing cannot be
  // trusted: what it sent past the declared length would still be on the connection.
  const bool clean = rc == CURLE_OK && !ex.cut && (!request.known_size || ex.body.size() == *request.known_size);
  if (clean) {
    pool_->release(h);
  } else {
    Pool::discard(h);
  }

  out.status = ex.status;
  out.retry_after = std::move(ex.retry_after);
  // A stop ends the transfer whatever it had reached; nothing of it is kept.
  if (ex.cancelled) {
    out.end = HttpResponse::End::Cancelled;
    return out;
  }
  if (ex.cut) {
    out.end = HttpResponse::End::Cut;
    out.body = std::move(ex.body);
    return out;
  }
  if (ex.too_large) {
    out.end = HttpResponse::End::TooLarge;
    return out;
  }
  const bool success = ex.status >= 200 && ex.status <= 299;
  const bool redirect = ex.status >= 300 && ex.status <= 399;
  // A complete response with a failing status decides even when its body was cut short;
  // anything else that failed is the client's error (no answer, a broken body, or a redirect
  // that could not be followed).
  const bool answered = rc == CURLE_OK || ex.body_unwanted || (ex.headers_done && !success && !redirect && ex.status != 0);
  if (!answered) {
    out.end = HttpResponse::End::Failed;
    if (ex.timed_out) {
      // The words libcurl gives its own timeout.
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(options.clock->now() - start);
      out.error = "Operation timed out after " + std::to_string(took.count()) + " milliseconds with " +
                  std::to_string(ex.received) + " bytes received";
    } else if (ex.too_slow) {
      // libcurl's words for its own low-speed timeout, with the rule as this client keeps it:
      // so many bytes within the window, not a rate.
      out.error = "Operation too slow. Less than " + std::to_string(options.low_speed_bytes) +
                  " bytes received within the last " + std::to_string(options.low_speed_window.count()) + " seconds";
    } else {
      out.error = ex.error[0] != '\0' ? std::string(ex.error.data()) : std::string(curl_easy_strerror(rc));
    }
    return out;
  }
  out.end = HttpResponse::End::Answered;
  if (success) out.body = std::move(ex.body);
  return out;
}

}  // namespace corbelwick::platform
