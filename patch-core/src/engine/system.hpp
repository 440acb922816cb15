#pragma once
// Two questions about the install folder that only the operating system can answer: is the
// game running from it, and how much room is left on its volume.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "format/error.hpp"

namespace corbelwick {

// True when a process other than this one runs a program inside `root`. Never fails: a root
// that cannot be resolved gives false.
bool game_is_running(const std::filesystem::path& root);

// Bytes this user may still write on the volume that holds `path`, which need not exist yet:
// the first existing folder above it is measured. Refused when no part of the path exists.
Result<std::uint64_t> free_space(const std::filesystem::path& path);

// The form in which the running-game test compares paths: the path's text (bytes that are not
// UTF-8 become U+FFFD) lower-cased, so that a root typed in another letter case still matches.
std::string comparable_form(const std::filesystem::path& path);

// Unicode lower-casing of UTF-8 text; bad bytes become U+FFFD.
std::string lowercase_utf8(std::string_view text);

}  // namespace corbelwick
