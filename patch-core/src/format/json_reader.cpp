/*
 * Reads JSON in one forward pass with a single cursor, p_, that moves from b_ towards e_ and is
 * shared by all the Reader methods. Callers peek at the next byte, consume an opening quote or
 * minus sign themselves, and then call the matching read method. Strings and values have two
 * paths: one keeps the content, the other only checks it for unknown keys. A failure throws with
 * the cursor's offset, which describe later turns into a line and column. The field readers at the
 * end join this to the records, sending wrong types to invalid_type.
 */
#include "format/json_reader.hpp"

#include "format/text.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
// Only speeds up the scans below: the byte-by-byte loops beside the SSE2 code accept and stop at
// the same bytes without it.
#define CORBELWICK_JSON_SSE2 1
#endif

namespace corbelwick::json {

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the valid UTF-8 sequence that starts with a byte >= 0x80, or 0 when it is not one
// (overlong forms, surrogates and values past U+10FFFF are invalid).
inline int utf8_sequence(const unsigned char* p, const unsigned char* e) {
  const unsigned c = p[0];
  const auto cont = [](unsigned b) { return (b & 0xC0u) == 0x80u; };
  // Bytes 0x80 to 0xBF are continuation bytes and cannot start a sequence; 0xC0 and 0xC1 could
  // only start overlong forms of ASCII.
  if (c < 0xC2) return 0;
  if (c < 0xE0) return (e - p >= 2 && cont(p[1])) ? 2 : 0;
  if (c < 0xF0) {
    if (e - p < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    // After 0xE0 a second byte below 0xA0 would encode a value that fits two bytes; after 0xED one
    // from 0xA0 up would encode a surrogate, D800 to DFFF.
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    if (c == 0xED && p[1] >= 0xA0) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (e - p < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    // The same for four bytes: 0xF0 with a second byte below 0x90 is overlong, and 0xF4 with one
    // from 0x90 up passes U+10FFFF.
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Skips plain string bytes: stops at '"', '\\', a control character or the end. Non-ASCII
// sequences are checked on the way; a bad one sets `bad_utf8` (reported at the string's end).
inline const char* skip_plain(const char* p, const char* e, bool& bad_utf8) {
  for (;;) {
#ifdef CORBELWICK_JSON_SSE2
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    // Loads 16 bytes only while that many remain, so it never reads past the end; the loop after
    // it handles the shorter tail.
    while (e - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // Signed compare: catches 0x00-0x1F and every byte >= 0x80.
      const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                           _mm_cmplt_epi8(v, space));
      const int mask = _mm_movemask_epi8(special);
      if (mask != 0) {
        // The lowest set bit is the first special byte: a mask of 0b1000 moves p on by 3.
        p += std::countr_zero(static_cast<unsigned>(mask));
        break;
      }
      p += 16;
    }
#endif
    while (p < e) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p;
    }
    if (p == e) return p;
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) return p;
    const int n = utf8_sequence(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(e));
    if (n == 0) {
      // Steps over just the one bad byte and goes on, so the closing quote is still found and the
      // error can be placed there.
      bad_utf8 = true;
      ++p;
    } else {
      p += n;
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string describe(std::string_view text, const JsonError& error) {
  const std::size_t i = error.index <= text.size() ? error.index : text.size();
  const char* const base = text.data();
  const char* const end = base + i;
  std::size_t line = 1;
  const char* line_start = base;
  for (const char* q = base; q < end;) {
    const void* hit = std::memchr(q, '\n', static_cast<std::size_t>(end - q));
    if (hit == nullptr) break;
    ++line;
    q = static_cast<const char*>(hit) + 1;
    line_start = q;
  }
  return error.message + " at line " + std::to_string(line) + " column " +
         std::to_string(static_cast<std::size_t>(end - line_start));
}

int Reader::peek_ws_slow() {
  while (p_ < e_) {
    const char c = *p_;
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      ++p_;
#ifdef CORBELWICK_JSON_SSE2
      // Indentation and long runs of blanks: skip 16 at a time.
      const __m128i space = _mm_set1_epi8(' ');
      while (e_ - p_ >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        // The XOR turns the mask round so that set bits mark bytes that are not spaces. Those may
        // still be tabs or line breaks, so the outer loop looks at them again.
        const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(v, space)) ^ 0xFFFF;
        if (mask != 0) {
          p_ += std::countr_zero(static_cast<unsigned>(mask));
          break;
        }
        p_ += 16;
      }
#endif
    } else {
      // Other control characters are not JSON white space; they are returned as they are, and the
      // caller rejects them as an unexpected byte.
      return static_cast<unsigned char>(c);
    }
  }
  return -1;
}

// ---- strings --------------------------------------------------------------------------------

unsigned Reader::hex4() {
  // With fewer than four bytes left the cursor goes to the end first, so the error points at the
  // end of the input rather than at the escape.
  if (e_ - p_ < 4) {
    p_ = e_;
    error("EOF while parsing a string");
  }
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(*p_++);
    // Reading stops at the first digit that is not hex; the error points there.
    if (h < 0) error("invalid escape");
    v = (v << 4) | static_cast<unsigned>(h);
  }
  return v;
}

// After the backslash. Keep: decode into scratch_ and insist on paired surrogates; otherwise
// only check the escape's form.
template <bool Keep>
void Reader::read_escape() {
  if (p_ == e_) error("EOF while parsing a string");
  const char c = *p_++;
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      const unsigned n = hex4();
      // A skipped string needs only four hex digits here, so an unpaired surrogate passes under an
      // unknown key but fails in a string that is kept.
      if constexpr (!Keep) return;
      if (n >= 0xDC00 && n <= 0xDFFF) error("lone leading surrogate in hex escape");
      if (n < 0xD800 || n > 0xDBFF) {
        append_utf8(scratch_, n);
        return;
      }
      if (p_ == e_) error("EOF while parsing a string");
      if (*p_++ != '\\') error("unexpected end of hex escape");
      if (p_ == e_) error("EOF while parsing a string");
      if (*p_++ != 'u') error("unexpected end of hex escape");
      const unsigned n2 = hex4();
      if (n2 < 0xDC00 || n2 > 0xDFFF) error("lone leading surrogate in hex escape");
      append_utf8(scratch_, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
      return;
    }
    default:
      error("invalid escape");
  }
  if constexpr (Keep) scratch_.push_back(plain);
}

template <bool Keep>
std::string_view Reader::scan_string() {
  // start marks the first byte not yet copied to scratch_. Plain runs are copied only when an
  // escape interrupts them, so a string without escapes costs no copy.
  const char* start = p_;
  bool bad_utf8 = false;
  bool escaped = false;
  if constexpr (Keep) scratch_.clear();
  for (;;) {
    p_ = skip_plain(p_, e_, bad_utf8);
    if (p_ == e_) error("EOF while parsing a string");
    const char c = *p_;
    if (c == '"') {
      std::string_view out;
      if constexpr (Keep) {
        // With escapes the view points into scratch_, which the next kept string overwrites;
        // without them it points straight into the input.
        if (escaped) {
          scratch_.append(start, p_);
          out = scratch_;
        } else {
          out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        }
      }
      ++p_;
      // Reported after the closing quote is consumed, so the position is the end of the string and
      // not the bad byte.
      if (bad_utf8) error("invalid unicode code point");
      return out;
    }
    if (c == '\\') {
      if constexpr (Keep) scratch_.append(start, p_);
      escaped = true;
      ++p_;
      read_escape<Keep>();
      start = p_;
      continue;
    }
    // Consumes the control character first so that the reported column is its own.
    ++p_;
    error("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

std::string_view Reader::read_string() { return scan_string<true>(); }
void Reader::skip_string() { scan_string<false>(); }

// ---- numbers --------------------------------------------------------------------------------

Number Reader::read_number(bool positive) {
  // For a negative number the minus is already consumed; stepping back one byte lets from_chars
  // see the sign later.
  const char* start = positive ? p_ : p_ - 1;
  if (p_ == e_) error("EOF while parsing a value");
  const char first = *p_++;
  std::uint64_t significand = 0;
  bool zero_significand = true;
  bool long_integer = false;
  if (first == '0') {
    // JSON allows no leading zeros: 0 and 0.5 pass, 01 does not.
    if (p_ < e_ && is_digit(*p_)) peek_error("invalid number");
  } else if (first >= '1' && first <= '9') {
    zero_significand = false;
    const char* digits = p_ - 1;
    while (p_ < e_ && is_digit(*p_)) ++p_;
    const auto count = p_ - digits;
    // Nineteen digits cannot overflow, since the largest such number is below 2^64, so only longer
    // ones need the test at each digit.
    if (count <= 19) {
      for (const char* q = digits; q < p_; ++q) significand = significand * 10 + static_cast<std::uint64_t>(*q - '0');
    } else {
      for (const char* q = digits; q < p_; ++q) {
        const auto d = static_cast<std::uint64_t>(*q - '0');
        // Tests before multiplying, so the sum never wraps. For 18446744073709551615 the last step
        // compares 1844674407370955161 with an equal limit and passes; a final 6 lowers the limit
        // by one and the number becomes a double.
        if (significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          long_integer = true;  // too large for u64: read as a double
          break;
        }
        significand = significand * 10 + d;
      }
    }
  } else {
    error("invalid number");
  }

  const bool is_float_syntax = p_ < e_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E');
  if (!is_float_syntax && !long_integer) {
    Number n;
    if (positive) {
      n.kind = Number::Kind::U64;
      n.u = significand;
    } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
      // An integer -0 becomes a double because integers have no negative zero; values below -2^63
      // do not fit i64 and may lose precision here.
      n.kind = Number::Kind::F64;
      n.f = -static_cast<double>(significand);
    } else {
      n.kind = Number::Kind::I64;
      // 2^63 itself has no positive i64 form to negate, so the minimum is given directly.
      n.i = significand == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(significand);
    }
    return n;
  }

  if (p_ < e_ && *p_ == '.') {
    ++p_;
    const char* digits = p_;
    while (p_ < e_ && is_digit(*p_)) {
      // Remembers whether any digit is nonzero, because zero stays zero under any exponent:
      // 0.0e9999999999 is valid, 1e9999999999 is not.
      if (*p_ != '0') zero_significand = false;
      ++p_;
    }
    if (p_ == digits) {
      if (p_ == e_) peek_error("EOF while parsing a value");
      peek_error("invalid number");
    }
  }
  long long exp_value = 0;
  bool exp_negative = false;
  if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < e_ && (*p_ == '+' || *p_ == '-')) {
      exp_negative = *p_ == '-';
      ++p_;
    }
    if (p_ == e_) error("EOF while parsing a value");
    const char c = *p_++;
    if (!is_digit(c)) error("invalid number");
    exp_value = c - '0';
    while (p_ < e_ && is_digit(*p_)) {
      const int d = *p_++ - '0';
      // Stops before the exponent passes the 32-bit limit, so exp_value cannot overflow however
      // many digits follow. A huge negative exponent, or a zero significand, gives a signed zero;
      // the remaining digits are still consumed.
      if (exp_value * 10 + d > std::numeric_limits<std::int32_t>::max()) {
        if (!zero_significand && !exp_negative) error("number out of range");
        while (p_ < e_ && is_digit(*p_)) ++p_;
        Number n;
        n.kind = Number::Kind::F64;
        n.f = positive ? 0.0 : -0.0;
        return n;
      }
      exp_value = exp_value * 10 + d;
    }
  }

  Number n;
  n.kind = Number::Kind::F64;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(start, p_, value);
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal magnitude.
    const char* q = positive ? start : start + 1;
    // from_chars gives the same error for too large and too small, so this estimates the power of
    // ten from the digits before the point, or the zeros after it, plus the exponent. 1e400 gives
    // 1 + 400 and fails; 1e-400 gives 1 - 400 and reads as zero. Such values lie so far from 1
    // that the sign is enough.
    long long magnitude = 0;
    bool seen_nonzero = false;
    long long int_digits = 0;
    for (; q < p_ && is_digit(*q); ++q) {
      if (*q != '0') seen_nonzero = true;
      if (seen_nonzero) ++int_digits;
    }
    magnitude = int_digits;
    if (!seen_nonzero && q < p_ && *q == '.') {
      ++q;
      while (q < p_ && *q == '0') {
        --magnitude;
        ++q;
      }
    }
    magnitude += exp_negative ? -exp_value : exp_value;
    if (magnitude > 0) error("number out of range");
    value = positive ? 0.0 : -0.0;
  } else if (ec != std::errc() || ptr != p_ || std::isinf(value)) {
    error("number out of range");
  }
  n.f = value;
  return n;
}

