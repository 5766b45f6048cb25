#pragma once

// What the home screen reads beside the client model: each saved host's status line and last reading, the
// hosts seen nearby, the advice when none answers, and the refresh that keeps them current while the screen
// shows. Plain C++ on the main queue; the probes and the browse are injected.

#include "Client/Home/HostFinder.hpp"
#include "Client/Home/LastScreens.hpp"
#include "Client/Home/StagedHosts.hpp"
#include "Client/Model/ClientModel.hpp"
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

// One Mac seen nearby that is not paired.
struct NearbyMac {
    std::string id;
    std::string name;
    bool readyToPair = false;
    bool byCable = false;
    bool overCable = false;
    bool operator==(const NearbyMac&) const = default;
};

// The answer of one status probe: the status line and, when the host sent one, its reading.
struct ProbeAnswer {
    std::string line;
    std::optional<MacStatus> status;
    bool locked = false;
    bool answered = false;
};

class HomeServices : public std::enable_shared_from_this<HomeServices> {
public:
    static constexpr double refreshEvery = 15;

    using Probe = std::function<void(const SavedHost&, std::function<void(ProbeAnswer)>)>;

    struct Setup {
        std::shared_ptr<ClientModel> model;
        std::shared_ptr<platform::DispatchQueue> main;
        std::function<WallClock::time_point()> now = [] { return WallClock::now(); };
        // Asks one host for its status; none: statuses come only from the staged mode.
        Probe probe;
        std::shared_ptr<HostFinder> finder;
        std::shared_ptr<LastScreens> lastScreens;
        std::function<bool()> tailscaleUp = [] { return false; };
        std::function<bool()> noNetwork = [] { return false; };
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

    const std::map<std::string, std::string>& hostStatus() const { return hostStatus_; }
    const std::map<std::string, MacStatusSeen>& macStatus() const { return macStatus_; }
    std::optional<std::string> statusOf(const std::string& id) const;
    std::optional<MacStatusSeen> readingOf(const std::string& id) const;
    const std::set<std::string>& nearby() const { return nearby_; }
    const std::set<std::string>& byCable() const { return byCable_; }
    const std::vector<NearbyMac>& nearbyMacs() const { return nearbyMacs_; }
    bool checkingHosts() const { return !inFlight_.empty(); }
    bool noNetwork() const { return noNetwork_; }
    const std::optional<std::string>& reachAdvice() const { return reachAdvice_; }
    const std::set<std::string>& offeringSecondDisplay() const { return secondDisplay_; }
    // The nearby pairing under way, as the model drives it (shown by the pairing panel).
    const std::optional<NearbyAttempt>& nearbyAttempt() const { return nearbyAttempt_; }
    void setNearbyAttempt(std::optional<NearbyAttempt> attempt);

    // The screen shows: refresh now and every 15 s; hidden: stop.
    void keepHostStatusFresh(bool on);
    void refreshHostStatus();
    // Drops the status of each host without a probe under way, then asks again.
    void checkHostsNow();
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
    void answered(const SavedHost& host, const ProbeAnswer& answer);
    void applyStaged();
    void recomputeAdvice();
    void recomputeNearby();
    void notify() const {
        if (changed) changed();
    }

    Setup setup_;
    StagedSwitches switches_;
    std::map<std::string, std::string> hostStatus_;
    std::map<std::string, MacStatusSeen> macStatus_;
    std::set<std::string> nearby_;
    std::set<std::string> byCable_;
    std::vector<NearbyMac> nearbyMacs_;
    std::set<std::string> inFlight_;
    std::set<std::string> secondDisplay_;
    std::optional<std::string> reachAdvice_;
    std::optional<NearbyAttempt> nearbyAttempt_;
    HostFinder::Found found_;
    // Read from the system at each refresh, not at each redraw.
    bool noNetwork_ = false;
    std::set<std::string> pairedIDs_;
    platform::TimerHandle probeTimer_;
};

} // namespace quorvane::client::home
