#pragma once

// The Mac's Dock shown by the client as its own bar: the request, the list with icons, and the actions.

#include "Platform/Bytes.hpp"
#include "QuorvaneKit/Base/JsonValue.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvane {

// Client → host.
struct DockRequest {
    bool watch = false;                 // false: stop sending changes
    std::vector<std::string> haveIcons; // icon keys the client already holds

    bool operator==(const DockRequest&) const = default;
    json::Value toJson() const;
    static DockRequest fromJson(const json::Value& value);
};

struct DockApp {
    std::string id; // bundle identifier
    std::string name;
    bool running = false;
    bool front = false;
    std::string iconKey;
    std::optional<Bytes> icon; // 128-pixel PNG

    // The identifier, "@", and the short version (empty when the app has none): a new version brings a new
    // icon, the same one is never sent twice.
    static std::string iconKeyFor(const std::string& id, const std::string& shortVersion);

    bool operator==(const DockApp&) const = default;
    json::Value toJson() const;
    static DockApp fromJson(const json::Value& value);
};

// Host → client.
struct DockList {
    std::vector<DockApp> apps;
    std::optional<std::string> note;

    static std::string notQuitNote(const std::string& appName);

    bool operator==(const DockList&) const = default;
    json::Value toJson() const;
    static DockList fromJson(const json::Value& value);
};

// Client → host.
struct DockAction {
    std::string id;
    std::string action;

    static constexpr const char* open = "open";
    static constexpr const char* quit = "quit";
    static constexpr const char* forceQuit = "forceQuit";

    bool operator==(const DockAction&) const = default;
    json::Value toJson() const;
    static DockAction fromJson(const json::Value& value);
};

// The host's record of one client session's Dock: whether it watches, and which icons it holds, so that
// each icon travels at most once.
class DockIconBook {
public:
    // PNG bytes per list, before base64; later icons wait for a later list.
    static constexpr std::size_t iconBudget = 2'500'000;

    // Takes in a request; true when a list is to be sent now.
    bool request(const DockRequest& request);
    bool watching() const { return watching_; }
    bool clientHolds(const std::string& iconKey) const { return held_.count(iconKey) != 0; }

    // Builds a list from apps whose "icon" is not filled in yet, asking `iconFor` for the PNG of each app
    // whose icon the client lacks while the budget lasts. The list is assumed to be sent as built: the
    // icons in it count as held by the client from now on.
    DockList list(std::vector<DockApp> apps,
                  const std::function<std::optional<Bytes>(const DockApp&)>& iconFor,
                  std::optional<std::string> note = std::nullopt);

private:
    bool watching_ = false;
    std::set<std::string> held_;
};

} // namespace quorvane
