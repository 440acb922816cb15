#include "engine/store.hpp"

#include "http_store.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "paths/paths.hpp"
#include "platform/files.hpp"
#include "platform/sys_error.hpp"

namespace corbelwick {

Store::~Store() = default;

Result<std::string> Store::get(std::string_view key, const GetOptions&) { return get(key); }

// ---------------------------------------------------------------------------------------------
// Small pure helpers

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (!((b >= 0x20 && b <= 0x7E) || b == '\t')) return std::nullopt;
  }
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

namespace {

// The IANA HTTP status code registry.
std::string_view status_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace

std::string http_status_reason(long code) {
  return "HTTP " + std::to_string(code) + " " + std::string(status_phrase(code));
}

// ---------------------------------------------------------------------------------------------
// The HTTP client: one per store. libcurl easy handles are not thread-safe, so each request
// borrows one from a pool; a handle keeps its live connection between requests, which gives
// connection reuse without sharing one connection cache across threads (libcurl does not
// support that). Name lookups and TLS sessions are shared between the handles.

namespace {

void global_init_once(CURLcode& rc) {
  static std::once_flag once;
  static CURLcode init_rc = CURLE_OK;
  std::call_once(once, [] { init_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  rc = init_rc;
}

}  // namespace

class HttpStore::Client {
 public:
  Client(std::string user_agent, HttpStoreOptions options)
      : user_agent_(std::move(user_agent)), options_(std::move(options)) {}

  ~Client() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // nullopt when ready, else the text of what failed.
  std::optional<std::string> init() {
    CURLcode grc = CURLE_OK;
    global_init_once(grc);
    if (grc != CURLE_OK) return std::string(curl_easy_strerror(grc));
    share_ = curl_share_init();
    if (share_ == nullptr) return std::string("cannot create the HTTP client's shared state");
    CURLSHcode src = CURLSHE_OK;
    const auto set = [&](CURLSHoption opt, auto value) {
      if (src == CURLSHE_OK) src = curl_share_setopt(share_, opt, value);
    };
    set(CURLSHOPT_LOCKFUNC, &Client::lock);
    set(CURLSHOPT_UNLOCKFUNC, &Client::unlock);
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

  [[nodiscard]] const HttpStoreOptions& options() const { return options_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Client*>(user)->locks_.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Client*>(user)->locks_.at(static_cast<std::size_t>(data)).unlock();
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
    const long timeout = static_cast<long>(options_.timeout.count());
    set(CURLOPT_SHARE, share_);
    set(CURLOPT_USERAGENT, user_agent_.c_str());
    set(CURLOPT_NOSIGNAL, 1L);  // several threads: no SIGALRM-based name lookup timeouts
    set(CURLOPT_CONNECTTIMEOUT, timeout);
    // Less than 1 KiB in the whole timeout fails the try, a stall and a drip alike; a slow but
    // moving transfer of a large chunk is let finish.
    set(CURLOPT_LOW_SPEED_LIMIT, kStoreLowSpeedBytes);
    set(CURLOPT_LOW_SPEED_TIME, timeout);
    // A store behind a CDN may redirect; only to http or https, never to file:// and the like.
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_HTTPGET, 1L);
    if (!options_.ca_file.empty()) set(CURLOPT_CAINFO, options_.ca_file.c_str());
    if (rc != CURLE_OK) {
      curl_easy_cleanup(h);
      error = curl_easy_strerror(rc);
      return nullptr;
    }
    return h;
  }

  std::string user_agent_;
  HttpStoreOptions options_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex pool_mutex_;
  std::vector<CURL*> idle_;
};

namespace {

// How often a wait between tries looks at the stop flag.
constexpr std::chrono::milliseconds kStopPoll{50};

// What one request saw: the last response's status and "retry-after", and the body.
struct Exchange {
  CURL* handle = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  // The caller's known length + 1: reading stops there and the body comes back cut.
  std::optional<std::uint64_t> cut_at;
  // The largest body taken.
  std::uint64_t max_object = kStoreMaxObject;
  long status = 0;
  bool headers_done = false;
  std::optional<std::string> retry_after;
  std::string body;
  bool reserved = false;
  bool too_large = false;
  bool cut = false;
  bool cancelled = false;
  bool body_unwanted = false;
  std::array<char, CURL_ERROR_SIZE> error{};
};

bool stop_raised(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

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
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && !ex.retry_after && iequals(line.substr(0, colon), "retry-after")) {
    ex.retry_after = std::string(trim_ows(line.substr(colon + 1)));
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (stop_raised(ex.cancel)) {
    ex.cancelled = true;
    return 0;
  }
  if (ex.status < 200 || ex.status > 299) {
    // The status decides the try by itself, so the body is not worth reading. (libcurl skips
    // the bodies of the redirects it follows without handing them here.)
    ex.body_unwanted = true;
    return 0;
  }
  if (!ex.reserved) {
    ex.reserved = true;
    curl_off_t declared = -1;
    if (curl_easy_getinfo(ex.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared >= 0) {
      const std::uint64_t room = std::min({static_cast<std::uint64_t>(declared), kStoreMaxReserve,
                                           ex.cut_at.value_or(kStoreMaxReserve)});
      ex.body.reserve(static_cast<std::size_t>(room));
    }
  }
  if (ex.cut_at && n > *ex.cut_at - ex.body.size()) {
    ex.body.append(data, static_cast<std::size_t>(*ex.cut_at - ex.body.size()));
    ex.cut = true;
    return 0;
  }
  if (n > ex.max_object - ex.body.size()) {
    ex.too_large = true;
    return 0;
  }
  ex.body.append(data, n);
  return n;
}

// Called about once a second even while nothing arrives, so a stop ends a stalled transfer too.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& ex = *static_cast<Exchange*>(user);
  if (!stop_raised(ex.cancel)) return 0;
  ex.cancelled = true;
  return 1;
}

std::string client_text(CURLcode rc, const Exchange& ex) {
  if (ex.error[0] != '\0') return std::string(ex.error.data());
  return curl_easy_strerror(rc);
}

}  // namespace

HttpStore::HttpStore(std::string base, std::unique_ptr<Client> client)
    : base_(std::move(base)), client_(std::move(client)) {}

HttpStore::~HttpStore() = default;

Result<std::unique_ptr<HttpStore>> open_http_store(std::string_view url, std::string_view user_agent,
                                                   HttpStoreOptions options) {
  auto client = std::make_unique<HttpStore::Client>(std::string(user_agent), std::move(options));
  if (auto error = client->init()) return fail(PatchError::http(std::string(url), *error));
  std::string_view base = url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::unique_ptr<HttpStore>(new HttpStore(std::string(base), std::move(client)));
}

Result<std::unique_ptr<HttpStore>> HttpStore::open(std::string_view url, std::string_view user_agent) {
  return open_http_store(url, user_agent, HttpStoreOptions{});
}

const HttpStoreOptions& http_store_options(const HttpStore& store) { return store.client_->options(); }

Result<std::string> HttpStore::get(std::string_view key) { return get(key, GetOptions{}); }

void HttpStore::wait_between_tries(std::chrono::seconds wait, const std::atomic<bool>* cancel) const {
  if (const auto& sleep = client_->options().sleep) {
    sleep(wait);
    return;
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  for (auto now = std::chrono::steady_clock::now(); now < until && !stop_raised(cancel);
       now = std::chrono::steady_clock::now()) {
    std::this_thread::sleep_for(cancel == nullptr ? until - now : std::min<std::chrono::nanoseconds>(until - now, kStopPoll));
  }
}

Result<std::string> HttpStore::get(std::string_view key, const GetOptions& options) {
  const std::string url = base_ + "/" + std::string(key);
  std::string reason;
  std::chrono::seconds wait = kStoreFirstWait;
  std::optional<std::uint64_t> cut_at;
  const std::uint64_t max_object = client_->options().max_object;
  if (options.known_size && *options.known_size < max_object) cut_at = *options.known_size + 1;
  for (std::uint32_t attempt = 1; attempt <= kStoreAttempts; ++attempt) {
    if (attempt > 1) {
      wait_between_tries(wait, options.cancel);
      wait = 2 * std::min(wait, kStoreWaitGrowthCap);
    }
    if (stop_raised(options.cancel)) return fail(PatchError::cancelled());

    std::string handle_error;
    CURL* h = client_->acquire(handle_error);
    if (h == nullptr) {
      reason = handle_error;
      continue;
    }
    Exchange ex;
    ex.handle = h;
    ex.cancel = options.cancel;
    ex.cut_at = cut_at;
    ex.max_object = max_object;
    CURLcode rc = curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, ex.error.data());
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HEADERDATA, static_cast<void*>(&ex));
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(&ex));
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_XFERINFODATA, static_cast<void*>(&ex));
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_NOPROGRESS, options.cancel != nullptr ? 0L : 1L);
    if (rc == CURLE_OK) rc = curl_easy_perform(h);
    // The handle must not point at this stack frame once it is back in the pool.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
    // A body of another length than the caller knows means the server's framing cannot be
    // trusted: what it sent past the declared length would still be on the connection.
    const bool clean = rc == CURLE_OK && !ex.cut && (!options.known_size || ex.body.size() == *options.known_size);
    if (clean) {
      client_->release(h);
    } else {
      Client::discard(h);
    }

