#pragma once

// The host's side of the app menus: for a device that controls this desktop it reads one level of the menu
// bar of the app in front, as that app's toolkit shows it on the accessibility bus, and presses the item the
// device chose. Every ask gets one answer; a press gets none. One per session, on its own queue.

#include "Host/Server/SessionFeature.hpp"
#include "Platform/Accessibility/AppMenus.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Protocol/AppMenuMessages.hpp"
#include "QuorvaneKit/Protocol/ControlMessage.hpp"
#include "QuorvaneKit/Protocol/Permissions.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::host {

class MenuReader final : public SessionFeatureHandler, public std::enable_shared_from_this<MenuReader> {
public:
    static constexpr Capabilities bits = Capabilities::appMenus;
    struct FrontApp {
        std::int32_t pid = 0;
        std::string name;
    };
    struct Parts {
        std::shared_ptr<platform::DispatchQueue> queue;
        std::shared_ptr<platform::AppMenus> menus;
        // The app of the focused window, never this process; none when no other app is in front.
        std::function<std::optional<FrontApp>()> frontApp;
        std::function<DeviceVerdict(DeviceAct)> verdict;
        std::function<void(const ControlMessage&)> send;
        std::function<void(const std::string&)> log;
    };
    static std::shared_ptr<MenuReader> make(Parts parts);

    // Each hops to the queue.
    void ask(const MenuAsk& ask);
    void press(const MenuPress& press);

    bool take(const ControlMessage& message) override;

    // The text shown beside an item for the keys that choose it; none without a key.
    static std::optional<std::string> shortcutText(const platform::AppMenuEntry& entry);
    static MenuItem item(const platform::AppMenuEntry& entry);

private:
    explicit MenuReader(Parts parts) : p_(std::move(parts)) {}
    void answer(const MenuAsk& ask);
    void perform(const MenuPress& press);
    std::optional<std::string> refusal();
    void log(const std::string& line) const;

    Parts p_;
};

// The front app's menus for every session.
using AppMenusFeature = MadePartFeature<MenuReader>;

} // namespace quorvane::host
