#pragma once

// File-name search rules shared by both sides: a query becomes folded words, names match when they hold
// every word, hits are ranked and ordered, at most 200 reachable entries are picked, and the answer carries
// a note where the user needs one. Pure functions; the host's searcher and the viewer's browser drive them.

#include "QuorvaneKit/Protocol/Capabilities.hpp"
#include "QuorvaneKit/Protocol/FileMessages.hpp"

#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::FileSearch {

inline constexpr std::size_t shortest = 2;
inline constexpr std::size_t longest = 200;
inline constexpr std::size_t most = 200;
inline constexpr double patience = 5.0;
inline constexpr double gathering = 4.0;

const std::string& shortNote();
const std::string& noLettersNote();
const std::string& replacedNote();
const std::string& cutNote();
const std::string& lateNote();

struct Hit {
    std::string path;
    std::string name;
    std::optional<double> modified;
};

struct Picked {
    std::vector<FileEntry> entries;
    bool cut = false;
    bool stopped = false;
};

// Case, accents and widths folded away, no locale.
std::string fold(std::string_view text);
// Nothing when no word is at least `shortest` characters long.
std::optional<std::vector<std::string>> words(std::string_view query);
// The words, only for a host that searches.
std::optional<std::vector<std::string>> ask(std::string_view query, Capabilities hostCapabilities);
// The runs of letters and digits of the words, each once, in order.
std::vector<std::string> pieces(const std::vector<std::string>& words);
bool matches(std::string_view name, const std::vector<std::string>& words);
int rank(std::string_view name, const std::vector<std::string>& words);

// Rank, then dated before undated and newer first, then name as a person sorts, then input order.
template <class Item, class Name, class Modified>
std::vector<Item> ordered(const std::vector<Item>& items, const std::vector<std::string>& words, Name name,
                          Modified modified);
int compareNames(std::string_view a, std::string_view b);

std::vector<Hit> ordered(std::vector<Hit> hits, const std::vector<std::string>& words);

// Walks the hits in order; `entry` refuses what may not be shown; stops at `most` + 1 or when `stop` says.
template <class Hits>
Picked pick(const Hits& hits, const std::vector<std::string>& words, std::size_t most,
            const std::function<std::optional<FileEntry>(const Hit&)>& entry,
            const std::function<bool()>& stop, const std::function<void(const FileEntry&)>& found);

FileListing listing(std::uint32_t id, std::vector<FileEntry> entries, bool cut, bool late);
// An empty answer with only a note.
FileListing noted(std::uint32_t id, std::string note);

// MARK: templates

template <class Item, class Name, class Modified>
std::vector<Item> ordered(const std::vector<Item>& items, const std::vector<std::string>& words, Name name,
                          Modified modified) {
    struct Keyed {
        int rank;
        std::optional<double> time;
        std::size_t at;
    };
    std::vector<Keyed> keys;
    keys.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        keys.push_back({rank(name(items[i]), words), modified(items[i]), i});
    std::sort(keys.begin(), keys.end(), [&](const Keyed& a, const Keyed& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.time.has_value() != b.time.has_value()) return a.time.has_value();
        if (a.time && *a.time != *b.time) return *a.time > *b.time;
        if (const int c = compareNames(name(items[a.at]), name(items[b.at])); c != 0) return c < 0;
        return a.at < b.at;
    });
    std::vector<Item> out;
    out.reserve(items.size());
    for (const Keyed& k : keys)
        out.push_back(items[k.at]);
    return out;
}

template <class Hits>
Picked pick(const Hits& hits, const std::vector<std::string>& words, std::size_t most,
            const std::function<std::optional<FileEntry>(const Hit&)>& entry,
            const std::function<bool()>& stop, const std::function<void(const FileEntry&)>& found) {
    Picked picked;
    std::vector<std::string> seen;
    for (const Hit& hit : hits) {
        if (stop && stop()) {
            picked.stopped = true;
            return picked;
        }
        if (!matches(hit.name, words)) continue;
        auto e = entry(hit);
        if (!e || !matches(e->name, words)) continue;
        if (std::find(seen.begin(), seen.end(), e->path) != seen.end()) continue;
        seen.push_back(e->path);
        if (picked.entries.size() >= most) {
            picked.cut = true;
            return picked;
        }
        picked.entries.push_back(*e);
        if (found) found(picked.entries.back());
    }
    return picked;
}

} // namespace quorvane::FileSearch
