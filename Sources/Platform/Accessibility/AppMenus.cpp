// The accessibility bus is spoken to directly over D-Bus, on a connection of this reader's own: nothing of
// it is shared with the focus watcher's thread, and every call is bounded by a short time-out.

#include "Platform/Accessibility/AppMenus.hpp"
#include "Platform/Accessibility/AccessibilityBus.hpp"
#include "Platform/Accessibility/AccessibleCalls.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <set>

namespace quorvane::platform {

namespace {

constexpr const char* actionInterface = "org.a11y.atspi.Action";
constexpr std::uint64_t callMicros = 500'000;
// A menu bar lies a few levels under an app's window; a deeper or wider search is not worth its calls.
constexpr int deepestSearch = 6;
constexpr std::size_t mostVisited = 3000;

std::string lower(std::string text) {
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

using accessible::Ref;
using accessible::Reply;

// The connection is checked before each ask and made again when it has gone (the accessibility bus ended
// and came back with the desktop's accessibility or with a session bus started again, or its launcher gave
// it a new address): a reader lives as long as the host, and its first ask may come long after it was made.
class BusMenus final : public AppMenus {
public:
    BusMenus(std::string sessionBus, sd_bus* bus) : sessionBus_(std::move(sessionBus)), bus_(bus) {}
    ~BusMenus() override {
        if (bus_) sd_bus_flush_close_unref(bus_);
    }

    AppMenuLevel read(std::int32_t pid, const std::vector<std::int64_t>& path) override {
        AppMenuLevel level;
        if (!connected()) return level;
        const auto bar = menuBar(pid);
        if (!bar) return level;
        level.menuBar = true;
        std::optional<Ref> menu = path.empty() ? bar : menuAt(*bar, path);
        if (!menu) return level;
        level.found = true;
        const auto items = children(*menu);
        for (std::size_t i = 0; i < items.size() && i < mostEntries; ++i)
            level.entries.push_back(path.empty() ? barEntry(items[i]) : entry(items[i]));
        return level;
    }

    MenuPressOutcome press(std::int32_t pid, const std::vector<std::int64_t>& path,
                           const std::string& title) override {
        if (!connected()) return MenuPressOutcome::noMenuBar;
        const auto bar = menuBar(pid);
        if (!bar) return MenuPressOutcome::noMenuBar;
        if (path.size() < 2) return MenuPressOutcome::noMenu;
        const auto menu = menuAt(*bar, {path.begin(), path.end() - 1});
        if (!menu) return MenuPressOutcome::noMenu;
        const auto items = children(*menu);
        const auto last = path.back();
        if (last < 0 || std::size_t(last) >= items.size()) return MenuPressOutcome::noItem;
        const Ref& item = items[std::size_t(last)];
        if (name(item) != title) return MenuPressOutcome::otherTitle;
        Reply r;
        int done = 0;
        if (sd_bus_call_method(bus_, item.bus.c_str(), item.path.c_str(), actionInterface, "DoAction",
                               &r.error, &r.message, "i", 0) < 0 ||
            sd_bus_message_read(r.message, "b", &done) < 0 || !done)
            return MenuPressOutcome::failed;
        return MenuPressOutcome::pressed;
    }

private:
    // A connection that answers a ping now, made again when the one held does not.
    bool connected() {
        if (bus_ && sd_bus_is_open(bus_) > 0) {
            Reply r;
            if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus.Peer", "Ping", &r.error, &r.message, "") >= 0)
                return true;
        }
        if (bus_) sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
        std::string error;
        const auto address = answeringAccessibilityBus(sessionBus_, error);
        if (!address.empty()) bus_ = openGreetedBus(address, callMicros);
        return bus_ != nullptr;
    }

    std::vector<Ref> children(const Ref& of) { return accessible::children(bus_, of); }
    std::optional<std::uint32_t> role(const Ref& of) { return accessible::role(bus_, of); }
    std::array<std::uint32_t, 2> states(const Ref& of) { return accessible::states(bus_, of); }
    static bool has(const accessible::States& states, AtspiStateType state) {
        return accessible::has(states, state);
    }
    std::string name(const Ref& of) { return accessible::name(bus_, of); }

    std::string keyBinding(const Ref& of) {
        Reply r;
        const char* text = nullptr;
        if (sd_bus_call_method(bus_, of.bus.c_str(), of.path.c_str(), actionInterface, "GetKeyBinding",
                               &r.error, &r.message, "i", 0) < 0 ||
            sd_bus_message_read(r.message, "s", &text) < 0 || !text)
            return {};
        return text;
    }

    // The app whose connection to the bus belongs to the process.
    std::optional<Ref> app(std::int32_t pid) {
        for (const auto& candidate : children(accessible::desktop()))
            if (accessible::processOf(bus_, candidate.bus) == pid) return candidate;
        return std::nullopt;
    }

    std::optional<Ref> menuBar(std::int32_t pid) {
        const auto root = app(pid);
        if (!root) return std::nullopt;
        std::deque<std::pair<Ref, int>> queue{{*root, 0}};
        std::set<Ref> seen{*root};
        while (!queue.empty() && seen.size() < mostVisited) {
            auto [at, depth] = queue.front();
            queue.pop_front();
            if (depth > 0 && role(at) == ATSPI_ROLE_MENU_BAR) return at;
            if (depth >= deepestSearch) continue;
            for (auto& child : children(at))
                if (seen.insert(child).second) queue.emplace_back(std::move(child), depth + 1);
        }
        return std::nullopt;
    }

    static bool isMenu(std::optional<std::uint32_t> r) {
        return r == ATSPI_ROLE_MENU || r == ATSPI_ROLE_POPUP_MENU;
    }

    // Toolkits put an item's items either in a menu child of the item (Qt: a popup menu) or under the item
    // itself, which then is a menu (GTK).
    std::optional<Ref> submenuOf(const Ref& item, std::optional<std::uint32_t> itemRole) {
        const auto kids = children(item);
        for (const auto& child : kids)
            if (isMenu(role(child))) return child;
        if (isMenu(itemRole) && !kids.empty()) return item;
        return std::nullopt;
    }

    std::optional<Ref> menuAt(const Ref& bar, const std::vector<std::int64_t>& path) {
        Ref at = bar;
        for (const auto index : path) {
            const auto items = children(at);
            if (index < 0 || std::size_t(index) >= items.size()) return std::nullopt;
            const auto& item = items[std::size_t(index)];
            const auto menu = submenuOf(item, role(item));
            if (!menu) return std::nullopt;
            at = *menu;
        }
        return at;
    }

    AppMenuEntry barEntry(const Ref& item) {
        AppMenuEntry e;
        e.title = name(item);
        const auto s = states(item);
        e.enabled = s == std::array<std::uint32_t, 2>{0, 0} || has(s, ATSPI_STATE_ENABLED);
        e.submenu = true;
        return e;
    }

    AppMenuEntry entry(const Ref& item) {
        AppMenuEntry e;
        const auto r = role(item);
        e.title = name(item);
        const auto s = states(item);
        e.enabled = has(s, ATSPI_STATE_ENABLED);
        if (has(s, ATSPI_STATE_CHECKED)) e.mark = r == ATSPI_ROLE_RADIO_MENU_ITEM ? "\u2022" : "\u2713";
        e.submenu = submenuOf(item, r).has_value();
        if (!e.submenu) readKeyBinding(keyBinding(item), e);
        const bool bare = e.title.empty() && !e.enabled && !e.submenu && !e.mark && !e.key;
        if (r == ATSPI_ROLE_SEPARATOR || bare) {
            e = AppMenuEntry();
            e.separator = true;
        }
        return e;
    }

    const std::string sessionBus_;
    sd_bus* bus_;
};

} // namespace

bool readKeyBinding(const std::string& binding, AppMenuEntry& into) {
    std::string text = binding;
    // GTK: "mnemonic;path;accelerator"; only the accelerator is a shortcut.
    if (const auto semicolon = text.rfind(';'); semicolon != std::string::npos)
        text = text.substr(semicolon + 1);
    AppMenuEntry e = into;
    e.shift = e.alt = e.control = e.super = false;
    const auto modifier = [&e](const std::string& word) {
        const auto w = lower(word);
        if (w == "control" || w == "ctrl" || w == "primary") return e.control = true;
        if (w == "shift") return e.shift = true;
        if (w == "alt" || w == "mod1") return e.alt = true;
        if (w == "super" || w == "meta" || w == "mod4") return e.super = true;
        return false;
    };
    std::string key;
    if (text.find('<') != std::string::npos) {
        std::size_t at = 0;
        while (at < text.size() && text[at] == '<') {
            const auto close = text.find('>', at);
            if (close == std::string::npos) return false;
            modifier(text.substr(at + 1, close - at - 1));
            at = close + 1;
        }
        key = text.substr(at);
    } else {
        // "Ctrl+Shift+S"; a last "+" is the plus key itself.
        std::size_t start = 0;
        for (std::size_t plus;
             (plus = text.find('+', start)) != std::string::npos && plus + 1 < text.size();) {
            if (!modifier(text.substr(start, plus - start))) return false;
            start = plus + 1;
        }
        key = text.substr(start);
    }
    if (key.empty()) return false;
    e.key = key;
    into = e;
    return true;
}

std::shared_ptr<AppMenus> connectAppMenus(const std::string& sessionBus, std::string& error) {
    const auto address = answeringAccessibilityBus(sessionBus, error);
    if (address.empty()) return nullptr;
    sd_bus* bus = openGreetedBus(address, callMicros);
    if (!bus) {
        error = "the accessibility bus at " + address + " does not answer";
        return nullptr;
    }
    return std::make_shared<BusMenus>(sessionBus, bus);
}

} // namespace quorvane::platform
