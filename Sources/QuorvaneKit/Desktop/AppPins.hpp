#pragma once

// Apps of a host kept at hand on this device, per host. A pin keeps what names the app across the host's
// runs (name, bundle id, path, icon key), never the per-run id, and finds its app again in each fresh list.
// The book also remembers, per host, whether it listed its apps at the last connect. A plain value, stored
// as JSON.

#include "QuorvaneKit/Base/JsonValue.hpp"
#include "QuorvaneKit/Protocol/AppList.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvane {

struct PinnedApp {
    std::string name;
    std::string bundleID;
    std::string path;
    std::string iconKey;

    PinnedApp() = default;
    PinnedApp(std::string name, std::string bundleID, std::string path, std::string iconKey)
        : name(std::move(name)), bundleID(std::move(bundleID)), path(std::move(path)),
          iconKey(std::move(iconKey)) {}
    explicit PinnedApp(const InstalledApp& app) : PinnedApp(app.name, app.bundleID, app.path, app.iconKey) {}

    // The app of a fresh list this pin stands for: by bundle id first, then by path, then by a name that
    // only one app bears.
    std::optional<InstalledApp> find(const std::vector<InstalledApp>& apps) const;

    json::Value toJson() const;
    static PinnedApp fromJson(const json::Value& v);
    bool operator==(const PinnedApp&) const = default;
};

struct AppPins {
    struct Mac {
        std::vector<PinnedApp> pins;
        std::optional<bool> listsApps;

        json::Value toJson() const;
        static Mac fromJson(const json::Value& v);
        bool operator==(const Mac&) const = default;
    };
    // By the host's key id.
    std::map<std::string, Mac> macs;

    std::vector<PinnedApp> pins(const std::string& mac) const;
    bool offersApps(const std::string& mac) const;
    std::optional<PinnedApp> pinFor(const InstalledApp& app, const std::string& mac,
                                    const std::vector<InstalledApp>& shown) const;
    bool isPinned(const InstalledApp& app, const std::string& mac,
                  const std::vector<InstalledApp>& shown) const {
        return pinFor(app, mac, shown).has_value();
    }
    std::set<std::string> pinnedIDs(const std::string& mac, const std::vector<InstalledApp>& shown) const;

    // True when it added a pin; false when the app was pinned already.
    bool pin(const InstalledApp& app, const std::string& mac, const std::vector<InstalledApp>& shown);
    void unpin(const InstalledApp& app, const std::string& mac, const std::vector<InstalledApp>& shown);
    void unpin(const PinnedApp& pin, const std::string& mac);
    // Brings a pin up to date with the app found for it now.
    void refresh(const PinnedApp& pin, const InstalledApp& app, const std::string& mac);
    void noteListsApps(bool lists, const std::string& mac);
    void forget(const std::string& mac);

    json::Value toJson() const;
    static AppPins fromJson(const json::Value& v);
    bool operator==(const AppPins&) const = default;
};

} // namespace quorvane
