#pragma once

#include "Client/Core/HostRoutes.hpp"
#include "Client/Core/Observers.hpp"
#include "QuorvaneKit/Pairing/NearbyAttempt.hpp"
#include "QuorvaneKit/Session/Dialer.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {
class NearbyLink;
}

namespace quorvane::client {

struct ModelSwitches;
class DeviceKeys;
class Notices;
class SavedHosts;

// One host in sight that is not paired, offered for pairing without a code.
struct NearbyMac {
    std::string id;
    std::string name;
    bool readyToPair = false;
    bool byCable = false;
    bool overCable = false;
    // Hosts of one name (machines left with the same default name) are told apart by their key: "key "
    // and its first eight characters; empty for a name no other row has.
    std::string apart;
    bool operator==(const NearbyMac&) const = default;
};

// Pairing with hosts: by the code a host shows, and without a code with a host in sight, one attempt at a
// time, by comparing a number or over a cable. The dials run on the work queue; every effect comes back to
// the main queue, and an effect of a nearby attempt that is no longer the current one is dropped.
class Pairing : public std::enable_shared_from_this<Pairing> {
public:
    static constexpr std::uint16_t nearbyPort = 47800;
    static constexpr double nearbyTimeLimit = 95;

    struct Setup {
        std::shared_ptr<platform::DispatchQueue> main;
        // Where the dials run and what they connect with.
        std::shared_ptr<platform::DispatchQueue> work;
        std::shared_ptr<const ChannelConnector> connector;
        std::string clientName;
        // A scratch run: the command line's pairing by number works only there.
        bool scratch = false;
        std::shared_ptr<SavedHosts> savedHosts;
        std::shared_ptr<DeviceKeys> keys;
        std::shared_ptr<Notices> notices;
        std::function<void(std::string_view)> log;
        // How every dial reaches a host ("--address" overrides it); the model's one.
        std::shared_ptr<const HostRoutes> routes = std::make_shared<const HostRoutes>();
        // Whether Tailscale is up or installed here: only then do the failures advise it; none: it is not.
        std::function<bool()> tailscaleUp;
        std::function<bool()> tailscaleInstalled;
    };
    static std::shared_ptr<Pairing> make(Setup setup, const ModelSwitches& switches);
    // Told on the main queue after a host paired by number or over a cable is kept (with no kind: that
    // exchange does not carry it).
    std::function<void()> pairedByNumber;
    // Whether the search of the local network runs (none: it is taken to run).
    std::function<bool()> nearbySearchRuns;

    [[nodiscard]] Observers::Subscription observe(std::function<void()> observer) {
        return changed_.subscribe(std::move(observer));
    }

    // Pairs with the host a pairing code names; `done` gets whether it worked (not called for a call dropped
    // while another pairing runs, nor once the part is gone).
    void pair(const std::string& code, std::function<void(bool)> done = {});
    bool pairing() const { return dialer_ != nullptr || awaited_.has_value(); }
    // How long a code that carries no address waits for its host to be found on the network: browsing
    // starts with the program and the first answers take a moment.
    static constexpr double discoveryWait = 6;

    // What the nearby search sees, keyed by key id: a nearby record adds its routes to a status probe, a
    // saved host seen nearby changes the advice, and the others are offered for pairing.
    void nearbyChanged(std::map<std::string, FoundHost> found);
    const std::map<std::string, FoundHost>& foundHosts() const { return found_; }
    const std::set<std::string>& nearby() const { return nearby_; }
    const std::set<std::string>& byCable() const { return byCable_; }
    // The hosts in sight that are not saved, by name, after the staged ones; the host app of this very
    // computer is left out.
    std::vector<NearbyMac> nearbyMacs() const;

    void pairNearby(const NearbyMac& mac);
    void pairOverCable(const NearbyMac& mac);
    // By number with the host at this address, as the command line asks.
    void pairNearbyAt(const std::string& address);
    void cancelNearby();
    void confirmNearby();
    const std::optional<NearbyAttempt>& nearbyAttempt() const { return attempt_; }
    std::uint64_t nearbySerial() const { return serial_; }
    // An attempt to show on a staged screen: nothing is dialled and it stays until cancelled.
    void stageNearbyAttempt(NearbyAttempt attempt);
    // A host to list first on a staged screen, though no search found it: pairing with it shows an attempt
    // (stageNearbyAttempt) and dials nothing.
    void stageNearbyHost(NearbyMac mac);

private:
    Pairing(Setup setup, const ModelSwitches& switches);
    void keep(const PairingCode& code, const std::optional<std::string>& kind,
              const std::optional<std::vector<std::string>>& said,
              const std::optional<std::string>& reachedAt);
    void dialPairing(const PairingCode& code, std::vector<Dialer::Route> routes,
                     std::function<void(bool)> done);
    // Tailscale is up or installed here: a failure may advise it.
    bool tailscaleHere() const;
    void unfound(const std::string& host, const std::function<void(bool)>& done);
    void pairNearby(const HostEndpoint& endpoint, const std::string& name,
                    const std::optional<LinkInterface>& cable);
    void step(const std::function<NearbyAttempt::Step(NearbyAttempt&)>& change);
    bool heldToCable() const;
    // A staged host's attempt is shown, not dialled; false for any other host.
    bool showStagedAttempt(const NearbyMac& mac, bool overCable);
    void endNearby(const std::optional<std::string>& reason);
    // Runs on the main queue when the attempt with this serial is still the current one.
    void onMainForAttempt(std::uint64_t serial, std::function<void(Pairing&)> work);

    Setup setup_;
    Observers changed_;
    std::vector<NearbyMac> stagedNearby_;
    bool confirmByItself_ = false;

    std::shared_ptr<Dialer> dialer_;
    // A code that gave no route, waiting for its host to be found.
    struct Awaited {
        PairingCode code;
        std::function<void(bool)> done;
        platform::TimerHandle timer;
    };
    std::optional<Awaited> awaited_;
    std::map<std::string, FoundHost> found_;
    std::set<std::string> nearby_;
    std::set<std::string> byCable_;
    std::optional<NearbyAttempt> attempt_;
    std::shared_ptr<NearbyLink> link_;
    std::optional<LinkInterface> cable_;
    std::optional<std::string> ranOn_;
    std::uint64_t serial_ = 0;
};

} // namespace quorvane::client
