#pragma once
// How the running-game test compares paths: by their lower-cased text.

#include <filesystem>
#include <string>
#include <string_view>

namespace corbelwick {

// The form in which the running-game test compares paths: the path's text (bytes that are not
// UTF-8 become U+FFFD) lower-cased, so that a root typed in another letter case still matches.
std::string comparable_form(const std::filesystem::path& path);

// Unicode lower-casing of UTF-8 text; bad bytes become U+FFFD.
std::string lowercase_utf8(std::string_view text);

}  // namespace corbelwick
