#pragma once

// The menus of the app in front on the host, read one level at a time as the person opens them, and the
// item chosen pressed there. Each level is asked afresh when its menu opens (the app may have changed it);
// only the answer to the newest ask of a level counts. Plain C++ on the main queue.

#include "Client/Core/HostReplies.hpp"
#include "Client/Core/Observers.hpp"
#include "Client/Core/SessionFeatureLink.hpp"
#include "QuorvaneKit/Protocol/AppMenuMessages.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::client {

class Connection;

class HostMenus : public HostReplies, public std::enable_shared_from_this<HostMenus> {
public:
    // The live session as the app menus need it: offered while its host reads app menus.
    struct Link : SessionFeatureLink {
        std::function<void(const MenuAsk&)> ask{};
        std::function<void(const MenuPress&)> press{};
    };
    static Link linkTo(const std::shared_ptr<Connection>& connection);

    struct Setup {
        std::shared_ptr<platform::DispatchQueue> main;
        Link link;
        std::function<void(std::string_view)> log;
    };
    static std::shared_ptr<HostMenus> make(Setup setup);

    [[nodiscard]] Observers::Subscription observe(std::function<void()> observer) {
        return changed_.subscribe(std::move(observer));
    }

    struct Level {
        bool answered = false;
        bool found = false;
        std::vector<MenuItem> items;
        bool operator==(const Level&) const = default;
    };

    bool offered() const;
    // Asks for the level at `path`; the menu bar itself (empty path) is read from whichever app is in front
    // and names the app the deeper levels then belong to.
    void open(const MenuPath& path);
    const Level* level(const MenuPath& path) const;
    // The app whose menus were last read; empty before the first answer.
    const std::string& app() const { return app_; }
    void press(const MenuPath& path, const std::string& title);

    // From the session.
    void menuItemsReceived(const MenuItems& items) override;

private:
    explicit HostMenus(Setup setup);
    void sessionMayHaveChanged();
    void log(std::string_view line) const;

    Setup s_;
    Observers changed_;
    Observers::Subscription connectionWatch_;
    const void* lastSession_ = nullptr;
    bool lastOffered_ = false;
    std::uint32_t seq_ = 0;
    std::map<MenuPath, std::uint32_t> asked_;
    std::map<MenuPath, Level> levels_;
    std::string app_;
    std::optional<std::int32_t> pid_;
};

} // namespace quorvane::client
