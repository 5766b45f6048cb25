#include "Client/Home/HomeServices.hpp"

#include "Client/Home/CardDrag.hpp"

#include <algorithm>

namespace quorvane::client::home {

std::shared_ptr<HomeServices> HomeServices::make(Setup setup) {
    auto self = std::shared_ptr<HomeServices>(new HomeServices(std::move(setup)));
    if (self->setup_.finder) {
        std::weak_ptr<HomeServices> weak = self;
        self->setup_.finder->onChange = [weak](const HostFinder::Found& found) {
            if (auto strong = weak.lock()) strong->foundChanged(found);
        };
    }
    if (self->setup_.lastScreens) {
        std::weak_ptr<HomeServices> weak = self;
        self->setup_.lastScreens->changed = [weak] {
            if (auto strong = weak.lock()) strong->notify();
        };
    }
    return self;
}

HomeServices::HomeServices(Setup setup)
    : setup_(std::move(setup)), switches_(StagedSwitches::read(setup_.model->switches())) {
    if (setup_.noNetwork) setup_.model->noNetworkCheck = setup_.noNetwork;
    for (const auto& host : setup_.model->paired())
        pairedIDs_.insert(host.id());
}

std::optional<std::string> HomeServices::statusOf(const std::string& id) const {
    const auto it = hostStatus().find(id);
    if (it == hostStatus().end()) return std::nullopt;
    return it->second;
}

std::optional<MacStatusSeen> HomeServices::readingOf(const std::string& id) const {
    const auto it = macStatus().find(id);
    if (it == macStatus().end()) return std::nullopt;
    return it->second;
}

void HomeServices::movePaired(const std::string& id, const std::string& target) {
    auto hosts = movedHosts(model().paired(), id, target);
    if (hosts != model().paired()) model().setPaired(std::move(hosts));
    notify();
}

void HomeServices::movePaired(const std::string& id, int by) {
    const auto& hosts = model().paired();
    if (!canMove(hosts, id, by)) return;
    const auto it =
        std::find_if(hosts.begin(), hosts.end(), [&](const SavedHost& h) { return h.id() == id; });
    const auto from = static_cast<std::size_t>(it - hosts.begin());
    model().move(from, static_cast<std::size_t>(static_cast<std::ptrdiff_t>(from) + by));
    notify();
}

void HomeServices::networkPathChanged() {
    if (setup_.finder) setup_.finder->pathChanged();
}

void HomeServices::pairedChanged() {
    std::set<std::string> now;
    for (const auto& host : model().paired())
        now.insert(host.id());
    if (setup_.lastScreens)
        for (const auto& id : pairedIDs_)
            if (!now.count(id)) setup_.lastScreens->forget(id);
    pairedIDs_ = std::move(now);
}

void HomeServices::foundChanged(const HostFinder::Found& found) {
    // The model splits what was found into saved hosts in sight and hosts offered for pairing.
    model().nearbyChanged(found);
    // Who is nearby changes what a probe can tell.
    refreshHostStatus();
    notify();
}

} // namespace quorvane::client::home
