#pragma once

// What the home screen reads beside the client model: the hosts seen nearby, the last screens and the staged
// mode. Each saved host's status line, last reading and the advice when none answers are the model's (its
// status probes); these read them through. Plain C++ on the main queue; the browse is injected.

#include "Client/Home/HostFinder.hpp"
#include "Client/Home/LastScreens.hpp"
#include "Client/Model/ClientModel.hpp"
#include "Client/Model/StagedHosts.hpp"
#include "QuorvaneKit/Pairing/NearbyAttempt.hpp"
#include "QuorvaneKit/Protocol/MacStatus.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvane::client::home {

class HomeServices : public std::enable_shared_from_this<HomeServices> {
public:
    struct Setup {
        std::shared_ptr<ClientModel> model;
        std::shared_ptr<platform::DispatchQueue> main;
        std::function<WallClock::time_point()> now = [] { return WallClock::now(); };
        std::shared_ptr<HostFinder> finder;
        std::shared_ptr<LastScreens> lastScreens;
        // Handed to the model, which reads it at each refresh of the statuses.
        std::function<bool()> noNetwork;
        std::function<void(std::string_view)> log;
    };
    static std::shared_ptr<HomeServices> make(Setup setup);

    // Called on the main queue after any change the screen shows.
    std::function<void()> changed;

    ClientModel& model() const { return *setup_.model; }
    const std::shared_ptr<ClientModel>& modelPointer() const { return setup_.model; }
    const StagedSwitches& switches() const { return switches_; }
    const std::shared_ptr<LastScreens>& lastScreens() const { return setup_.lastScreens; }
    WallClock::time_point now() const { return setup_.now(); }

    const std::map<std::string, std::string>& hostStatus() const { return model().hostStatus(); }
    const std::map<std::string, MacStatusSeen>& macStatus() const { return model().macStatus(); }
    std::optional<std::string> statusOf(const std::string& id) const;
    std::optional<MacStatusSeen> readingOf(const std::string& id) const;
    const std::set<std::string>& nearby() const { return model().nearby(); }
    const std::set<std::string>& byCable() const { return model().byCable(); }
    const std::vector<NearbyMac>& nearbyMacs() const { return model().nearbyMacs(); }
    bool checkingHosts() const { return model().checkingHosts(); }
    bool noNetwork() const { return model().noNetwork(); }
    const std::optional<std::string>& reachAdvice() const { return model().reachAdvice(); }
    const std::set<std::string>& offeringSecondDisplay() const {
        return model().hostsOfferingSecondDisplay();
    }
    // The nearby pairing under way, as the model drives it (shown by the pairing panel).
    const std::optional<NearbyAttempt>& nearbyAttempt() const { return model().nearbyAttempt(); }

    // The screen shows: the model refreshes the statuses now and every 15 s; hidden: it stops.
    void keepHostStatusFresh(bool on) { model().keepHostStatusFresh(on); }
    void refreshHostStatus() { model().refreshHostStatus(); }
    // Check Again: the model drops the status of each host without a probe under way, then asks again.
    void checkHostsNow() { model().checkHostsNow(); }
    // Moves a host into another's place, by key id.
    void movePaired(const std::string& id, const std::string& target);
    void movePaired(const std::string& id, int by);
    // The network path changed (the app's path monitor): the nearby search starts afresh.
    void networkPathChanged();
    // The saved hosts may have changed: a forgotten host's last screen goes with it.
    void pairedChanged();
    // Tells the model what the finder saw.
    void foundChanged(const HostFinder::Found& found);

private:
    explicit HomeServices(Setup setup);
    void notify() const {
        if (changed) changed();
    }

    Setup setup_;
    StagedSwitches switches_;
    std::set<std::string> pairedIDs_;
};

} // namespace quorvane::client::home
