#pragma once

// The host's Dock in the viewer: whether the host offers it, the bar's flag, the list the host last sent
// (running apps first, then the kept ones) with the icons kept in the app list's cache, and the acts on an
// app (open or bring to the front, quit, force quit). Showing the bar asks the host to watch its Dock and
// send the list whenever it changes; hiding it, a new session or a host that withdraws control ends the
// watch. Plain C++ on the main queue.

#include "Client/Core/HostReplies.hpp"
#include "Client/Core/Observers.hpp"
#include "Client/Core/SessionFeatureLink.hpp"
#include "Platform/Bytes.hpp"
#include "QuorvaneKit/Protocol/DockMessages.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::client {

class Connection;
class Notices;
class RemoteApps;

class RemoteDock : public HostReplies, public std::enable_shared_from_this<RemoteDock> {
public:
    // Asks again for icons the list left out at most this many times in a row.
    static constexpr int mostIconAsks = 4;
    // More than any Dock holds: the rest of a longer list is not shown.
    static constexpr std::size_t mostApps = 200;

    // The live session as the Dock needs it; linkTo() reads the model's connection. Not offered while this
    // device is the host's second display.
    struct Link : SessionFeatureLink {
        std::function<void(const DockRequest&)> ask{};
        std::function<void(const DockAction&)> act{};
    };
    static Link linkTo(const std::shared_ptr<Connection>& connection);

    struct Setup {
        std::shared_ptr<platform::DispatchQueue> main;
        Link link;
        std::shared_ptr<Notices> notices;
        // Where the icons are kept (the app list's cache); null: none are kept.
        std::shared_ptr<RemoteApps> icons;
        std::function<void(std::string_view)> log;
    };
    static std::shared_ptr<RemoteDock> make(Setup setup);

    [[nodiscard]] Observers::Subscription observe(std::function<void()> observer) {
        return changed_.subscribe(std::move(observer));
    }

    bool offered() const;
    bool shown() const { return shown_; }
    // Changes the flag; the host is asked to watch, or to stop, only while a session is connected.
    void setShown(bool on);

    // The list as last received, without icon data.
    const std::vector<DockApp>& apps() const { return apps_; }
    // An icon's PNG by its key; none when not held.
    std::optional<Bytes> icon(const std::string& key) const;

    // Asks the host to open (or bring to the front), quit or force-quit the app; while connected only.
    void dock(const DockApp& app, std::string_view action);
    // Told when an app is opened from the Dock (a pending open from a link is not wanted any more).
    std::function<void()> opened;

    // From the session.
    void dockListReceived(const DockList& list) override;

private:
    explicit RemoteDock(Setup setup);
    void ask(bool watch);
    void sessionMayHaveChanged();
    void log(std::string_view line) const;

    Setup s_;
    Observers changed_;
    Observers::Subscription connectionWatch_;
    const void* lastSession_ = nullptr;
    bool shown_ = false;
    std::vector<DockApp> apps_;
    int iconAsks_ = 0;
};

} // namespace quorvane::client
