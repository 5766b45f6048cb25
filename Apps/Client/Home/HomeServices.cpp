/*
 * Joins the parts of the viewer's model into one object that the home screen reads and commands.
 * Reads go straight through to the pairing part and the status probes, and changes go to the part
 * that owns the data. make() connects the finder, the install offer and the last screens, whose
 * single callbacks become observer lists here. What the finder sees goes to pairing first, then to
 * the probes, then to the screen.
 */
#include "Client/Home/HomeServices.hpp"

#include "Client/Core/Connection.hpp"
#include "Client/Core/Notices.hpp"
#include "Client/Core/SavedHosts.hpp"
#include "Client/Core/Updates.hpp"
#include "Client/Features/Status/Pairing.hpp"
#include "Client/Features/Status/StatusProbes.hpp"
#include "Client/Home/CardDrag.hpp"
#include "Client/Model/ClientModel.hpp"
#include "Shared/Install/InstallOffer.hpp"

#include <algorithm>

namespace quorvane::client::home {

std::shared_ptr<FileTransfers> HomeServices::files() const {
    return setup_.model ? setup_.model->files() : nullptr;
}

// The wiring waits until a shared_ptr owns the object, since the callbacks need a weak_ptr to it.
// They hold it weakly because setup_ owns the finder and the last screens: a strong capture would
// form a cycle that keeps both sides alive.
std::shared_ptr<HomeServices> HomeServices::make(Setup setup) {
    auto self = std::shared_ptr<HomeServices>(new HomeServices(std::move(setup)));
    if (self->setup_.finder) {
        std::weak_ptr<HomeServices> weak = self;
        self->setup_.finder->onChange = [weak](const HostFinder::Found& found) {
            if (auto strong = weak.lock()) strong->foundChanged(found);
        };
        // A code that waits for its host to be found knows whether anything can be found.
        if (self->setup_.model)
            self->setup_.model->pairing()->nearbySearchRuns = [weak] {
                const auto strong = weak.lock();
                return !strong || strong->nearbySearchRuns();
            };
    }
    if (const auto& offer = self->install()) {
        std::weak_ptr<HomeServices> weak = self;
        offer->onChange = [weak] {
            if (auto strong = weak.lock()) strong->installChanged_.notify();
        };
    }
    if (self->setup_.lastScreens) {
        std::weak_ptr<HomeServices> weak = self;
        self->setup_.lastScreens->changed = [weak] {
            if (auto strong = weak.lock()) strong->lastScreensChanged_.notify();
        };
    }
    return self;
}

// setup_ is declared first, so it is filled before the other initializers read the model through
// it; the parameter has been moved from by then. The setup must carry a model.
HomeServices::HomeServices(Setup setup)
    : setup_(std::move(setup)), savedHosts_(setup_.model->savedHosts()), pairing_(setup_.model->pairing()),
      probes_(setup_.model->probes()), connection_(setup_.model->connection()),
      notices_(setup_.model->notices()), updates_(setup_.model->updates()), lastScreensChanged_(setup_.main),
      installChanged_(setup_.main), searchChanged_(setup_.main) {
    if (setup_.noNetwork) probes_->setNoNetworkCheck(setup_.noNetwork);
    // The starting set for pairedChanged(): without it, forgetting a host that was already saved
    // at launch would leave its last screen behind.
    for (const auto& host : savedHosts_->paired())
        pairedIDs_.insert(host.id());
}

// One observer goes on nine lists, so a turn that changes three parts can call it three times.
std::vector<Observers::Subscription> HomeServices::observe(const std::function<void()>& observer) {
    return {savedHosts_->observe(observer),    pairing_->observe(observer),
            probes_->observe(observer),        connection_->observe(observer),
            notices_->observe(observer),       lastScreensChanged_.subscribe(observer),
            updates_->observe(observer),       installChanged_.subscribe(observer),
            searchChanged_.subscribe(observer)};
}

const std::shared_ptr<shared::InstallOffer>& HomeServices::install() const {
    return setup_.model->install();
}

const std::map<std::string, std::string>& HomeServices::hostStatus() const {
    return probes_->hostStatus();
}

const std::map<std::string, MacStatusSeen>& HomeServices::macStatus() const {
    return probes_->macStatus();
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

const std::set<std::string>& HomeServices::nearby() const {
    return pairing_->nearby();
}

const std::set<std::string>& HomeServices::byCable() const {
    return pairing_->byCable();
}

std::vector<NearbyMac> HomeServices::nearbyMacs() const {
    return pairing_->nearbyMacs();
}

bool HomeServices::checkingHosts() const {
    return probes_->checkingHosts();
}

bool HomeServices::noNetwork() const {
    return probes_->noNetwork();
}

const std::optional<std::string>& HomeServices::reachAdvice() const {
    return probes_->reachAdvice();
}

const std::set<std::string>& HomeServices::offeringSecondDisplay() const {
    return probes_->hostsOfferingSecondDisplay();
}

const std::optional<NearbyAttempt>& HomeServices::nearbyAttempt() const {
    return pairing_->nearbyAttempt();
}

void HomeServices::keepHostStatusFresh(bool on) {
    probes_->keepHostStatusFresh(on);
}

void HomeServices::refreshHostStatus() {
    probes_->refreshHostStatus();
}

void HomeServices::checkHostsNow() {
    probes_->checkHostsNow();
}

void HomeServices::movePaired(const std::string& id, const std::string& target) {
    auto hosts = movedHosts(savedHosts_->paired(), id, target);
    // An order that comes out unchanged is not written back.
    if (hosts != savedHosts_->paired()) savedHosts_->setPaired(std::move(hosts));
}

void HomeServices::forget(const SavedHost& host) {
    // Its last screen goes when the saved hosts change (pairedChanged).
    if (setup_.model) setup_.model->forget(host);
}

void HomeServices::movePaired(const std::string& id, int by) {
    const auto& hosts = savedHosts_->paired();
    // canMove() has to refuse an unknown id and a step past either end: the iterator below is used
    // without a check against end().
    if (!canMove(hosts, id, by)) return;
    const auto it =
        std::find_if(hosts.begin(), hosts.end(), [&](const SavedHost& h) { return h.id() == id; });
    const auto from = static_cast<std::size_t>(it - hosts.begin());
    // Signed arithmetic lets `by` be negative: from 2 with by -1 gives 1.
    savedHosts_->move(from, static_cast<std::size_t>(static_cast<std::ptrdiff_t>(from) + by));
}

void HomeServices::networkPathChanged() {
    if (setup_.finder) setup_.finder->pathChanged();
}

// Compares the ids before and after: with {a, b} known and {a} saved now, b's last screen is
// dropped. A newly paired id is only recorded.
void HomeServices::pairedChanged() {
    std::set<std::string> now;
    for (const auto& host : savedHosts_->paired())
        now.insert(host.id());
    if (setup_.lastScreens)
        for (const auto& id : pairedIDs_)
            if (!now.count(id)) setup_.lastScreens->forget(id);
    pairedIDs_ = std::move(now);
}

void HomeServices::foundChanged(const HostFinder::Found& found) {
    // The pairing part splits what was found into saved hosts in sight and hosts offered for pairing.
    pairing_->nearbyChanged(found);
    // Who is nearby changes what a probe can tell.
    refreshHostStatus();
    // The search may have stopped or run again with the same (empty) set.
    searchChanged_.notify();
}

// After a failure this stays false through the wait and the retry until results arrive; a search
// that has found nothing yet counts as running.
bool HomeServices::nearbySearchRuns() const {
    return setup_.finder && !setup_.finder->stoppedBecause();
}

} // namespace quorvane::client::home