// Reads over a number of an unknown key's value (its digits are not interpreted).
void Reader::skip_number() {
  // Only the form is checked, with no range test, so 1e999 passes under an unknown key although
  // read_number refuses it.
  const char c = p_ < e_ ? *p_ : '\0';
  if (c == '0') {
    ++p_;
    if (p_ < e_ && is_digit(*p_)) peek_error("invalid number");
  } else if (c >= '1' && c <= '9') {
    ++p_;
    while (p_ < e_ && is_digit(*p_)) ++p_;
  } else {
    if (p_ < e_) ++p_;
    error("invalid number");
  }
  if (p_ < e_ && *p_ == '.') {
    ++p_;
    const char* digits = p_;
    while (p_ < e_ && is_digit(*p_)) ++p_;
    if (p_ == digits) peek_error("invalid number");
  }
  if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < e_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == e_ || !is_digit(*p_)) {
      if (p_ < e_) ++p_;
      error("invalid number");
    }
    while (p_ < e_ && is_digit(*p_)) ++p_;
  }
}

// ---- values ---------------------------------------------------------------------------------

void Reader::skip_value() {
  // Open brackets of the value being skipped; the nesting limit bounds it.
  char stack[130];
  // Works through nested values in a loop with its own stack instead of recursion. Each turn of
  // the outer loop reads one value or opening bracket; the inner loop then closes finished
  // containers and stops where another value is due.
  int depth = 0;
  for (;;) {
    int c = peek_ws();
    if (c < 0) peek_error("EOF while parsing a value");
    bool opened = false;
    switch (c) {
      case 'n': ++p_; expect_ident("ull"); break;
      case 't': ++p_; expect_ident("rue"); break;
      case 'f': ++p_; expect_ident("alse"); break;
      case '-': ++p_; skip_number(); break;
      case '"': ++p_; skip_string(); break;
      case '[':
      case '{':
        // Applies the same limit as enter_nested without changing depth_. From a full allowance of
        // 128, 127 brackets may be open and the next fails, which also keeps the index inside the
        // stack array.
        if (depth_ - depth - 1 <= 0) peek_error("recursion limit exceeded");
        stack[depth++] = static_cast<char>(c);
        ++p_;
        opened = true;
        break;
      default:
        if (is_digit(static_cast<char>(c))) {
          skip_number();
          break;
        }
        peek_error("expected value");
    }
    if (depth == 0) return;
    // Straight after an opening bracket a comma is not allowed, but the closing bracket is, as in
    // [].
    bool accept_comma = !opened;
    char frame = stack[depth - 1];
    for (;;) {
      c = peek_ws();
      if (c == ',' && accept_comma) {
        ++p_;
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        ++p_;
        if (--depth == 0) return;
        frame = stack[depth - 1];
        // A closed container is itself a complete value of its parent, so a comma or the parent's
        // closing bracket must come next.
        accept_comma = true;
        continue;
      }
      if (c < 0) peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (accept_comma) peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    // In an object the key and colon are consumed here, so that the outer loop always starts on a
    // value.
    if (frame == '{') {
      c = peek_ws();
      if (c == '"') {
        ++p_;
      } else if (c < 0) {
        peek_error("EOF while parsing an object");
      } else {
        peek_error("key must be a string");
      }
      skip_string();
      colon();
    }
  }
}

namespace {
// Keeps whole numbers as integers, so a large u64 is not rounded by passing through a double.
nlohmann::json number_value(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return nlohmann::json(n.u);
    case Number::Kind::I64: return nlohmann::json(n.i);
    case Number::Kind::F64: break;
  }
  return nlohmann::json(n.f);
}
}  // namespace

