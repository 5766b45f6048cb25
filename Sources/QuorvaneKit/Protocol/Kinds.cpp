/*
 * Interprets the kind words and names that hosts and devices give for themselves, and supplies the
 * wording shown for a host. Kind words pass through `validWord`, which yields a lower-case word or
 * nothing; callers then choose the fallback, be it a default, a guess from the name or the stored
 * value. `learned` and `refreshed` return a value only when there is something new to store.
 */
#include "QuorvaneKit/Protocol/Kinds.hpp"

#include "Platform/Text.hpp"

#include <algorithm>

namespace quorvane {

namespace {

// Lower-casing is ASCII-only on purpose: a valid word is a to z, so anything else fails either way, and
// locale rules must not turn a foreign letter into a valid one.
std::optional<std::string> validWord(std::string_view text) {
    // Counted in bytes, which equals letters here because any non-ASCII byte fails the loop below.
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c < 'a' || c > 'z') return std::nullopt;
    }
    return out;
}

// An absent and a malformed kind both count as a Mac, but a well-formed word that is not known
// here is returned as it is.
std::string hostKindOf(const KindText& kind) {
    if (!kind) return std::string(HostKind::mac);
    return validWord(*kind).value_or(std::string(HostKind::mac));
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace

// The viewer names every host in this desktop's words, whatever system it runs: a computer.
std::string HostKind::word(const KindText&) {
    return "computer";
}

std::string HostKind::title(const KindText&) {
    return "Computer";
}

std::string HostKind::subject(const KindText&) {
    return "That computer";
}

bool HostKind::isPC(const KindText& kind) {
    return hostKindOf(kind) == pc;
}

std::string HostKind::resolve(const KindText& kind) {
    return hostKindOf(kind);
}

std::string HostKind::plural(const std::vector<KindText>&) {
    return "computers";
}

// Compares the cleaned word, so "MAC" against a stored "mac" is no news. With nothing stored, any
// valid word is new, even the one `resolve` would have assumed.
KindText HostKind::learned(const KindText& stored, const KindText& said) {
    if (!said) return std::nullopt;
    auto word = validWord(*said);
    if (!word || word == stored) return std::nullopt;
    return word;
}

std::string HostKind::noPicture(const std::string& hostName, const KindText& kind) {
    if (isPC(kind))
        return (hostName.empty() ? std::string("The computer") : hostName) +
               " sent no picture. Check that Quorvane Host is running there and that someone is "
               "signed in and the screen is unlocked.";
    return "Connected, but no picture arrived. Quorvane Host on " + hostName +
           " may not be allowed to record the screen: check Screen Recording for Quorvane Host in System "
           "Settings there.";
}

// Adds no default, unlike `hostKindOf`, so that `resolve` can guess from the name and `refreshed`
// can keep the stored kind.
KindText DeviceKind::clean(const KindText& kind) {
    if (!kind) return std::nullopt;
    return validWord(*kind);
}

// Looks for the word anywhere in the name, so "My iPad Pro" is an iPad. A name with neither word,
// even an empty one, gives the Mac kind.
std::string DeviceKind::guess(const std::string& name) {
    const std::string lower = asciiLower(platform::Text::lowercased(name));
    if (lower.find("ipad") != std::string::npos) return std::string(ipad);
    if (lower.find("iphone") != std::string::npos) return std::string(iphone);
    return std::string(mac);
}

std::string DeviceKind::resolve(const KindText& kind, const std::string& name) {
    if (auto word = clean(kind)) return *word;
    return guess(name);
}

std::string DeviceKind::cleanName(std::string_view name) {
    using platform::Text::Category;
    std::vector<char32_t> kept;
    for (char32_t c : platform::Text::scalars(name)) {
        const auto category = platform::Text::category(c);
        // Tabs and line breaks are control characters and vanish without leaving a space:
        // "My\tMac" becomes "MyMac". The zero-width joiner is a format character but stays, since
        // joined emoji fall apart without it.
        const bool drop = category == Category::control || category == Category::lineSeparator ||
                          category == Category::paragraphSeparator ||
                          (category == Category::format && c != U'\u200D');
        if (!drop) kept.push_back(c);
    }
    auto first = std::find_if_not(kept.begin(), kept.end(), platform::Text::isWhiteSpace);
    // Trimming follows the filter, so spaces that stood behind a dropped character go too. The
    // backward search stops at `first`, which makes an all-blank name an empty range.
    auto last =
        std::find_if_not(kept.rbegin(), std::make_reverse_iterator(first), platform::Text::isWhiteSpace);
    const std::string trimmed = platform::Text::fromScalars(std::vector<char32_t>(first, last.base()));
    return platform::Text::prefixCharacters(trimmed, longestName);
}

// An empty name or an unusable kind keeps the stored value, so a device that says less than before
// erases nothing. The pair returned holds both values, even when only one has changed.
std::optional<std::pair<std::string, KindText>> DeviceKind::refreshed(const std::string& storedName,
                                                                      const KindText& storedKind,
                                                                      const std::string& saidName,
                                                                      const KindText& saidKind) {
    std::string name = saidName.empty() ? storedName : saidName;
    KindText kind = clean(saidKind);
    if (!kind) kind = storedKind;
    if (name == storedName && kind == storedKind) return std::nullopt;
    return std::make_pair(std::move(name), std::move(kind));
}

} // namespace quorvane
