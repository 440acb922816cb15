/*
 * Checks, repairs and counts UTF-8 text. sequence_length alone decides what is well-formed;
 * is_utf8 stops at the first bad byte, while utf8_lossy replaces it and goes on. scalar_count does
 * not validate.
 */
#include "main/text.hpp"

namespace corbelwick::launcher {

namespace {

// Length of the well-formed sequence at `at`, or 0 when the bytes there are not one.
std::size_t sequence_length(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(at);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  // C0 and C1 could only begin overlong forms, so they end in the last branch with the stray
  // continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Has to come before the next reads, which would run past the end of a cut-off sequence.
  if (at + len > s.size()) return 0;
  if (byte(at + 1) < lo || byte(at + 1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i)
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  return len;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t len = sequence_length(bytes, at);
    if (len == 0) return false;
    at += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t len = sequence_length(bytes, at);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Skips one byte, not the whole failed sequence, so good text behind it survives: E2 82 41
      // gives two U+FFFD, then "A".
      ++at;
    } else {
      out.append(bytes.substr(at, len));
      at += len;
    }
  }
  return out;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string format_file_count(std::uint64_t n) {
  return n == 1 ? std::string("1 file") : std::to_string(n) + " files";
}

}  // namespace corbelwick::launcher
