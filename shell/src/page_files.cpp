/*
 * Answers a page request from a set of brotli-compressed files. The request path is
 * percent-decoded and turned into an ordered list of candidate keys; the first key the set holds
 * is decompressed and returned with a content type chosen from that key. The root index.html is
 * the last candidate, so a path that matches nothing else gets that page instead of an error.
 */
#include "shell/page_files.hpp"

#include <brotli/decode.h>

#include <array>
#include <cstdint>

namespace corbelwick::shell {

// An exact match on the key: callers must bring the leading slash themselves, as serve_page_file
// does.
std::optional<std::string_view> PageFiles::compressed(std::string_view path) const {
  if (auto it = entries_.find(path); it != entries_.end()) return it->second;
  return std::nullopt;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the UTF-8 sequence at s[i]. Returns its length and whether it is valid; for an invalid
// one the length is its maximal valid prefix (at least 1), which is replaced as one unit.
std::pair<std::size_t, bool> utf8_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {1, true};
  std::size_t len = 0;
  // C0, C1 and F5 to FF can never start a valid sequence, and 80 to BF only continue one, so each
  // of these is a bad unit of one byte.
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) len = 3;
  else if (c >= 0xF0 && c <= 0xF4) len = 4;
  else return {1, false};
  for (std::size_t k = 1; k < len; ++k) {
    // E2 82 at the end of the text stops here with k = 2: both bytes become one replacement
    // character.
    if (i + k >= s.size()) return {k, false};
    const auto b = static_cast<unsigned char>(s[i + k]);
    unsigned char lo = 0x80, hi = 0xBF;
    if (k == 1) {
      if (c == 0xE0) lo = 0xA0;        // overlong
      else if (c == 0xED) hi = 0x9F;   // surrogates
      else if (c == 0xF0) lo = 0x90;   // overlong
      else if (c == 0xF4) hi = 0x8F;   // above U+10FFFF
    }
    if (b < lo || b > hi) return {k, false};
  }
  return {len, true};
}

}  // namespace

// Works in two passes because one character may be spread over several escapes: "%C3%A9" must
// become two bytes before it can be checked as UTF-8.
std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An incomplete or non-hex escape such as "100%" or "%zz" stays as it is. Decoded output is
    // not scanned again, so "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto [len, valid] = utf8_at(bytes, i);
    if (valid) out.append(bytes, i, len);
    else out += "\xEF\xBF\xBD";
    i += len;
  }
  return out;
}

std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
  }};
  const auto slash = path.rfind('/');
  // Looks at the last segment alone, so the dot in "/v1.2/readme" is not taken for an extension.
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const auto& [e, type] : types)
      if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

std::expected<std::string, std::string> brotli_decompress(std::string_view compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::unexpected("out of memory");
  std::string out;
  std::array<std::uint8_t, 64 * 1024> buffer{};
  auto next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t avail_in = compressed.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // All the input is given at once, so a request for more input ends the loop and means the data
  // was cut short. The decoder advances next_in and avail_in itself; the output buffer is reused
  // from its start each round.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = buffer.data();
    std::size_t avail_out = buffer.size();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                           nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
  }
  // The code has to be read while the decoder state still exists.
  const auto code = BrotliDecoderGetErrorCode(state);
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS)
    return std::unexpected(result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT
                               ? std::string("truncated compressed file")
                               : std::string(BrotliDecoderErrorString(code)));
  return out;
}

std::expected<ServedFile, std::string> serve_page_file(const PageFiles& files,
                                                       std::string_view request_path) {
  std::string_view raw = request_path;
  // The slash goes before decoding, so an encoded "%2F" at the end is kept.
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode_lossy(raw);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // "/docs/" tries "/docs", "/docs.html", "/docs/index.html", then "/index.html".
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  for (const auto& key : candidates) {
    const auto data = files.compressed(key);
    if (!data) continue;
    auto body = brotli_decompress(*data);
    // A damaged file is reported rather than hidden behind a later candidate.
    if (!body) return std::unexpected(key + ": " + body.error());
    ServedFile served{key, std::move(*body), content_type_for(key), key.ends_with(".html")};
    return served;
  }
  return std::unexpected(std::string("the page files hold no index.html"));
}

}  // namespace corbelwick::shell
