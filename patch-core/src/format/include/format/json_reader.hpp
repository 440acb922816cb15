#pragma once
// The strict JSON reader behind the record readers. It scans the input once, straight into the
// record fields, and reports failures with the texts and positions that the records' users
// rely on. Positions are worked out only when a failure happens.
//
// Failures travel as JsonError exceptions inside one read only: run_reader, a template, catches
// them in the caller's own translation unit and turns them into text, so no exception crosses
// a library boundary. Readers outside this library go through run_reader too.

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corbelwick::json {

struct JsonError {
  std::string message;
  std::size_t index;  // where reading stopped; becomes " at line L column C"
};

// A number as the reader found it: a whole number that fits u64, a negative whole number that
// fits i64, or anything else as a double.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : b_(text.data()), p_(text.data()), e_(text.data() + text.size()) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // --- errors -------------------------------------------------------------------------------
  [[noreturn]] void fail_at(const char* at, std::string message) const {
    throw JsonError{std::move(message), static_cast<std::size_t>(at - b_)};
  }
  // Position of the last byte read.
  [[noreturn]] void error(std::string message) const { fail_at(p_, std::move(message)); }
  // Position of the byte looked at but not yet read.
  [[noreturn]] void peek_error(std::string message) const { fail_at(p_ < e_ ? p_ + 1 : e_, std::move(message)); }

  // --- low level ----------------------------------------------------------------------------
  // The next byte after white space, or -1 at the end.
  int peek_ws() {
    if (p_ < e_ && static_cast<unsigned char>(*p_) > ' ') return static_cast<unsigned char>(*p_);
    return peek_ws_slow();
  }
  void advance() { ++p_; }
  [[nodiscard]] bool at_end() const { return p_ == e_; }

  void enter_nested() {
    if (--depth_ == 0) peek_error("recursion limit exceeded");
  }
  void leave_nested() { ++depth_; }

  // "null", "true", "false" after their first letter.
  void expect_ident(const char* rest) {
    for (; *rest != 0; ++rest) {
      if (p_ == e_) error("EOF while parsing a value");
      if (*p_++ != *rest) error("expected value");
    }
  }

  // After '[' (or a previous element): true when an element follows, with the reader on its
  // first byte; false at ']' (not consumed).
  bool next_element(bool& first) {
    int c = peek_ws();
    if (c < 0) peek_error("EOF while parsing a list");
    if (c == ']') return false;
    if (c == ',' && !first) {
      ++p_;
      c = peek_ws();
      if (c < 0) peek_error("EOF while parsing a value");
    } else if (first) {
      first = false;
    } else {
      peek_error("expected `,` or `]`");
    }
    if (c == ']') peek_error("trailing comma");
    return true;
  }

  // After a fixed-size array's last wanted element.
  void end_seq() {
    int c = peek_ws();
    if (c < 0) peek_error("EOF while parsing a list");
    if (c == ']') {
      ++p_;
      return;
    }
    if (c == ',') {
      ++p_;
      if (peek_ws() == ']') peek_error("trailing comma");
    }
    peek_error("trailing characters");
  }

  // After '{' (or a previous member): true when a key follows, with the reader after its
  // opening quote; false at '}' (not consumed).
  bool next_key(bool& first) {
    int c = peek_ws();
    if (c < 0) peek_error("EOF while parsing an object");
    if (c == '}') return false;
    if (c == ',' && !first) {
      ++p_;
      c = peek_ws();
    } else if (first) {
      first = false;
    } else {
      peek_error("expected `,` or `}`");
    }
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '}') peek_error("trailing comma");
    if (c < 0) peek_error("EOF while parsing a value");
    peek_error("key must be a string");
  }

  void colon() {
    const int c = peek_ws();
    if (c == ':') {
      ++p_;
      return;
    }
    if (c < 0) peek_error("EOF while parsing an object");
    peek_error("expected `:`");
  }

  // A failure found inside an object is reported where the object's end check leaves off:
  // after any white space and the closing brace when it is next.
  [[noreturn]] void object_error(std::string message) {
    if (peek_ws() == '}') ++p_;
    error(std::move(message));
  }
  // Likewise for an array that ended too early (the reader is on its ']').
  [[noreturn]] void short_array_error(std::string message) {
    if (peek_ws() == ']') ++p_;
    error(std::move(message));
  }

  // After the document's value.
  void end_document() {
    if (peek_ws() >= 0) peek_error("trailing characters");
  }

  // --- strings ------------------------------------------------------------------------------
  // After the opening quote. The text stays valid until the next string is read.
  std::string_view read_string();
  // After the opening quote; checks the string without keeping it (values of unknown keys).
  void skip_string();

  // --- numbers ------------------------------------------------------------------------------
  // On the first digit, or after '-' when negative.
  Number read_number(bool positive);

  // --- values -------------------------------------------------------------------------------
  // Reads over one value of any kind (unknown keys).
  void skip_value();
  // One value of any kind, kept as a JSON value.
  void read_any(nlohmann::json& out);

  // Fails with "invalid type: {found}, expected {expecting}"; reads the offending value first
  // so that the position falls after it (or before a '[' / '{').
  [[noreturn]] void invalid_type(std::string_view expecting);

  const char* begin() const { return b_; }

 private:
  int peek_ws_slow();
  template <bool Keep>
  std::string_view scan_string();
  template <bool Keep>
  void read_escape();
  unsigned hex4();
  void skip_number();

  const char* b_;
  const char* p_;
  const char* e_;
  int depth_ = 128;
  std::string scratch_;
};

