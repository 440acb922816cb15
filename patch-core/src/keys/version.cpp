/*
 * Parses semantic versions, orders them and prints them, and tells whether an install record
 * matches a given build. parse_version walks the text once with a position that its helpers
 * advance; they leave the byte they stopped at to parse_version, which decides whether it may
 * stand there. Faults are plain strings inside the parser and become Malformed errors in the two
 * wrappers, whose prefix names the text at fault. Identifiers are kept as written and numbers have
 * no leading zeros, so printing a parsed version gives back the same text.
 */
#include "keys/version.hpp"

#include <algorithm>

namespace corbelwick {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
// Also true for an empty string, but parse_identifiers never stores an empty identifier.
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

std::string describe_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Space is left out of the quoted range, so it shows as byte 0x20 rather than as a blank between
  // quotes.
  if (u >= 0x21 && u <= 0x7e) return std::string("'") + c + "'";
  constexpr std::string_view hex = "0123456789abcdef";
  return std::string("byte 0x") + hex[u >> 4] + hex[u & 0x0f];
}

// One of major, minor, patch: digits without a leading zero, fitting 64 bits.
std::expected<std::uint64_t, std::string> parse_number(std::string_view text, std::size_t& pos, const char* what) {
  const std::size_t start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  if (pos == start) {
    if (pos == text.size()) return std::unexpected(std::string("unexpected end of input while parsing ") + what);
    return std::unexpected("unexpected character " + describe_char(text[pos]) + " while parsing " + what);
  }
  const std::string_view digits = text.substr(start, pos - start);
  // A lone 0 is fine; 01 is refused, which leaves one spelling for each number.
  if (digits.size() > 1 && digits[0] == '0') return std::unexpected(std::string("invalid leading zero in ") + what);
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, so the next line cannot wrap. With value
    // 1844674407370955161 a last digit of 5 gives exactly 2^64-1 and passes; for 6 the limit drops
    // to 1844674407370955160 and the number is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected(std::string("value of ") + what + " exceeds 2^64-1");
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated identifiers; stops at the first byte that is neither an identifier byte nor a
// dot after an identifier, and leaves that byte to the caller.
std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view text, std::size_t& pos,
                                                                       bool pre_release) {
  const char* what = pre_release ? "pre-release" : "build metadata";
  std::vector<std::string> ids;
  while (true) {
    const std::size_t start = pos;
    while (pos < text.size() && is_ident_char(text[pos])) ++pos;
    const std::string_view id = text.substr(start, pos - start);
    // Catches a missing identifier after the lead character, between two dots or after a final
    // dot. "1.0.0-" ends up in the first message, while "1.0.0-a..b" reports the second dot as
    // unexpected.
    if (id.empty()) {
      if (pos == text.size()) return std::unexpected(std::string("empty identifier in ") + what);
      return std::unexpected("unexpected character " + describe_char(text[pos]) + " in " + what);
    }
    // Only purely numeric pre-release identifiers fall under this rule: "rc.01" is refused, "0a"
    // passes, and so does "01" as build metadata.
    if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return std::unexpected(std::string("invalid leading zero in ") + what + " identifier");
    }
    ids.emplace_back(id);
    if (pos == text.size() || text[pos] != '.') return ids;
    ++pos;
  }
}