    // A stop ends the get whatever the transfer had reached; nothing of it is kept.
    if (ex.cancelled) return fail(PatchError::cancelled());
    // Longer than the caller's known length: no further try, the caller's check refuses it.
    if (ex.cut) return std::move(ex.body);
    if (ex.too_large) {
      return fail(PatchError::untrusted(std::string(key) + " is larger than any store object"));
    }
    const bool success = ex.status >= 200 && ex.status <= 299;
    const bool redirect = ex.status >= 300 && ex.status <= 399;
    // A complete response with a failing status decides the try even when its body was cut
    // short; anything else that failed is the client's error (no answer, a broken body, or a
    // redirect that could not be followed).
    const bool answered = rc == CURLE_OK || ex.body_unwanted || (ex.headers_done && !success && !redirect && ex.status != 0);
    if (!answered) {
      reason = client_text(rc, ex);
      continue;
    }
    if (success) return std::move(ex.body);
    if (ex.status == 403) {
      return fail(PatchError::http(std::string(key),
                                   "HTTP 403 Forbidden: the store, or a filter on this network, refused the request"));
    }
    if (ex.status == 404) return fail(PatchError::not_found(std::string(key)));
    if (ex.retry_after) {
      if (auto seconds = parse_retry_after(*ex.retry_after)) {
        wait = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*seconds, kStoreMaxRetryAfter.count())));
      }
    }
    reason = http_status_reason(ex.status);
  }
  return fail(PatchError::http(std::string(key), reason));
}