void Reader::read_any(nlohmann::json& out) {
  const int c = peek_ws();
  if (c < 0) peek_error("EOF while parsing a value");
  switch (c) {
    case 'n': ++p_; expect_ident("ull"); out = nullptr; return;
    case 't': ++p_; expect_ident("rue"); out = true; return;
    case 'f': ++p_; expect_ident("alse"); out = false; return;
    case '-': ++p_; out = number_value(read_number(false)); return;
    case '"': ++p_; out = std::string(read_string()); return;
    case '[': {
      // Runs before the bracket is consumed, so a limit error points at that bracket. The limit
      // also bounds how deep read_any calls itself.
      enter_nested();
      ++p_;
      out = nlohmann::json::array();
      bool first = true;
      while (next_element(first)) {
        nlohmann::json v;
        read_any(v);
        out.push_back(std::move(v));
      }
      ++p_;
      leave_nested();
      return;
    }
    case '{': {
      enter_nested();
      ++p_;
      out = nlohmann::json::object();
      bool first = true;
      while (next_key(first)) {
        // Copied at once, because reading the member's value may overwrite the text the view
        // points to.
        std::string key(read_string());
        colon();
        nlohmann::json v;
        read_any(v);
        // A repeated key replaces the earlier value here, whereas read_record refuses a repeated
        // field.
        out[key] = std::move(v);
      }
      ++p_;
      leave_nested();
      return;
    }
    default:
      if (is_digit(static_cast<char>(c))) {
        out = number_value(read_number(true));
        return;
      }
      peek_error("expected value");
  }
}

