#pragma once
// Small text helpers shared by the readers and the error forms.

#include <string>
#include <string_view>

namespace corbelwick {

// `s` in double quotes with quotation marks, backslashes and control characters escaped, the
// form in which developer texts show a value so that its end is unambiguous.
std::string debug_quoted(std::string_view s);

// Appends the UTF-8 encoding of one code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace corbelwick
