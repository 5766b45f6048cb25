#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::platform::Text {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool isValidUtf8(std::string_view text);
// The UTF-8 of one scalar; a surrogate, a value past U+10FFFF or NUL as U+FFFD.
std::string utf8(char32_t scalar);
// The number of user-perceived characters (grapheme clusters).
std::size_t characterCount(std::string_view text);
// The text cut into its user-perceived characters, in order; "\r\n" is one character.
std::vector<std::string_view> characters(std::string_view text);
// The first `count` user-perceived characters; never splits a character.
std::string prefixCharacters(std::string_view text, std::size_t count);
// Unicode case folding, for case-insensitive comparison.
std::string folded(std::string_view text);
std::string lowercased(std::string_view text);
// Full Unicode upper case ("ß" becomes "SS"), the same in every locale.
std::string uppercased(std::string_view text);
// Folded for matching what a person types: case, accents and character widths do not count.
std::string foldedForSearch(std::string_view text);
// Canonical composition (NFC).
std::string normalized(std::string_view text);
// Order for sorting names as a person expects (locale-aware, case-insensitive first).
int compareForSorting(std::string_view a, std::string_view b);

// The Unicode general categories that cleaning rules look at; everything else is `other`.
enum class Category { control, format, lineSeparator, paragraphSeparator, spaceSeparator, other };
Category category(char32_t scalar);
// A letter (general category L) or a decimal digit.
bool isLetterOrDigit(char32_t scalar);
// A letter or a mark (general categories L and M).
bool isLetterOrMark(char32_t scalar);
// An uppercase letter (general category Lu).
bool isUppercaseLetter(char32_t scalar);
// Unicode White_Space (blanks, tabs and every kind of line break).
bool isWhiteSpace(char32_t scalar);
// The scalars of UTF-8 text; ill-formed bytes become U+FFFD.
std::vector<char32_t> scalars(std::string_view text);
std::string fromScalars(const std::vector<char32_t>& scalars);

} // namespace quorvane::platform::Text