// Numeric identifiers by value (longer digit strings after leading zeros are larger), numeric
// below alphanumeric, alphanumeric by ASCII order, and the text itself as the last tie-break so
// that "01" and "1" in build metadata stay distinct.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool num_a = all_digits(a);
  const bool num_b = all_digits(b);
  if (num_a && num_b) {
    // For a string of zeros find_first_not_of returns npos, which min cuts to the length, so "0"
    // and "000" both become empty and equal in value.
    std::string_view va = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    std::string_view vb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    // With leading zeros gone, the longer string is the larger number (10 above 9), and equal
    // lengths compare as text. No conversion to an integer is needed, so identifiers of any length
    // work.
    if (auto c = va.size() <=> vb.size(); c != 0) return c;
    if (auto c = va <=> vb; c != 0) return c;
    // Equal in value but perhaps not in text: "01" ranks below "1".
    return a <=> b;
  }
  if (num_a) return std::strong_ordering::less;
  if (num_b) return std::strong_ordering::greater;
  return a <=> b;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // When the shared part is equal, the shorter list ranks lower: alpha is below alpha.1.
  return a.size() <=> b.size();
}

}  // namespace

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // At this point both lists are empty or both have entries, so the prefix rule cannot rank a
  // release below its own pre-release.
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Without a build part ranks below any build part (an empty list is a prefix of every list).
  return compare_identifiers(a.build, b.build);
}

std::expected<Version, std::string> parse_version(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty string, expected a semantic version"));
  Version v;
  std::size_t pos = 0;
  auto major = parse_number(text, pos, "major version number");
  if (!major) return std::unexpected(major.error());
  // The end of the text is tested first, here and in the message below, so text[pos] is read only
  // when it exists.
  if (pos == text.size() || text[pos] != '.') {
    return std::unexpected(pos == text.size() ? std::string("unexpected end of input while parsing major version number")
                                              : "unexpected character " + describe_char(text[pos]) + " after major version number");
  }
  ++pos;
  auto minor = parse_number(text, pos, "minor version number");
  if (!minor) return std::unexpected(minor.error());
  if (pos == text.size() || text[pos] != '.') {
    return std::unexpected(pos == text.size() ? std::string("unexpected end of input while parsing minor version number")
                                              : "unexpected character " + describe_char(text[pos]) + " after minor version number");
  }
  ++pos;
  auto patch = parse_number(text, pos, "patch version number");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  // Running out of text here is no fault: the three numbers alone are a complete version.
  if (pos < text.size() && text[pos] != '-' && text[pos] != '+') {
    return std::unexpected("unexpected character " + describe_char(text[pos]) + " after patch version number");
  }
  if (pos < text.size() && text[pos] == '-') {
    ++pos;
    auto pre = parse_identifiers(text, pos, true);
    if (!pre) return std::unexpected(pre.error());
    if (pos < text.size() && text[pos] != '+') {
      return std::unexpected("unexpected character " + describe_char(text[pos]) + " in pre-release");
    }
    v.pre = std::move(*pre);
  }
  // The checks above let only '+' or the end of the text through, so the byte needs no second test
  // before it is skipped.
  if (pos < text.size()) {  // '+'
    ++pos;
    auto build = parse_identifiers(text, pos, false);
    if (!build) return std::unexpected(build.error());
    // Nothing may follow the build part; a second '+' is reported here.
    if (pos < text.size()) {
      return std::unexpected("unexpected character " + describe_char(text[pos]) + " in build metadata");
    }
    v.build = std::move(*build);
  }
  return v;
}

Result<Version> parse_launcher_version(std::string_view text) {
  auto v = parse_version(text);
  if (!v) return fail(PatchError::malformed("launcher version: " + v.error()));
  return std::move(*v);
}

Result<Version> parse_min_launcher(std::string_view text) {
  auto v = parse_version(text);
  if (!v) return fail(PatchError::malformed("minLauncher: " + v.error()));
  return std::move(*v);
}

std::string to_string(const Version& version) {
  std::string out = std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
  const auto append = [&out](char lead, const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // The lead character is written with the first identifier, so an empty list adds nothing,
      // not even a bare '-' or '+'.
      out.push_back(i == 0 ? lead : '.');
      out += ids[i];
    }
  };
  append('-', version.pre);
  append('+', version.build);
  return out;
}

// Without an install record the answer is false, and a matching build id with a different digest
// is not the same build.
bool is_same_build(const std::optional<Installed>& installed, std::string_view buildId, std::string_view manifestSha256) {
  return installed.has_value() && installed->buildId == buildId && installed->manifestSha256 == manifestSha256;
}

}  // namespace corbelwick
