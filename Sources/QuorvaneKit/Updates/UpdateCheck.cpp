/*
 * Turns an update feed into at most one offer: it picks the platform's release, compares versions,
 * and reduces the notes and link to what may be shown. The offer then decides the wording of the
 * sentence and the link title. Versions that cannot be read never count as newer, so bad feed data
 * leads to no offer. The system's name and version are read separately from os-release text, with
 * the same version reader.
 */
#include "QuorvaneKit/Updates/UpdateCheck.hpp"

#include "Platform/Fetch/Fetcher.hpp"
#include "Platform/Text.hpp"

#include <fstream>
#include <sstream>

namespace quorvane {

namespace {

// A carriage return and line feed count as two breaks with an empty line between them, which
// firstLine skips.
bool isLineBreak(char32_t c) {
    return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isBlank(char32_t c) {
    return c == U'\t' || platform::Text::category(c) == platform::Text::Category::spaceSeparator;
}

} // namespace

std::string_view toString(UpdateCheck::Platform platform) {
    switch (platform) {
    case UpdateCheck::Platform::mac:
        return "mac";
    case UpdateCheck::Platform::ios:
        return "ios";
    case UpdateCheck::Platform::windows:
        return "windows";
    case UpdateCheck::Platform::linuxDesktop:
        return "linux";
    }
    return "mac";
}

// Compares against toString, so both directions share one set of words. On failure, out is left
// untouched.
bool parse(std::string_view text, UpdateCheck::Platform& out) {
    for (auto p : {UpdateCheck::Platform::mac, UpdateCheck::Platform::ios, UpdateCheck::Platform::windows,
                   UpdateCheck::Platform::linuxDesktop})
        if (toString(p) == text) {
            out = p;
            return true;
        }
    return false;
}

const char* UpdateCheck::systemName(Platform platform) {
    switch (platform) {
    case Platform::mac:
        return "macOS";
    case Platform::ios:
        return "iOS";
    case Platform::windows:
        return "Windows";
    case Platform::linuxDesktop:
        return "Linux";
    }
    return "macOS";
}

// Accepts one to four pieces of one to six digits: "1.2.3" gives 1, 2, 3, while "1..2", "1." and
// "v1" give nothing.
std::optional<std::vector<std::uint32_t>> UpdateCheck::readVersion(std::string_view text) {
    std::vector<std::uint32_t> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view piece =
            text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        // Six digits reach at most 999999, so the value below cannot overflow. The count is
        // checked before adding, which refuses a fifth piece.
        if (piece.empty() || piece.size() > 6 || pieces.size() == 4) return std::nullopt;
        std::uint32_t value = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + std::uint32_t(c - '0');
        }
        pieces.push_back(value);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return pieces;
}

// Compares piece by piece as numbers, so "1.10" is newer than "1.9". Missing pieces count as 0,
// which makes "1.2" and "1.2.0" equal. False also covers versions that cannot be read.
bool UpdateCheck::isNewer(std::string_view a, std::string_view b) {
    const auto x = readVersion(a);
    const auto y = readVersion(b);
    if (!x || !y) return false;
    const std::size_t n = std::max(x->size(), y->size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t p = i < x->size() ? (*x)[i] : 0;
        const std::uint32_t q = i < y->size() ? (*y)[i] : 0;
        if (p != q) return p > q;
    }
    return false;
}

bool UpdateCheck::isDue(std::optional<WallTime> lastChecked, WallTime now) {
    if (!lastChecked) return true;
    const double since = std::chrono::duration<double>(now - *lastChecked).count();
    // A negative age means the clock was set back since the last check. Without that test, no
    // check would be due until the clock had passed the stored time again.
    return since < 0 || since >= interval;
}

std::optional<std::string> UpdateCheck::firstLine(std::string_view notes) {
    const auto scalars = platform::Text::scalars(notes);
    std::size_t i = 0;
    while (i < scalars.size()) {
        std::size_t end = i;
        while (end < scalars.size() && !isLineBreak(scalars[end]))
            ++end;
        // An empty stretch between two breaks is not a line to show, so the search moves on past
        // it.
        if (end > i) {
            // The first line with anything on it is the one shown, even when it holds only blanks.
            std::size_t from = i, to = end;
            while (from < to && isBlank(scalars[from]))
                ++from;
            while (to > from && isBlank(scalars[to - 1]))
                --to;
            if (from == to) return std::nullopt;
            std::string line = platform::Text::fromScalars(
                std::vector<char32_t>(scalars.begin() + long(from), scalars.begin() + long(to)));
            // The limit applies after trimming, and the ellipsis comes on top of it, so a
            // shortened line is one character longer than the limit.
            if (platform::Text::characterCount(line) > notesCharacters)
                line = platform::Text::prefixCharacters(line, notesCharacters) + "\u2026";
            return line;
        }
        i = end + 1;
    }
    return std::nullopt;
}

std::string UpdateCheck::safeLink(const std::optional<std::string>& link) {
    // A link longer than any real page's address is not shown or logged.
    if (!link || link->size() > maxLinkBytes) return downloadPage;
    // The scheme and host are judged on the parsed address rather than by searching the text.
    const auto address = platform::WebAddress::parse(*link);
    if (!address || address->scheme != "https") return downloadPage;
    // The maker's own site only: this system's programs have no app store to send a Linux user to.
    const std::string maker = makerDomain;
    // The host must match in full, so any subdomain other than www also falls back to the download
    // page.
    if (address->host != maker && address->host != "www." + maker) return downloadPage;
    return *link;
}

std::optional<UpdateCheck::Offer> UpdateCheck::offer(const UpdateFeed& feed, Platform platform,
                                                     std::string_view running, std::string_view system) {
    const auto& release = platform == Platform::mac       ? feed.mac
                          : platform == Platform::ios     ? feed.ios
                          : platform == Platform::windows ? feed.windows
                                                          : feed.linux_;
    // A platform without a release, the version already running and an older one all end here.
    if (!release || !isNewer(release->version, running)) return std::nullopt;
    Offer out;
    out.version = release->version;
    out.link = safeLink(release->url);
    if (release->notes) out.notes = firstLine(*release->notes);
    // A system that is too old does not cancel the offer; it only records the requirement, which
    // changes the wording. If either system version cannot be read, the offer goes out without
    // one.
    if (release->minimumSystem && isNewer(*release->minimumSystem, system))
        out.needsSystem = release->minimumSystem;
    return out;
}

std::string UpdateCheck::sentence(const Offer& offer, std::string_view systemName) {
    if (!offer.needsSystem) return "Quorvane " + offer.version + " is available.";
    return "Quorvane " + offer.version + " is out, but it needs " + std::string(systemName) + " " +
           *offer.needsSystem + " or later.";
}

std::string UpdateCheck::linkTitle(const Offer& offer) {
    // With an unmet requirement the link only invites a look, since this system cannot run the
    // release.
    return std::string(offer.needsSystem ? "See " : "Get it from ") + makerDomain;
}

// Reads KEY=value lines and ignores the rest. A key given twice takes its last acceptable value,
// and a field with none keeps its default.
SystemRelease SystemRelease::parse(std::string_view osRelease) {
    SystemRelease out;
    std::istringstream lines{std::string(osRelease)};
    std::string line;
    const auto unquote = [](std::string value) {
        // Quotes are removed only as a matching pair, and backslashes are resolved only inside
        // them.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
            std::string plain;
            for (std::size_t i = 0; i < value.size(); ++i) {
                // Steps over the backslash so the character after it is taken literally; a
                // backslash at the very end stays.
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                plain += value[i];
            }
            return plain;
        }
        return value;
    };
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos || line.empty() || line[0] == '#') continue;
        const std::string key = line.substr(0, eq);
        const std::string value = unquote(line.substr(eq + 1));
        // An empty or invalid name is passed over, and a long one is cut to 60 characters. A
        // version is kept only if readVersion accepts it: "22.04" is, "rolling" is not.
        if (key == "NAME" && !value.empty() && platform::Text::isValidUtf8(value))
            out.name = platform::Text::prefixCharacters(value, 60);
        else if (key == "VERSION_ID" && UpdateCheck::readVersion(value))
            out.version = value;
    }
    return out;
}

SystemRelease SystemRelease::read(const std::filesystem::path& file) {
    // A given file is the only place tried; the two standard places apply when the path is empty.
    const std::vector<std::filesystem::path> places =
        file.empty() ? std::vector<std::filesystem::path>{"/etc/os-release", "/usr/lib/os-release"}
                     : std::vector<std::filesystem::path>{file};
    for (const auto& place : places) {
        std::ifstream in(place, std::ios::binary);
        if (!in) continue;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The first file that opens decides, even if it holds neither field. Only its first 16384
        // bytes are parsed, so a longer file may have its last line cut short.
        return parse(text.substr(0, 16384));
    }
    return {};
}

} // namespace quorvane
