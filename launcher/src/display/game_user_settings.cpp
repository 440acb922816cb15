#include "display/game_user_settings.hpp"

#include <array>
#include <limits>

#include "platform/files.hpp"

namespace corbelwick::launcher {

namespace {

constexpr std::array<std::string_view, 2> kSections{
    "[/Script/CorbelwickGame.CorbelwickGameUserSettings]",
    "[/Script/BraskenGame.BraskenGameUserSettings]",
};

// Decodes one UTF-8 sequence at `p` (valid input only); returns its length.
std::size_t decode(std::string_view s, std::size_t p, char32_t& cp) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[p + i]); };
  const unsigned c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if (c < 0xE0) {
    cp = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return 2;
  }
  if (c < 0xF0) {
    cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    return 3;
  }
  cp = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
  return 4;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = p + s.size();
  const auto cont = [](unsigned char b) { return (b & 0xC0u) == 0x80u; };
  while (p < e) {
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
    } else if (c >= 0xC2 && c < 0xE0) {
      if (e - p < 2 || !cont(p[1])) return false;
      p += 2;
    } else if (c >= 0xE0 && c < 0xF0) {
      if (e - p < 3 || !cont(p[1]) || !cont(p[2])) return false;
      if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0)) return false;
      p += 3;
    } else if (c >= 0xF0 && c < 0xF5) {
      if (e - p < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return false;
      if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90)) return false;
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

// The Unicode White_Space characters. The byte-order mark U+FEFF is not one of them.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims white space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp = 0;
    const std::size_t n = decode(s, begin, cp);
    if (!is_white_space(cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;  // back to the first byte of the last character
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0u) == 0x80u) --start;
    char32_t cp = 0;
    decode(s, start, cp);
    if (!is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An optional sign (a minus only where negatives are allowed), then one or more digits; none
// when anything else is there or the value is out of range.
template <class Int>
std::optional<Int> parse_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || (std::numeric_limits<Int>::is_signed && s[0] == '-'))) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The magnitude up to the type's limit on the side of the sign.
  const std::uint64_t limit = negative ? std::uint64_t{1} + static_cast<std::uint64_t>(std::numeric_limits<Int>::max())
                                       : static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > limit) return std::nullopt;
  }
  if (negative) return static_cast<Int>(-static_cast<std::int64_t>(value));
  return static_cast<Int>(value);
}

void take_key(GameUserSettings& out, std::string_view key, std::string_view value) {
  if (key == "DisplayID") {
    out.displayId = value;
  } else if (key == "DisplayIndex") {
    out.displayIndex = parse_decimal<std::int32_t>(value).value_or(-1);
  } else if (key == "FullscreenMode") {
    out.fullscreenMode = parse_decimal<std::int32_t>(value);
  } else if (key == "ResolutionSizeX") {
    out.resolutionX = parse_decimal<std::uint32_t>(value).value_or(0);
  } else if (key == "ResolutionSizeY") {
    out.resolutionY = parse_decimal<std::uint32_t>(value).value_or(0);
  } else if (key == "bWindowModeChosen") {
    out.windowModeChosen = equals_ascii_case_insensitive(value, "true");
  }
}

}  // namespace

std::filesystem::path game_user_settings_path(const std::filesystem::path& saved_dir) {
  return saved_dir / "Config" / "Windows" / "GameUserSettings.ini";
}

std::optional<GameUserSettings> parse_game_user_settings(std::string_view bytes) {
  if (!valid_utf8(bytes)) return std::nullopt;
  GameUserSettings out;
  bool taking = false;  // nothing is taken before the first section header
  std::size_t pos = 0;
  while (pos <= bytes.size()) {
    const std::size_t lf = bytes.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? bytes.size() : lf;
    // A carriage return before the line feed is part of the line end, and white space anyway.
    const std::string_view line = trim(bytes.substr(pos, end - pos));
    if (!line.empty() && line.front() == '[') {
      taking = equals_ascii_case_insensitive(line, kSections[0]) || equals_ascii_case_insensitive(line, kSections[1]);
    } else if (taking) {
      if (const std::size_t eq = line.find('='); eq != std::string_view::npos) {
        take_key(out, trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
      }
    }
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return out;
}

std::optional<GameUserSettings> read_game_user_settings(const std::filesystem::path& path) {
  auto bytes = platform::read_regular_file(path, kGameUserSettingsMax);
  if (!bytes) return std::nullopt;
  return parse_game_user_settings(*bytes);
}

}  // namespace corbelwick::launcher
