/*
 * Keeps pinned apps per host and finds them again in whatever app list is current. PinnedApp::find
 * decides which app a pin stands for, and pinning, unpinning by app and the pinned-state queries
 * rest on it, so its order of tests settles what counts as pinned. An unknown host gets an entry
 * from pin() or noteListsApps(); lookups and removals do not create one.
 */
#include "QuorvaneKit/Desktop/AppPins.hpp"

#include "QuorvaneKit/Base/Json.hpp"

#include <algorithm>

namespace quorvane {

using json::ObjectReader;
using json::ObjectWriter;
using json::Value;

namespace {

// The list with the app at its end when the list does not hold its id.
std::vector<InstalledApp> withApp(const InstalledApp& app, const std::vector<InstalledApp>& shown) {
    // A pin is found only through a list, so pin() and unpin() need the app in it even when the
    // caller's list lacks it.
    std::vector<InstalledApp> list = shown;
    if (std::none_of(list.begin(), list.end(), [&](const InstalledApp& a) { return a.id == app.id; }))
        list.push_back(app);
    return list;
}

} // namespace

std::optional<InstalledApp> PinnedApp::find(const std::vector<InstalledApp>& apps) const {
    if (!bundleID.empty()) {
        std::vector<const InstalledApp*> same;
        for (const auto& app : apps)
            if (app.bundleID == bundleID) same.push_back(&app);
        // A single app with this bundle id is enough, even if its path and name have changed.
        if (same.size() == 1) return *same.front();
        // Several copies share the id: path decides, then name, then list order. The search does
        // not go on to other ids.
        if (!same.empty()) {
            for (const auto* app : same)
                if (app->path == path) return *app;
            for (const auto* app : same)
                if (app->name == name) return *app;
            return *same.front();
        }
    }
    for (const auto& app : apps)
        if (app.path == path) return app;
    const InstalledApp* named = nullptr;
    for (const auto& app : apps)
        if (app.name == name) {
            // Two apps of this name make the pin ambiguous, so it stands for neither.
            if (named) return std::nullopt;
            named = &app;
        }
    if (named) return *named;
    return std::nullopt;
}

Value PinnedApp::toJson() const {
    return ObjectWriter()
        .set("name", name)
        .set("bundleID", bundleID)
        .set("path", path)
        .set("iconKey", iconKey)
        .done();
}

PinnedApp PinnedApp::fromJson(const Value& v) {
    ObjectReader r(v);
    return {r.required<std::string>("name"), r.required<std::string>("bundleID"),
            r.required<std::string>("path"), r.required<std::string>("iconKey")};
}

Value AppPins::Mac::toJson() const {
    return ObjectWriter().set("pins", pins).set("listsApps", listsApps).done();
}

AppPins::Mac AppPins::Mac::fromJson(const Value& v) {
    ObjectReader r(v);
    return {r.required<std::vector<PinnedApp>>("pins"), r.optional<bool>("listsApps")};
}

Value AppPins::toJson() const {
    return ObjectWriter().set("macs", macs).done();
}

AppPins AppPins::fromJson(const Value& v) {
    ObjectReader r(v);
    return {r.required<std::map<std::string, Mac>>("macs")};
}

std::vector<PinnedApp> AppPins::pins(const std::string& mac) const {
    const auto it = macs.find(mac);
    return it == macs.end() ? std::vector<PinnedApp>{} : it->second.pins;
}

bool AppPins::offersApps(const std::string& mac) const {
    const auto it = macs.find(mac);
    if (it == macs.end()) return false;
    return !it->second.pins.empty() || it->second.listsApps.value_or(false);
}

std::optional<PinnedApp> AppPins::pinFor(const InstalledApp& app, const std::string& mac,
                                         const std::vector<InstalledApp>& shown) const {
    // Ids are compared, so `app` and `shown` must come from the same run of the host. The first
    // matching pin wins.
    for (const auto& pin : pins(mac))
        if (const auto found = pin.find(shown); found && found->id == app.id) return pin;
    return std::nullopt;
}

std::set<std::string> AppPins::pinnedIDs(const std::string& mac,
                                         const std::vector<InstalledApp>& shown) const {
    std::set<std::string> ids;
    for (const auto& pin : pins(mac))
        if (const auto found = pin.find(shown)) ids.insert(found->id);
    return ids;
}

bool AppPins::pin(const InstalledApp& app, const std::string& mac, const std::vector<InstalledApp>& shown) {
    if (isPinned(app, mac, withApp(app, shown))) return false;
    macs[mac].pins.emplace_back(app);
    return true;
}

void AppPins::unpin(const InstalledApp& app, const std::string& mac, const std::vector<InstalledApp>& shown) {
    // Looks up the stored pin rather than building one from the app, whose path or name may have
    // changed since it was pinned.
    if (const auto pin = pinFor(app, mac, withApp(app, shown))) unpin(*pin, mac);
}

void AppPins::unpin(const PinnedApp& pin, const std::string& mac) {
    const auto it = macs.find(mac);
    if (it == macs.end()) return;
    // All four fields must be equal, so a pin copied before refresh() changed it removes nothing.
    std::erase(it->second.pins, pin);
}

void AppPins::refresh(const PinnedApp& pin, const InstalledApp& app, const std::string& mac) {
    const auto it = macs.find(mac);
    if (it == macs.end()) return;
    auto& list = it->second.pins;
    const auto at = std::find(list.begin(), list.end(), pin);
    if (at == list.end()) return;
    const PinnedApp fresh(app);
    // Must come before the search below, which would otherwise find this very pin and erase it.
    if (fresh == pin) return;
    // When another pin already equals the fresh one, the old one goes, so no duplicate arises;
    // otherwise the fresh one takes its place in the order.
    if (std::find(list.begin(), list.end(), fresh) != list.end())
        list.erase(at);
    else
        *at = fresh;
}

void AppPins::noteListsApps(bool lists, const std::string& mac) {
    auto& entry = macs[mac];
    entry.listsApps = lists;
}

void AppPins::forget(const std::string& mac) {
    macs.erase(mac);
}

} // namespace quorvane
