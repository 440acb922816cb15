#pragma once
// Text helpers of the launcher: UTF-8 checks, and counts written for people.

#include <cstdint>
#include <string>
#include <string_view>

namespace corbelwick::launcher {

bool is_utf8(std::string_view bytes);
// `bytes` with every byte that is not part of a well-formed UTF-8 sequence as U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The number of Unicode scalar values of well-formed UTF-8 text.
std::size_t scalar_count(std::string_view text);

// "1 file", else "{n} files" (0 included).
std::string format_file_count(std::uint64_t n);

}  // namespace corbelwick::launcher
