// The quoted form of a text, used in error messages and debug texts: the text
// between double quotes; a double quote or backslash gets a backslash before
// it; tab, carriage return, line feed and NUL are written \t, \r, \n and \0;
// every other character that is not printable, and every combining mark
// (grapheme extender), is written \u{hex} with lower-case digits and no
// leading zeros. Everything else, the single quote and printable non-ASCII
// characters included, stands as it is.
//
// Not printable: control and format characters, surrogates, private use,
// unassigned code points, and separators other than the plain space.
#pragma once

#include <string>
#include <string_view>

namespace zav::base {

// Appends the quoted form of `text`. Bytes that are not valid UTF-8 are shown
// as U+FFFD, one per invalid byte.
void append_quoted(std::string& out, std::string_view text);
[[nodiscard]] std::string quoted_form(std::string_view text);

[[nodiscard]] bool is_printable(char32_t c);
[[nodiscard]] bool is_grapheme_extend(char32_t c);

}  // namespace zav::base