// ---------------------------------------------------------------------------------------------
// Folder store

namespace {

Result<std::string> read_whole_file(const std::filesystem::path& path, std::string_view key) {
  // Only regular files are store objects: a pipe or a device could hold the read for ever.
  auto file = platform::File::open_read_regular(path);
  if (!file) {
    if (file.error().kind == platform::ErrorKind::NotFound) return fail(PatchError::not_found(std::string(key)));
    return fail(PatchError::io(std::move(file.error())));
  }
  std::string out;
  if (auto meta = file->metadata(); meta && meta->is_file && meta->len > 0) out.reserve(meta->len);
  std::array<char, 65536> buf{};
  while (true) {
    auto got = file->read(buf);
    if (!got) return fail(PatchError::io(std::move(got.error())));
    if (*got == 0) break;
    out.append(buf.data(), *got);
  }
  return out;
}

}  // namespace

Result<std::string> FolderStore::get(std::string_view key) {
  auto path = safe_join(root_, key);
  if (!path) return fail(std::move(path.error()));
  return read_whole_file(*path, key);
}

// ---------------------------------------------------------------------------------------------

Result<std::unique_ptr<Store>> open_store_for_tests(std::string_view url, std::string_view user_agent,
                                                    HttpStoreOptions options) {
  if (url.starts_with("https://") || url.starts_with("http://")) {
    auto store = open_http_store(url, user_agent, std::move(options));
    if (!store) return fail(std::move(store.error()));
    return std::unique_ptr<Store>(std::move(*store));
  }
  if (url.starts_with("file://")) {
    url.remove_prefix(7);
  }
  return std::unique_ptr<Store>(std::make_unique<FolderStore>(std::filesystem::path(std::string(url))));
}

Result<std::unique_ptr<Store>> open_store(std::string_view url, std::string_view user_agent,
                                          std::function<void(std::chrono::seconds)> wait) {
  HttpStoreOptions options;
  options.sleep = std::move(wait);
  return open_store_for_tests(url, user_agent, std::move(options));
}

}  // namespace corbelwick