// The error text plus " at line L column C" for a failure at `index` of `text`.
std::string describe(std::string_view text, const JsonError& error);

// Runs `read` over the whole document (value, then only white space).
template <class T, class F>
std::expected<T, std::string> run_reader(std::string_view text, F&& read) {
  Reader reader(text);
  try {
    T out{};
    read(reader, out);
    reader.end_document();
    return out;
  } catch (const JsonError& e) {
    return std::unexpected(describe(text, e));
  }
}

// Field readers shared by the records.
void read_string_field(Reader& r, std::string& out);
void read_u64_field(Reader& r, std::uint64_t& out);
// A number where one is wanted; anything else fails as an invalid type naming `expecting`.
Number read_number_field(Reader& r, std::string_view expecting);
void read_bool_field(Reader& r, bool& out);
void read_optional_string_field(Reader& r, std::optional<std::string>& out);
void read_any_field(Reader& r, nlohmann::json& out);
void read_optional_any_field(Reader& r, std::optional<nlohmann::json>& out);

// One field of a record: its key and how its value is read.
template <class T>
struct Field {
  std::string_view name;
  void (*read)(Reader&, T&);
  // May be absent in the object form and left off at the end of the array form; the field's
  // reader decides whether null is accepted.
  bool optional = false;
};

// A record read field by field: in object form (unknown keys skipped, a duplicate or a missing
// required field refused), or as an array of its fields in declaration order, of which a
// trailing run of optional ones may be left off. At most 32 fields; `expecting` and
// `length_text` name the record in the failure texts.
template <class T, std::size_t N>
void read_record(Reader& r, T& out, std::string_view expecting, std::string_view length_text,
                 const std::array<Field<T>, N>& fields) {
  static_assert(N <= 32);
  const int c = r.peek_ws();
  if (c == '{') {
    r.enter_nested();
    r.advance();
    std::uint32_t seen = 0;
    bool first = true;
    while (r.next_key(first)) {
      const std::string_view key = r.read_string();
      std::size_t i = 0;
      while (i < N && fields[i].name != key) ++i;
      if (i == N) {
        r.colon();
        r.skip_value();
        continue;
      }
      const std::uint32_t bit = std::uint32_t{1} << i;
      if ((seen & bit) != 0) r.object_error("duplicate field `" + std::string(fields[i].name) + "`");
      seen |= bit;
      r.colon();
      fields[i].read(r, out);
    }
    for (std::size_t i = 0; i < N; ++i) {
      if ((seen & (std::uint32_t{1} << i)) == 0 && !fields[i].optional) {
        r.object_error("missing field `" + std::string(fields[i].name) + "`");
      }
    }
    r.advance();  // '}'
    r.leave_nested();
    return;
  }
  if (c == '[') {
    r.enter_nested();
    r.advance();
    bool first = true;
    for (std::size_t i = 0; i < N; ++i) {
      if (!r.next_element(first)) {
        bool rest_optional = true;
        for (std::size_t j = i; j < N; ++j) rest_optional = rest_optional && fields[j].optional;
        if (rest_optional) break;
        r.short_array_error("invalid length " + std::to_string(i) + ", expected " + std::string(length_text));
      }
      fields[i].read(r, out);
    }
    r.end_seq();
    r.leave_nested();
    return;
  }
  r.invalid_type(expecting);
}

// A list: a JSON array of elements.
template <class E, void (*ReadElement)(Reader&, E&)>
void read_list(Reader& r, std::vector<E>& out) {
  if (r.peek_ws() != '[') r.invalid_type("a sequence");
  r.enter_nested();
  r.advance();
  bool first = true;
  while (r.next_element(first)) {
    out.emplace_back();
    ReadElement(r, out.back());
  }
  r.advance();  // ']'
  r.leave_nested();
}

// Display of a number in "invalid type" texts.
std::string unexpected_number(const Number& n);
std::string shortest_double(double v);

}  // namespace corbelwick::json
