/*
 * Takes path text apart without touching the disk, and builds file names from it. safe() reduces a
 * foreign name to one cleaned component within a byte limit, and unique() then varies a name until
 * the caller's test says it is free. Both lean on the extension helpers, which must agree with
 * each other: the text removed is exactly the extension found plus its dot.
 */
#include "QuorvaneKit/Files/FileNames.hpp"

#include "Platform/Text.hpp"

#include <algorithm>
#include <vector>

namespace quorvane {

namespace Text = platform::Text;

namespace PathText {

// Trailing slashes are ignored: "a/b//" gives "b", a path of slashes alone gives "/", and an empty
// path stays empty.
std::string lastComponent(std::string_view path) {
    if (path.empty()) return {};
    const auto end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return "/";
    const std::string_view trimmed = path.substr(0, end + 1);
    const auto slash = trimmed.rfind('/');
    return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

namespace {

bool isDirectionMark(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

} // namespace

// "a.tar.gz" gives "gz", while ".profile" and "name." give nothing. A space, slash or direction
// mark after the dot also means no extension, so "No. 5" is kept whole.
std::string pathExtension(std::string_view path) {
    const std::string last = lastComponent(path);
    const auto dot = last.rfind('.');
    if (dot == std::string::npos || dot + 1 == last.size()) return {};
    const std::string before = last.substr(0, dot);
    if (before.empty() || before == "." || before == "..") return {};
    const std::string after = last.substr(dot + 1);
    for (const char32_t c : Text::scalars(after))
        if (c == U' ' || c == U'/' || isDirectionMark(c)) return {};
    return after;
}

// Runs of slashes and a trailing slash go first, so that the extension really is the end of the
// string when it is cut by length: "a//b.txt/" becomes "a/b.txt", then "a/b".
std::string deletingPathExtension(std::string_view path) {
    std::string collapsed;
    collapsed.reserve(path.size());
    for (const char c : path)
        if (!(c == '/' && !collapsed.empty() && collapsed.back() == '/')) collapsed += c;
    if (collapsed.size() > 1 && collapsed.back() == '/') collapsed.pop_back();
    const std::string extension = pathExtension(collapsed);
    if (extension.empty()) return collapsed;
    return collapsed.substr(0, collapsed.size() - extension.size() - 1);
}

} // namespace PathText

namespace FileNames {

std::string safe(std::string_view name) {
    // Ill-formed bytes become U+FFFD here, and composed form keeps two spellings of one name from becoming
    // two files that look the same.
    const std::string last =
        Text::normalized(Text::fromScalars(Text::scalars(PathText::lastComponent(name))));
    std::vector<char32_t> scalars = Text::scalars(last);
    for (char32_t& c : scalars)
        if (c == U'/' || c == U':' || c == U'\\' || Text::category(c) == Text::Category::control) c = U'-';
    auto first =
        std::find_if(scalars.begin(), scalars.end(), [](char32_t c) { return !Text::isWhiteSpace(c); });
    auto last2 =
        std::find_if(scalars.rbegin(), scalars.rend(), [](char32_t c) { return !Text::isWhiteSpace(c); });
    // When every character is white space the two searches cross, and the comparison yields an
    // empty range instead of a reversed one.
    std::vector<char32_t> trimmed(first, first < last2.base() ? last2.base() : first);
    const auto dots = std::find_if(trimmed.begin(), trimmed.end(), [](char32_t c) { return c != U'.'; });
    trimmed.erase(trimmed.begin(), dots);
    std::string result = Text::fromScalars(trimmed);
    if (result.empty()) return std::string(fallback);
    if (result.size() <= mostBytes) return result;

    const std::string extension = PathText::pathExtension(result);
    const std::string ending =
        !extension.empty() && extension.size() < longExtension ? "." + extension : std::string();
    const std::string base = PathText::deletingPathExtension(result);
    std::vector<std::string_view> characters = Text::characters(base);
    std::size_t bytes = base.size();
    // Whole characters are dropped, never single bytes, so no UTF-8 sequence is split. With a
    // 200-byte ASCII base and ".txt", 176 bytes are kept, making 180 with the ending.
    while (!characters.empty() && bytes + ending.size() > mostBytes) {
        bytes -= characters.back().size();
        characters.pop_back();
    }
    const std::string kept = base.substr(0, bytes);
    return (kept.empty() ? std::string(fallback) : kept) + ending;
}

std::string unique(const std::string& name, const std::function<bool(const std::string&)>& taken) {
    if (!taken(name)) return name;
    const std::string extension = PathText::pathExtension(name);
    const std::string base = PathText::deletingPathExtension(name);
    // The loop ends only when taken() returns false. The number is added without shortening the
    // base, so a result can exceed mostBytes by a few bytes.
    for (unsigned long long n = 2;; ++n) {
        std::string candidate = base + " " + std::to_string(n);
        if (!extension.empty()) candidate += "." + extension;
        if (!taken(candidate)) return candidate;
    }
}

} // namespace FileNames
} // namespace quorvane
