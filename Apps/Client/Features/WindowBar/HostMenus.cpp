/*
 * Keeps the menus of the host's front app as a map from path to level, filled one answer at a
 * time. open() numbers each ask and puts an unanswered level in place; menuItemsReceived() accepts
 * only the answer that carries the newest number for its path. The answer for the empty path
 * yields the pid that presses need and deeper asks carry, so the bar has to be read first. A new
 * session or a withdrawn offer empties it all, and observers are told after each change.
 */
#include "Client/Features/WindowBar/HostMenus.hpp"

#include "Client/Core/Connection.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Base/PeerText.hpp"
#include "QuorvaneKit/Protocol/Permissions.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"

#include <fmt/format.h>

namespace quorvane::client {

HostMenus::Link HostMenus::linkTo(const std::shared_ptr<Connection>& connection) {
    Link link{SessionFeatureLink::to(connection, Capabilities::appMenus)};
    link.ask = [session = SessionFeatureLink::sessionOf(connection)](const MenuAsk& ask) {
        if (const auto s = session()) s->send(ask);
    };
    link.press = [session = SessionFeatureLink::sessionOf(connection)](const MenuPress& press) {
        if (const auto s = session()) s->send(press);
    };
    return link;
}

std::shared_ptr<HostMenus> HostMenus::make(Setup setup) {
    auto menus = std::shared_ptr<HostMenus>(new HostMenus(std::move(setup)));
    // The watch takes a shared pointer to the finished object, which the constructor cannot give,
    // so it is set here.
    menus->connectionWatch_ = menus->s_.link.watchSession(menus, &HostMenus::sessionMayHaveChanged);
    return menus;
}

HostMenus::HostMenus(Setup setup) : s_(std::move(setup)), changed_(s_.main) {}

void HostMenus::log(std::string_view line) const {
    if (s_.log)
        s_.log(line);
    else
        qlog(line);
}

bool HostMenus::offered() const {
    return s_.link.offered && s_.link.offered();
}

void HostMenus::sessionMayHaveChanged() {
    const void* now = s_.link.session ? s_.link.session() : nullptr;
    // The session is made before its host has said what it offers: the offer comes later, with the
    // acknowledgement (or changes with this device's permissions), on the same session.
    const bool offeredNow = offered();
    if (now == lastSession_ && offeredNow == lastOffered_) return;
    lastOffered_ = offeredNow;
    // An offer that arrives on the same session clears nothing and only notifies. With a new
    // session or a lost offer the old pid and levels no longer apply.
    if (now != lastSession_ || !offeredNow) {
        lastSession_ = now;
        asked_.clear();
        levels_.clear();
        app_.clear();
        pid_.reset();
    }
    changed_.notify();
}

void HostMenus::open(const MenuPath& path) {
    if (!offered()) return;
    // A new look at the menu bar may find another app in front: what was read of the old one goes.
    if (path.empty()) {
        levels_.clear();
        asked_.clear();
        pid_.reset();
    }
    const auto seq = ++seq_;
    asked_[path] = seq;
    levels_[path] = Level{};
    if (s_.link.ask) s_.link.ask(MenuAsk{seq, path.empty() ? std::nullopt : pid_, path});
    changed_.notify();
}

const HostMenus::Level* HostMenus::level(const MenuPath& path) const {
    const auto it = levels_.find(path);
    return it == levels_.end() ? nullptr : &it->second;
}

void HostMenus::press(const MenuPath& path, const std::string& title) {
    // A press needs the pid from the bar's answer and a path of at least two steps: {3} is
    // refused, {3, 0} goes out.
    if (!offered() || !pid_ || path.size() < 2) return;
    log(fmt::format("menus: pressing \"{}\" in {}", title, app_));
    if (s_.link.press) s_.link.press(MenuPress{*pid_, path, title});
}

void HostMenus::menuItemsReceived(const MenuItems& items) {
    const auto it = asked_.find(items.path);
    // If a path was asked as 4 and again as 5, answer 4 is dropped here and 5 is taken. The entry
    // is then erased, so a repeat of 5 is dropped too.
    if (it == asked_.end() || it->second != items.seq) return;
    asked_.erase(it);
    Level level{true, items.found, {}};
    for (std::size_t i = 0; i < items.items.size() && i < MenuItems::maxItems; ++i) {
        MenuItem item = items.items[i];
        item.title = cutPeerText(std::move(item.title));
        item.mark = cutPeerText(std::move(item.mark), 8);
        item.shortcut = cutPeerText(std::move(item.shortcut), 32);
        level.items.push_back(std::move(item));
    }
    if (items.path.empty()) {
        app_ = cutPeerText(items.app);
        if (items.found) pid_ = items.pid;
    }
    levels_[items.path] = std::move(level);
    changed_.notify();
}

} // namespace quorvane::client
