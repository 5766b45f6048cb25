/*
 * Carries the app list between host and client as JSON, gives apps their ids, and sorts and
 * searches them by name. The AppTable constructor replaces whatever id an app came with by one
 * made from its path, then keeps the apps both by id for lookup and in display order. AppSearch
 * folds query and names the same way before comparing, and its sorted() supplies the order for the
 * table and for search results.
 */
#include "QuorvaneKit/Protocol/AppList.hpp"

#include "Platform/Text.hpp"
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Base/PeerText.hpp"

#include <algorithm>

namespace quorvane {

using json::ObjectReader;
using json::ObjectWriter;
using json::Value;

Value InstalledApp::toJson() const {
    return ObjectWriter()
        .set("id", id)
        .set("name", name)
        .set("bundleID", bundleID)
        .set("path", path)
        .set("iconKey", iconKey)
        .done();
}
InstalledApp InstalledApp::fromJson(const Value& v) {
    ObjectReader r(v);
    // The five strings fill the struct by position, so reordering its members would mix them up
    // without a compile error. Only the name goes through cutPeerText(); the ids, path and icon
    // key are taken as received.
    return {r.required<std::string>("id"), cutPeerText(r.required<std::string>("name")),
            r.required<std::string>("bundleID"), r.required<std::string>("path"),
            r.required<std::string>("iconKey")};
}

Value AppIcon::toJson() const {
    return ObjectWriter().set("key", key).set("png", png).done();
}
AppIcon AppIcon::fromJson(const Value& v) {
    ObjectReader r(v);
    return {r.required<std::string>("key"), r.required<Bytes>("png")};
}

Value AppListRequest::toJson() const {
    return ObjectWriter().set("list", list).set("icons", icons).done();
}
AppListRequest AppListRequest::fromJson(const Value& v) {
    ObjectReader r(v);
    return {r.required<bool>("list"), r.required<std::vector<std::string>>("icons")};
}

Value AppListReply::toJson() const {
    return ObjectWriter().set("apps", apps).set("icons", icons).set("note", note).done();
}
AppListReply AppListReply::fromJson(const Value& v) {
    ObjectReader r(v);
    return {r.optional<std::vector<InstalledApp>>("apps"), r.optional<std::vector<AppIcon>>("icons"),
            cutPeerText(r.optional<std::string>("note"))};
}

Value AppOpen::toJson() const {
    return ObjectWriter().set("id", id).done();
}
AppOpen AppOpen::fromJson(const Value& v) {
    return {ObjectReader(v).required<std::string>("id")};
}

std::string AppTable::id(std::string_view path, const platform::SymmetricKey& key) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto mac = platform::Crypto::hmacSha256(key.bytes(), asBytes(path));
    std::string out;
    out.reserve(24);
    for (std::size_t i = 0; i < 12; ++i) {
        // Each byte gives two digits, high half first, so 0xA3 becomes "a3" and 12 bytes make 24
        // digits.
        out.push_back(hex[mac[i] >> 4]);
        out.push_back(hex[mac[i] & 0xF]);
    }
    return out;
}

AppTable::AppTable(const std::vector<InstalledApp>& given, const platform::SymmetricKey& key) {
    // Each app is taken by copy, so the caller's list keeps its own ids.
    for (auto app : given) {
        app.id = id(app.path, key);
        const auto appID = app.id;
        // emplace() does nothing if the id is already there, which is what keeps the first of two
        // apps with one path. The key is a separate copy because app is moved from in the same
        // call.
        byID.emplace(appID, std::move(app));
    }
    std::vector<InstalledApp> all;
    all.reserve(byID.size());
    for (const auto& [_, app] : byID)
        all.push_back(app);
    apps = AppSearch::sorted(std::move(all));
}

std::optional<InstalledApp> AppTable::app(std::string_view appID) const {
    auto it = byID.find(std::string(appID));
    if (it == byID.end()) return std::nullopt;
    return it->second;
}

namespace AppSearch {

namespace {

// Where a letter or digit follows a character that is neither, the rest of the name from there on.
std::vector<std::string_view> laterWords(std::string_view name) {
    std::vector<std::string_view> out;
    bool previousWordy = true; // the first character never starts a later word
    // Counts bytes, not characters, because substr() needs a byte position. The views point into
    // name and are valid only as long as it is.
    std::size_t offset = 0;
    for (auto character : platform::Text::characters(name)) {
        const auto scalars = platform::Text::scalars(character);
        const bool wordy = !scalars.empty() && platform::Text::isLetterOrDigit(scalars.front());
        if (wordy && !previousWordy) out.push_back(name.substr(offset));
        previousWordy = wordy;
        offset += character.size();
    }
    return out;
}

} // namespace

// Trimming works on scalars, so white space outside ASCII goes too; text of nothing but white
// space gives an empty string.
std::string fold(std::string_view text) {
    const auto f = platform::Text::foldedForSearch(text);
    const auto s = platform::Text::scalars(f);
    std::size_t begin = 0, end = s.size();
    while (begin < end && platform::Text::isWhiteSpace(s[begin]))
        ++begin;
    while (end > begin && platform::Text::isWhiteSpace(s[end - 1]))
        --end;
    return platform::Text::fromScalars(std::vector<char32_t>(s.begin() + static_cast<std::ptrdiff_t>(begin),
                                                             s.begin() + static_cast<std::ptrdiff_t>(end)));
}

std::vector<InstalledApp> sorted(std::vector<InstalledApp> apps) {
    std::stable_sort(apps.begin(), apps.end(), [](const InstalledApp& a, const InstalledApp& b) {
        const int byName = platform::Text::compareForSorting(a.name, b.name);
        if (byName != 0) return byName < 0;
        // The path settles equal names, so their order does not depend on how the list arrived.
        return a.path < b.path;
    });
    return apps;
}

// Each app lands in the first group that fits. For "no", "Notes" is in starts, "My Notes" in words
// and "Piano" in contains.
std::vector<InstalledApp> filter(const std::vector<InstalledApp>& apps, std::string_view query) {
    const auto q = fold(query);
    // Also taken for a query of only white space, since fold() has trimmed it.
    if (q.empty()) return sorted(apps);
    std::vector<InstalledApp> starts, words, contains;
    for (const auto& app : apps) {
        const auto name = fold(app.name);
        if (name.starts_with(q)) {
            starts.push_back(app);
            continue;
        }
        const auto later = laterWords(name);
        // Each later word runs on to the end of the name, so a query can span words: "studio c"
        // matches "visual studio code" here.
        if (std::any_of(later.begin(), later.end(), [&](std::string_view w) { return w.starts_with(q); }))
            words.push_back(app);
        else if (name.find(q) != std::string::npos)
            contains.push_back(app);
    }
    auto out = sorted(std::move(starts));
    for (auto& group : {sorted(std::move(words)), sorted(std::move(contains))})
        out.insert(out.end(), group.begin(), group.end());
    return out;
}

} // namespace AppSearch

} // namespace quorvane