void Reader::invalid_type(std::string_view expecting) {
  // A missing or malformed value fails with its own syntax error in the steps below; the type
  // message is reached only once the value's start, or the whole scalar, has been read as valid.
  const int c = peek_ws();
  if (c < 0) peek_error("EOF while parsing a value");
  std::string found;
  switch (c) {
    case 'n': ++p_; expect_ident("ull"); found = "null"; break;
    case 't': ++p_; expect_ident("rue"); found = "boolean `true`"; break;
    case 'f': ++p_; expect_ident("alse"); found = "boolean `false`"; break;
    case '-': ++p_; found = unexpected_number(read_number(false)); break;
    case '"': ++p_; found = "string " + debug_quoted(read_string()); break;
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (is_digit(static_cast<char>(c))) {
        found = unexpected_number(read_number(true));
        break;
      }
      peek_error("expected value");
  }
  error("invalid type: " + found + ", expected " + std::string(expecting));
}

// ---- number display -------------------------------------------------------------------------

// Shortest text that reads back as the same double: plain digits for moderate magnitudes
// (always with a decimal point), otherwise d.ddde±x.
std::string shortest_double(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(v)) {
    out.push_back('-');
    v = -v;
  }
  if (v == 0) return out + "0.0";
  char buf[64];
  // Scientific form without a precision gives the fewest digits that read back exactly; only the
  // layout is redone below.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto epos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, epos)) {
    if (ch != '.') digits.push_back(ch);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int exp10 = std::stoi(std::string(sci.substr(epos + 1)));
  const auto length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
  // k is how many zeros the digits need to become a whole number; negative means some fall after
  // the point. 1500 has digits 15, kk 4 and k 2, giving 1500.0; 1234.5 has kk 4 and k -1, giving
  // 1234.5.
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Covers small values down to 0.00001: 0.00012 has digits 12 and kk -3, so three zeros go
    // after the point.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // Everything else takes an exponent: 1e20 has kk 21 and prints as 1e20, and 1.5e-7 keeps its
    // point.
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string unexpected_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::I64: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::F64: break;
  }
  return "floating point `" + shortest_double(n.f) + "`";
}

