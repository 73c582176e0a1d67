#pragma once
// Small text helpers shared by the programs.

#include <string>
#include <string_view>
#include <vector>

namespace common {

// Removes white space from both ends: ASCII blanks, tabs, CR, LF, VT, FF and the Unicode white
// space characters (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000).
std::string_view trimSpace(std::string_view s);

bool validUtf8(std::string_view s);

// Decodes the UTF-8 sequence at the start of s into r and returns its length in bytes. An invalid,
// overlong, surrogate or truncated sequence gives r = U+FFFD and length 1; an empty s gives 0.
size_t decodeRune(std::string_view s, char32_t& r);
// Appends the UTF-8 encoding of r (U+FFFD for a surrogate or a value above U+10FFFF).
void appendRune(std::string& out, char32_t r);

std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Splits at every occurrence of sep (empty pieces kept).
std::vector<std::string> split(std::string_view s, std::string_view sep);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// Text in double quotes with Go-style escapes, as messages show values: "a\tb", "\xff".
std::string quote(std::string_view s);

}  // namespace common
