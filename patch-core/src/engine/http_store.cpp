/*
 * Fetches store objects over HTTP by joining a base address and a key, and turns each outcome into
 * a body or a typed error. Opening a store first builds a configured client, which the store then
 * owns and uses for its gets. A get runs a bounded loop of tries: transport failures and most
 * refusing statuses lead to a wait and another try, while success, a stop, an oversized body, 403
 * and 404 end it at once. The wait doubles between tries unless the server names its own. When the
 * tries run out, the reason of the last one goes into the error.
 */
#include "http_store.hpp"

#include <algorithm>
#include <utility>

#include "platform/http_client.hpp"

namespace corbelwick {

// A nullopt makes the caller keep the wait it had already planned, so a date or a malformed value
// is no error. "120" and "+120" both give 120; an empty value, a lone "+" and "1.5" give nullopt.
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
    // Tested before the multiplication, so n never wraps. With n at 1844674407370955161, a next
    // digit of 5 gives exactly UINT64_MAX and passes, while a 6 is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

namespace {

// The IANA HTTP status code registry.
std::string_view status_phrase(long code) {
  // Every branch returns a string literal, so the view stays valid after the call.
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

HttpStore::HttpStore(std::string base, HttpStoreOptions options, std::unique_ptr<platform::HttpClient> client)
    : base_(std::move(base)), options_(std::move(options)), client_(std::move(client)) {}

// Defined here, where the HTTP client's header is included, because destroying the owned client
// needs its complete type.
HttpStore::~HttpStore() = default;

Result<std::unique_ptr<HttpStore>> HttpStore::open(std::string_view url, std::string_view user_agent,
                                                   HttpStoreOptions options) {
  platform::HttpClientOptions client;
  client.user_agent = std::string(user_agent);
  client.ca_file = options.ca_file;
  client.connect_timeout = options.timeout;
  // Less than 1 KiB within the last timeout window fails the try, a stall and a drip alike; a
  // slow but moving transfer of a large chunk is let finish.
  client.low_speed_bytes = kStoreLowSpeedBytes;
  // The same timeout bounds the connecting and serves as the window of the low-speed rule.
  client.low_speed_window = options.timeout;
  client.max_redirects = 10;
  // The body exactly as the server sent it: no content encoding is asked for or decoded.
  client.decode_content = false;
  client.max_reserve = kStoreMaxReserve;
  client.clock = options.clock;
  auto opened = platform::HttpClient::open(std::move(client));
  if (!opened) return fail(PatchError::http(std::string(url), opened.error()));
  // Trailing slashes go because get puts its own "/" before the key: a base ending in "store//" is
  // kept as "store".
  std::string_view base = url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::unique_ptr<HttpStore>(new HttpStore(std::string(base), std::move(options), std::move(*opened)));
}

Result<std::string> HttpStore::get(std::string_view key) { return get(key, GetOptions{}); }

Result<std::string> HttpStore::get(std::string_view key, const GetOptions& options) {
  const std::string url = base_ + "/" + std::string(key);
  std::string reason;
  std::chrono::seconds wait = kStoreFirstWait;
  platform::HttpRequest request;
  request.cancel = options.cancel;
  // The smaller limit wins, so a caller can tighten the store's own bound but never raise it.
  request.max_body = std::min(options_.max_object, options.max_size.value_or(UINT64_MAX));
  request.known_size = options.known_size;
  // A get that no stop can end (the channel check's) gets a deadline per try from the most it
  // may carry; one with a stop (a chunk) is ended by its job's Pause, and the low-speed rule.
  if (options.cancel == nullptr) {
    request.deadline = platform::try_deadline(std::min(options.known_size.value_or(UINT64_MAX), request.max_body));
  }
  for (std::uint32_t attempt = 1; attempt <= kStoreAttempts; ++attempt) {
    // The wait comes before a repeated try, not after a failed one, so the last failure is
    // reported without delay.
    if (attempt > 1) {
      options_.clock->sleep(wait, options.cancel);
      // Without a server's wish the waits are 1, 2, 4, 8 and 16 seconds, 31 in all over six tries.
      // The cap applies before the doubling, so a computed wait never exceeds 30 seconds.
      wait = 2 * std::min(wait, kStoreWaitGrowthCap);
    }
    // Looked at after the wait and also before the first try, so a stop already raised sends no
    // request.
    if (platform::stop_raised(options.cancel)) return fail(PatchError::cancelled());

    platform::HttpResponse response = client_->get(url, request);
    switch (response.end) {
      // A stop ends the get whatever the transfer had reached; nothing of it is kept.
      case platform::HttpResponse::End::Cancelled: return fail(PatchError::cancelled());
      // Longer than the caller's known length: no further try, the caller's check refuses it.
      case platform::HttpResponse::End::Cut: return std::move(response.body);
      case platform::HttpResponse::End::TooLarge:
        return fail(PatchError::untrusted(std::string(key) + " is larger than any store object"));
      // This continue belongs to the for loop: it skips the status checks below, as there is no
      // answer to judge, and goes to the next try.
      case platform::HttpResponse::End::Failed: reason = std::move(response.error); continue;
      case platform::HttpResponse::End::Answered: break;
    }
    if (response.status >= 200 && response.status <= 299) return std::move(response.body);
    // Final, since 403 is not retried; the message points to the local network as a possible cause
    // too.
    if (response.status == 403) {
      return fail(PatchError::http(std::string(key),
                                   "HTTP 403 Forbidden: the store, or a filter on this network, refused the request"));
    }
    // A kind of its own lets callers tell a missing object from a failing server.
    if (response.status == 404) return fail(PatchError::not_found(std::string(key)));
    if (response.retry_after) {
      if (auto seconds = parse_retry_after(*response.retry_after)) {
        // Replaces the planned wait and becomes the base of the next doubling: 10 gives waits of
        // 10 and then 20 seconds, 300 is cut to 120 and followed by 30. The minimum is taken while
        // still unsigned, so the cast to a signed count cannot overflow.
        wait = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*seconds, kStoreMaxRetryAfter.count())));
      }
    }
    // Other statuses, client errors such as 400 included, fall through to here and are tried
    // again.
    reason = http_status_reason(response.status);
  }
  return fail(PatchError::http(std::string(key), reason));
}

}  // namespace corbelwick
