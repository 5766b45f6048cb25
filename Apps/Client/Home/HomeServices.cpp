#include "Client/Home/HomeServices.hpp"

#include "Client/Home/CardDrag.hpp"
#include "QuorvaneKit/Pairing/HostReach.hpp"
#include "QuorvaneKit/Pairing/MacStatusText.hpp"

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
    : setup_(std::move(setup)), switches_(StagedSwitches::read(setup_.model->commandLine())) {
    if (switches_.pretendMacs) {
        // The staged hosts stand in for the saved ones; the model keeps them in its scratch store.
        auto hosts = pretendHosts(setup_.model->commandLine());
        if (setup_.model->paired() != hosts) setup_.model->setPaired(std::move(hosts));
    }
    for (const auto& host : setup_.model->paired())
        pairedIDs_.insert(host.id());
}

std::optional<std::string> HomeServices::statusOf(const std::string& id) const {
    const auto it = hostStatus_.find(id);
    if (it == hostStatus_.end()) return std::nullopt;
    return it->second;
}

std::optional<MacStatusSeen> HomeServices::readingOf(const std::string& id) const {
    const auto it = macStatus_.find(id);
    if (it == macStatus_.end()) return std::nullopt;
    return it->second;
}

void HomeServices::setNearbyAttempt(std::optional<NearbyAttempt> attempt) {
    nearbyAttempt_ = std::move(attempt);
    notify();
}

void HomeServices::keepHostStatusFresh(bool on) {
    probeTimer_.cancel();
    probeTimer_ = {};
    if (!on) return;
    refreshHostStatus();
    std::weak_ptr<HomeServices> weak = weak_from_this();
    probeTimer_ = setup_.main->repeating(platform::seconds(refreshEvery), [weak] {
        if (auto self = weak.lock()) self->refreshHostStatus();
    });
}

void HomeServices::applyStaged() {
    const auto staged = pretendMacStatus(model().paired(), setup_.now());
    for (const auto& [id, line] : staged.lines)
        hostStatus_[id] = line;
    for (const auto& id : staged.cleared)
        macStatus_.erase(id);
    for (const auto& [id, seen] : staged.readings)
        macStatus_.insert_or_assign(id, seen);
    secondDisplay_ = staged.secondDisplay;
    notify();
}

void HomeServices::refreshHostStatus() {
    noNetwork_ = setup_.noNetwork && setup_.noNetwork();
    if (switches_.pretendMacs) {
        applyStaged();
        return;
    }
    if (!setup_.probe) return;
    std::vector<SavedHost> asked;
    for (const auto& host : model().paired())
        if (inFlight_.insert(host.id()).second) asked.push_back(host);
    if (asked.empty()) return;
    notify();
    std::weak_ptr<HomeServices> weak = weak_from_this();
    for (const auto& host : asked)
        setup_.probe(host, [weak, host](ProbeAnswer answer) {
            if (auto self = weak.lock()) self->answered(host, answer);
        });
}

void HomeServices::answered(const SavedHost& host, const ProbeAnswer& answer) {
    const auto id = host.id();
    inFlight_.erase(id);
    hostStatus_[id] = answer.line;
    if (answer.status)
        macStatus_.insert_or_assign(id,
                                    MacStatusSeen(answer.status->sanitized(), answer.locked, setup_.now()));
    if (switches_.statusTest && setup_.log) {
        std::string figures = "nothing of how it is doing";
        if (answer.status) {
            figures.clear();
            for (const auto& f : MacStatusText::card(answer.status->sanitized(), 0).figures)
                figures += (figures.empty() ? "" : ", ") + f;
        }
        setup_.log("status: " + id + " says " + figures);
    }
    recomputeAdvice();
    notify();
}

void HomeServices::checkHostsNow() {
    for (const auto& host : model().paired())
        if (!inFlight_.count(host.id())) hostStatus_.erase(host.id());
    notify();
    refreshHostStatus();
}

void HomeServices::recomputeAdvice() {
    std::vector<HostReach::Status> statuses;
    std::vector<std::string> names;
    std::vector<KindText> kinds;
    for (const auto& host : model().paired()) {
        statuses.push_back(statusOf(host.id()));
        names.push_back(host.name);
        kinds.push_back(host.kind);
    }
    reachAdvice_ =
        HostReach::advice(statuses, names, !nearby_.empty(), setup_.tailscaleUp(), noNetwork(), kinds);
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
    if (now != pairedIDs_) recomputeNearby();
    pairedIDs_ = std::move(now);
}

void HomeServices::foundChanged(const HostFinder::Found& found) {
    found_ = found;
    recomputeNearby();
    // Who is nearby changes what a probe can tell.
    refreshHostStatus();
    notify();
}

void HomeServices::recomputeNearby() {
    nearby_.clear();
    byCable_.clear();
    nearbyMacs_.clear();
    std::set<std::string> pairedIDs;
    for (const auto& host : model().paired())
        pairedIDs.insert(host.id());
    for (const auto& [id, host] : found_) {
        if (pairedIDs.count(id)) {
            nearby_.insert(id);
            if (host.byCable()) byCable_.insert(id);
            continue;
        }
        nearbyMacs_.push_back({id, host.name, host.readyToPair, host.byCable(), host.offersCablePairing()});
    }
    std::stable_sort(nearbyMacs_.begin(), nearbyMacs_.end(),
                     [](const NearbyMac& a, const NearbyMac& b) { return a.name < b.name; });
}

} // namespace quorvane::client::home
