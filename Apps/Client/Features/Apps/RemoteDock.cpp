/*
 * Keeps the viewer's copy of the host's Dock and passes the user's acts on it to the session.
 * Showing the bar sends a watch request; each list that arrives has its icon data moved into the
 * shared icon cache and replaces the apps held, and missing icons are asked for again a limited
 * number of times. A change of session clears everything, while a lost offer only hides the bar.
 * Observers are told after the state has changed.
 */
#include "Client/Features/Apps/RemoteDock.hpp"

#include "Client/Core/Connection.hpp"
#include "Client/Core/Notices.hpp"
#include "Client/Features/Apps/RemoteApps.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Base/PeerText.hpp"
#include "QuorvaneKit/Protocol/Kinds.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"

#include <fmt/format.h>

namespace quorvane::client {

RemoteDock::Link RemoteDock::linkTo(const std::shared_ptr<Connection>& connection) {
    Link link{SessionFeatureLink::to(connection, Capabilities::dock)};
    // The new test wraps a copy of the one it replaces. The weak pointer keeps the link from
    // holding the connection alive; once that is gone, nothing is offered.
    link.offered = [offered = link.offered, weak = std::weak_ptr<Connection>(connection)] {
        const auto c = weak.lock();
        return c && !c->secondDisplay() && offered();
    };
    link.ask = [session = SessionFeatureLink::sessionOf(connection)](const DockRequest& request) {
        if (const auto s = session()) s->send(request);
    };
    link.act = [session = SessionFeatureLink::sessionOf(connection)](const DockAction& action) {
        if (const auto s = session()) s->send(action);
    };
    return link;
}

std::shared_ptr<RemoteDock> RemoteDock::make(Setup setup) {
    auto dock = std::shared_ptr<RemoteDock>(new RemoteDock(std::move(setup)));
    // Watching needs the shared pointer, so it starts here and not in the constructor.
    dock->connectionWatch_ = dock->s_.link.watchSession(dock, &RemoteDock::sessionMayHaveChanged);
    return dock;
}

RemoteDock::RemoteDock(Setup setup) : s_(std::move(setup)), changed_(s_.main) {}

void RemoteDock::log(std::string_view line) const {
    if (s_.log)
        s_.log(line);
    else
        qlog(line);
}

bool RemoteDock::offered() const {
    return s_.link.offered && s_.link.offered();
}

void RemoteDock::ask(bool watch) {
    if (!s_.link.ask) return;
    // The keys of icons already held go along only with a watch; a stop carries an empty list.
    s_.link.ask(
        DockRequest{watch, watch && s_.icons ? s_.icons->iconKeysHeld() : std::vector<std::string>{}});
}

void RemoteDock::setShown(bool on) {
    if (on == shown_) return;
    shown_ = on;
    // The flag changes even when the Dock is not offered; only the request is left out.
    if (offered()) ask(on);
    changed_.notify();
}

// A new session (or none) starts the bar over, hidden and empty; a host that stops offering the Dock (control
// withdrawn) hides it.
void RemoteDock::sessionMayHaveChanged() {
    // The pointer serves as the session's identity and is only compared, never followed.
    const void* now = s_.link.session ? s_.link.session() : nullptr;
    if (now != lastSession_) {
        lastSession_ = now;
        const bool had = shown_ || !apps_.empty();
        shown_ = false;
        apps_.clear();
        iconAsks_ = 0;
        if (had) changed_.notify();
        return;
    }
    if (shown_ && now && !offered()) {
        // setShown(false) would not do here: it sends the stop only while the Dock is offered.
        shown_ = false;
        log("dock: hidden (the host no longer offers it)");
        ask(false);
        changed_.notify();
    }
}

std::optional<Bytes> RemoteDock::icon(const std::string& key) const {
    if (!s_.icons || key.empty()) return std::nullopt;
    return s_.icons->icon(key);
}

void RemoteDock::dock(const DockApp& app, std::string_view action) {
    if (!offered()) return;
    log("dock: " + std::string(action) + " " + app.id);
    if (s_.link.act) s_.link.act(DockAction{app.id, std::string(action)});
    if (action == DockAction::open && opened) opened();
    if (action == DockAction::quit)
        s_.notices->showNotice("Quitting " + app.name, Notices::noticeSeconds);
    else if (action == DockAction::forceQuit)
        s_.notices->showNotice("Force-quitting " + app.name, Notices::noticeSeconds);
}

void RemoteDock::dockListReceived(const DockList& list) {
    bool missing = false;
    std::vector<DockApp> apps;
    for (std::size_t i = 0; i < list.apps.size() && i < mostApps; ++i) {
        DockApp app = list.apps[i];
        // The key is cut before it is used, so the cache and the stored app share the same key.
        app.id = cutPeerText(std::move(app.id));
        app.iconKey = cutPeerText(std::move(app.iconKey));
        if (s_.icons && !app.iconKey.empty()) {
            if (app.icon) s_.icons->keepIcon(*app.icon, app.iconKey);
            // Looked up after keeping, because the cache may have dropped what was sent.
            if (!s_.icons->icon(app.iconKey)) missing = true;
        }
        app.icon.reset();
        apps.push_back(std::move(app));
    }
    apps_ = std::move(apps);
    if (list.note) {
        log("dock: " + *list.note);
        s_.notices->showNotice(*list.note, Notices::noticeSeconds);
    }
    // With icons missing from every list, four lists bring four new asks and the fifth none; a
    // complete list starts the count again.
    if (!missing) {
        iconAsks_ = 0;
    } else if (shown_ && iconAsks_ < mostIconAsks && offered()) {
        ++iconAsks_;
        ask(true);
    }
    changed_.notify();
}

} // namespace quorvane::client
