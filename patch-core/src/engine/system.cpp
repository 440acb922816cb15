#include "engine/system.hpp"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>

#include <vector>

#include "case_fold.hpp"
#include "format/text.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/processes.hpp"

namespace corbelwick {

namespace fs = std::filesystem;

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at `i`, advancing it; malformed input (bad lead or continuation
// bytes, overlong forms, surrogates, values past U+10FFFF) gives U+FFFD for the bytes consumed.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  std::size_t k = 1;
  for (; k < len; ++k) {
    if (i + k >= s.size()) break;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  i += k;  // a cut-short sequence becomes one U+FFFD; the byte that broke it is read afresh
  if (k < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  return cp;
}


// The C library's Unicode case table, independent of the process's own locale setting. It is
// made once and only read afterwards, so threads may share it.
locale_t unicode_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t lower_simple(char32_t cp) {
  if (const locale_t loc = unicode_ctype(); loc != static_cast<locale_t>(nullptr)) {
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
  }
  // Without the table, ASCII and Latin-1 still fold (0xD7 is the multiplication sign).
  if ((cp >= 'A' && cp <= 'Z') || (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) return cp + 32;
  return cp;
}

bool is_cased(char32_t cp) {
  if (const locale_t loc = unicode_ctype(); loc != static_cast<locale_t>(nullptr)) {
    return iswupper_l(static_cast<wint_t>(cp), loc) != 0 || iswlower_l(static_cast<wint_t>(cp), loc) != 0;
  }
  return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= 0xC0 && cp <= 0xFF && cp != 0xD7 && cp != 0xF7);
}

// Letters that a word runs through without their case counting: apostrophes, periods, the
// middle dot, the soft hyphen and the combining marks.
bool is_case_ignorable(char32_t cp) {
  return cp == '\'' || cp == '.' || cp == ':' || cp == 0xAD || cp == 0xB7 || cp == 0x2019 ||
         (cp >= 0x300 && cp <= 0x36F);
}

// Whether the letter at `k` ends a word: a cased letter comes before it and none after it, with
// only case-ignorable letters between.
bool ends_word(const std::vector<char32_t>& cps, std::size_t k) {
  std::size_t before = k;
  while (before > 0 && is_case_ignorable(cps[before - 1])) --before;
  if (before == 0 || !is_cased(cps[before - 1])) return false;
  std::size_t after = k + 1;
  while (after < cps.size() && is_case_ignorable(cps[after])) ++after;
  return after == cps.size() || !is_cased(cps[after]);
}

// Component-wise: /games/x contains /games/x/bin/game but not /games/xy/game.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (const auto& part : prefix) {
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

}  // namespace

std::string lowercase_utf8(std::string_view text) {
  std::vector<char32_t> cps;
  cps.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) cps.push_back(decode_utf8(text, i));
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < cps.size(); ++k) {
    const char32_t cp = cps[k];
    if (cp == 0x130) {  // capital I with dot: the one unconditional full mapping to two letters
      out += "i\xCC\x87";
    } else if (cp == 0x3A3 && ends_word(cps, k)) {  // capital sigma at the end of a word
      append_utf8(out, 0x3C2);
    } else {
      append_utf8(out, lower_simple(cp));
    }
  }
  return out;
}

std::string comparable_form(const fs::path& path) { return lowercase_utf8(path.native()); }

bool game_is_running(const fs::path& root) {
  const auto canonical_root = platform::canonical_path(root);
  if (!canonical_root) return false;
  const fs::path root_form = comparable_form(*canonical_root);

  const auto processes = platform::list_processes();
  if (!processes) return false;
  const std::uint32_t self = platform::current_process_id();
  for (const auto& process : *processes) {
    if (process.pid == self || !process.exe) continue;
    const auto canonical_exe = platform::canonical_path(*process.exe);
    const fs::path exe_form = comparable_form(canonical_exe ? *canonical_exe : *process.exe);
    if (starts_with_components(exe_form, root_form)) return true;
  }
  return false;
}

Result<std::uint64_t> free_space(const fs::path& path) {
  fs::path existing = path;
  // Any metadata error, not only "not found", moves on to the parent.
  while (!platform::metadata(existing)) {
    if (!existing.has_parent_path() || existing.parent_path() == existing) {
      return fail(PatchError::refused(path.string() + " has no existing parent folder"));
    }
    existing = existing.parent_path();
  }
  const auto free = platform::free_bytes_available(existing);
  if (!free) return fail(PatchError::io(free.error()));
  return *free;
}

}  // namespace corbelwick
