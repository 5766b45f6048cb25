#pragma once

#include "Platform/Bytes.hpp"
#include "Platform/Crypto.hpp"
#include "QuorvaneKit/Base/JsonValue.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// One app on the host. `id` is the opaque id an AppTable gives it (empty until then); `iconKey` names its
// icon for caching, shared by apps of one bundle and version.
struct InstalledApp {
    std::string id;
    std::string name;
    std::string bundleID;
    std::string path;
    std::string iconKey;

    json::Value toJson() const;
    static InstalledApp fromJson(const json::Value& v);
    bool operator==(const InstalledApp&) const = default;
};

// One rendered icon, PNG bytes, for the apps whose iconKey is `key`.
struct AppIcon {
    std::string key;
    Bytes png;

    json::Value toJson() const;
    static AppIcon fromJson(const json::Value& v);
    bool operator==(const AppIcon&) const = default;
};

// Asks for the whole list and/or the icons of the apps with the given ids.
struct AppListRequest {
    bool list = false;
    std::vector<std::string> icons;

    json::Value toJson() const;
    static AppListRequest fromJson(const json::Value& v);
    bool operator==(const AppListRequest&) const = default;
};

struct AppListReply {
    std::optional<std::vector<InstalledApp>> apps = {};
    std::optional<std::vector<AppIcon>> icons = {};
    std::optional<std::string> note = {};

    json::Value toJson() const;
    static AppListReply fromJson(const json::Value& v);
    bool operator==(const AppListReply&) const = default;
};

struct AppOpen {
    std::string id;

    json::Value toJson() const;
    static AppOpen fromJson(const json::Value& v);
    bool operator==(const AppOpen&) const = default;
};

// The host's apps with ids made from their paths under a key of this launch, so that ids from another run
// mean nothing and a path cannot be guessed from an id.
struct AppTable {
    std::vector<InstalledApp> apps; // display order
    std::map<std::string, InstalledApp> byID;

    AppTable() = default;
    // Gives each app its id; of two apps with the same id the first is kept.
    AppTable(const std::vector<InstalledApp>& apps, const platform::SymmetricKey& key);

    // 24 lowercase hexadecimal digits: the first 12 bytes of HMAC-SHA-256 of the path.
    static std::string id(std::string_view path, const platform::SymmetricKey& key);
    std::optional<InstalledApp> app(std::string_view id) const;
};

// The client's folding, matching and ordering of app names.
namespace AppSearch {
// Case, accents and widths folded, then trimmed.
std::string fold(std::string_view text);
// Names that begin with the query, then those with a later word that does, then those that contain it;
// each group in display order. An empty query gives every app.
std::vector<InstalledApp> filter(const std::vector<InstalledApp>& apps, std::string_view query);
// By name as a person sorts them (runs of digits by value), then by path.
std::vector<InstalledApp> sorted(std::vector<InstalledApp> apps);
} // namespace AppSearch

} // namespace quorvane
