/*
 * Makes the parts of the feature in the order they need each other (pins, list, pending opens,
 * Dock) and joins them with callbacks. The list and the Dock are added to the connection's
 * replies; a reply the list has taken goes on to the pending opens, and an app opened from the
 * Dock drops them. Those callbacks hold the pending opens weakly and do nothing once they are
 * gone.
 */
#include "Client/Features/Apps/AppsFeature.hpp"

#include "Client/Core/Connection.hpp"
#include "Client/Features/Apps/PendingApps.hpp"
#include "Client/Features/Apps/PinStore.hpp"
#include "Client/Features/Apps/RemoteApps.hpp"
#include "Client/Features/Apps/RemoteDock.hpp"

namespace quorvane::client {

namespace {
std::function<void()> dropping(const std::shared_ptr<PendingApps>& pending) {
    return [weak = std::weak_ptr<PendingApps>(pending)] {
        if (auto pending = weak.lock()) pending->drop();
    };
}
} // namespace

AppsFeature AppsFeature::make(Setup setup) {
    AppsFeature feature;
    feature.pins = std::make_shared<PinStore>(setup.store, setup.main);
    feature.pins->follow(setup.savedHosts);
    feature.list = RemoteApps::make({setup.main, RemoteApps::linkTo(setup.connection), setup.notices,
                                     setup.iconFolder, setup.log, feature.pins, setup.icons});
    setup.connection->replies().add(feature.list);
    feature.pending = PendingApps::make(
        {setup.main, setup.connection, feature.list, feature.pins, setup.notices, setup.log});
    // The pending opens were given the list, so a strong reference back could keep both alive for
    // good.
    feature.list->replyTaken = [weak =
                                    std::weak_ptr<PendingApps>(feature.pending)](const AppListReply& reply) {
        if (auto pending = weak.lock()) pending->listArrived(reply);
    };
    feature.dock =
        RemoteDock::make({setup.main, RemoteDock::linkTo(setup.connection), setup.notices, feature.list, setup.log});
    feature.dock->opened = dropping(feature.pending);
    setup.connection->replies().add(feature.dock);
    return feature;
}

std::function<void(const PinnedApp&, const SavedHost&)> AppsFeature::pinOpener() const {
    return [weak = std::weak_ptr<PendingApps>(pending)](const PinnedApp& pin, const SavedHost& host) {
        if (auto pending = weak.lock()) pending->connectAndOpen(pin, host);
    };
}

void AppsFeature::settleOnOpen() const {
    // The capture moves the old callback out before the new one is assigned, so it is kept; a
    // second call would wrap the first.
    list->opened = [drop = dropping(pending), before = std::move(list->opened)] {
        drop();
        if (before) before();
    };
}

} // namespace quorvane::client
