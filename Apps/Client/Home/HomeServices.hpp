#pragma once

// What the home screen reads: the parts of the viewer's model it shows (the saved hosts, pairing, the status
// probes, the connection and the notices), the hosts seen nearby, the last screens and the staged mode. Each
// saved host's status line, last reading and the advice when none answers are the status probes'; these read
// them through. Plain C++ on the main queue; the browse is injected.

#include "Client/Core/Observers.hpp"
#include "Client/Home/HomeAids.hpp"
#include "Client/Home/HostFinder.hpp"
#include "Client/Home/LastScreens.hpp"
#include "QuorvaneKit/Pairing/NearbyAttempt.hpp"
#include "QuorvaneKit/Protocol/MacStatus.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvane::client {
class ClientModel;
class Connection;
class FileTransfers;
class Notices;
class Pairing;
class SavedHosts;
class StatusProbes;
class Updates;
struct NearbyMac;
} // namespace quorvane::client

namespace quorvane::shared {
class InstallOffer;
}

namespace quorvane::client::home {

class HomeServices : public std::enable_shared_from_this<HomeServices> {
public:
    struct Setup {
        std::shared_ptr<ClientModel> model;
        std::shared_ptr<platform::DispatchQueue> main;
        std::function<WallClock::time_point()> now = [] { return WallClock::now(); };
        std::shared_ptr<HostFinder> finder;
        std::shared_ptr<LastScreens> lastScreens;
        // Handed to the status probes, which read it at each refresh.
        std::function<bool()> noNetwork;
        std::function<void(std::string_view)> log;
        // The staged demonstration's views of this run (the status sheet, the pairing panel).
        HomeAids aids;
    };
    static std::shared_ptr<HomeServices> make(Setup setup);

    // Calls `observer` after a change of any part the home screen shows, or of the last screens; once per
    // turn of the main queue for each that changed.
    [[nodiscard]] std::vector<Observers::Subscription> observe(const std::function<void()>& observer);

    const std::shared_ptr<SavedHosts>& savedHosts() const { return savedHosts_; }
    const std::shared_ptr<Pairing>& pairing() const { return pairing_; }
    const std::shared_ptr<StatusProbes>& probes() const { return probes_; }
    const std::shared_ptr<Connection>& connection() const { return connection_; }
    const std::shared_ptr<Notices>& notices() const { return notices_; }
    // The update check, whose offer the screen shows at its top.
    const std::shared_ptr<Updates>& updates() const { return updates_; }
    // The offer to install for this user (none: no offer), whose line the screen shows under the header.
    const std::shared_ptr<shared::InstallOffer>& install() const;
    const HomeAids& aids() const { return setup_.aids; }
    const std::shared_ptr<LastScreens>& lastScreens() const { return setup_.lastScreens; }
    // The file transfers (none without a model).
    std::shared_ptr<FileTransfers> files() const;
    WallClock::time_point now() const { return setup_.now(); }

    const std::map<std::string, std::string>& hostStatus() const;
    const std::map<std::string, MacStatusSeen>& macStatus() const;
    std::optional<std::string> statusOf(const std::string& id) const;
    std::optional<MacStatusSeen> readingOf(const std::string& id) const;
    const std::set<std::string>& nearby() const;
    const std::set<std::string>& byCable() const;
    std::vector<NearbyMac> nearbyMacs() const;
    // Whether the search of the local network runs (no finder, or a failed browse: it does not).
    bool nearbySearchRuns() const;
    bool checkingHosts() const;
    bool noNetwork() const;
    const std::optional<std::string>& reachAdvice() const;
    const std::set<std::string>& offeringSecondDisplay() const;
    // The nearby pairing under way, as the pairing part drives it (shown by the pairing panel).
    const std::optional<NearbyAttempt>& nearbyAttempt() const;

    // The screen shows: the probes refresh the statuses now and every 15 s; hidden: they stop.
    void keepHostStatusFresh(bool on);
    void refreshHostStatus();
    // Check Again: the probes drop the status of each host without a probe under way, then ask again.
    void checkHostsNow();
    // Moves a host into another's place, by key id.
    void movePaired(const std::string& id, const std::string& target);
    void movePaired(const std::string& id, int by);
    // Forgets a paired host with everything kept about it (its session ends first).
    void forget(const SavedHost& host);
    // The network path changed (the app's path monitor): the nearby search starts afresh.
    void networkPathChanged();
    // The saved hosts may have changed: a forgotten host's last screen goes with it.
    void pairedChanged();
    // Tells the pairing part what the finder saw.
    void foundChanged(const HostFinder::Found& found);

private:
    explicit HomeServices(Setup setup);

    Setup setup_;
    std::shared_ptr<SavedHosts> savedHosts_;
    std::shared_ptr<Pairing> pairing_;
    std::shared_ptr<StatusProbes> probes_;
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<Notices> notices_;
    std::shared_ptr<Updates> updates_;
    Observers lastScreensChanged_;
    Observers installChanged_;
    Observers searchChanged_;
    std::set<std::string> pairedIDs_;
};

} // namespace quorvane::client::home