// ---- field readers --------------------------------------------------------------------------

void read_string_field(Reader& r, std::string& out) {
  const int c = r.peek_ws();
  if (c == '"') {
    r.advance();
    // Copies the text into the record, since the view lasts only until the next string.
    out.assign(r.read_string());
    return;
  }
  r.invalid_type("a string");
}

Number read_number_field(Reader& r, std::string_view expecting) {
  const int c = r.peek_ws();
  if (c >= '0' && c <= '9') return r.read_number(true);
  if (c == '-') {
    // read_number(false) expects the minus to be consumed already.
    r.advance();
    return r.read_number(false);
  }
  r.invalid_type(expecting);
}

void read_u64_field(Reader& r, std::uint64_t& out) {
  // Accepts only whole numbers written as such: 5 passes, while 5.0, 5e0, -0 and anything past the
  // u64 range arrive as doubles and are refused. -5 gets a separate text, as the right type with a
  // value out of range.
  const Number n = read_number_field(r, "u64");
  switch (n.kind) {
    case Number::Kind::U64: out = n.u; return;
    case Number::Kind::I64: r.error("invalid value: " + unexpected_number(n) + ", expected u64");
    case Number::Kind::F64: r.error("invalid type: " + unexpected_number(n) + ", expected u64");
  }
}

void read_bool_field(Reader& r, bool& out) {
  const int c = r.peek_ws();
  if (c == 't') {
    r.advance();
    r.expect_ident("rue");
    out = true;
    return;
  }
  if (c == 'f') {
    r.advance();
    r.expect_ident("alse");
    out = false;
    return;
  }
  r.invalid_type("a boolean");
}

void read_optional_string_field(Reader& r, std::optional<std::string>& out) {
  if (r.peek_ws() == 'n') {
    r.advance();
    r.expect_ident("ull");
    // null clears the field, so it ends up the same as one left out of the record.
    out.reset();
    return;
  }
  read_string_field(r, out.emplace());
}

// Here null is kept as a JSON null, unlike in the optional reader below.
void read_any_field(Reader& r, nlohmann::json& out) { r.read_any(out); }

void read_optional_any_field(Reader& r, std::optional<nlohmann::json>& out) {
  if (r.peek_ws() == 'n') {
    r.advance();
    r.expect_ident("ull");
    // null leaves the optional empty instead of holding a JSON null, so callers have one empty
    // state to test for.
    out.reset();
    return;
  }
  r.read_any(out.emplace());
}

}  // namespace corbelwick::json
