#pragma once

#include "Client/Core/HostReplies.hpp"
#include "Client/Core/HostRoutes.hpp"
#include "Client/Core/Observers.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Protocol/MacStatus.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {
class ChannelConnector;
class Dialer;
class DeviceKey;
struct SavedHost;
} // namespace quorvane

namespace quorvane::client {

class Connection;
class DeviceKeys;
class Pairing;
class SavedHosts;

// What one refresh of made-up statuses writes (the staged mode), keyed by host id.
struct StagedStatuses {
    std::map<std::string, std::string> lines;
    std::map<std::string, MacStatusSeen> readings;
    // Ids whose reading is removed.
    std::set<std::string> cleared;
    std::set<std::string> secondDisplay;
};

// How each saved host is doing, asked while the home screen shows: one short "status" handshake to each
// host at a time, none during a session. Every map is keyed by the host's key id. When none answers, the
// advice says what may be wrong. Main queue only; the dials run on the work queue.
class StatusProbes : public ConnectionSteps, public std::enable_shared_from_this<StatusProbes> {
public:
    static constexpr double probeTimeLimit = 5;
    static constexpr double probeInterval = 15;
    // A host whose session just ended is asked once it has had time to end the session too: asked at once,
    // it may still count this device's own session as on.
    static constexpr double afterSessionSeconds = 1.5;

    struct Setup {
        std::shared_ptr<platform::DispatchQueue> main;
        std::shared_ptr<platform::DispatchQueue> work;
        std::shared_ptr<const ChannelConnector> connector;
        std::string clientName;
        std::shared_ptr<SavedHosts> savedHosts;
        // Its nearby records add routes and change the advice.
        std::shared_ptr<const Pairing> pairing;
        // No probe runs while it has a session.
        std::shared_ptr<const Connection> connection;
        std::shared_ptr<DeviceKeys> keys;
        // Whether a Tailscale interface is up (words the advice); none: never. Whether it is installed: only
        // then is it advised; none: it is not.
        std::function<bool()> tailscaleUp;
        std::function<bool()> tailscaleInstalled;
        std::function<void(std::string_view)> log;
        // How every dial reaches a host ("--address" overrides it); the model's one.
        std::shared_ptr<const HostRoutes> routes = std::make_shared<const HostRoutes>();
    };
    static std::shared_ptr<StatusProbes> make(Setup setup);
    ~StatusProbes();

    [[nodiscard]] Observers::Subscription observe(std::function<void()> observer) {
        return changed_.subscribe(std::move(observer));
    }

    void refreshHostStatus();
    // Drops the status of each host without a probe under way, then asks again.
    void checkHostsNow();
    // On: asks now and every 15 s; off: stops.
    void keepHostStatusFresh(bool on);
    // A forgotten host: its probe is cancelled and its statuses go.
    void forget(const std::string& hostID);
    // Reads the statuses again after the saved hosts changed: the checking mark, the silent lines and the
    // advice.
    void review();
    // The host of a session that ended: a host that quit is said to be there without Quorvane Host, its
    // reading dropped; it is asked again once the session has had time to end there.
    void sessionEnded(const std::string& hostID, bool hostQuit) override;
    // A session reached a host not asked yet in this run (one started from the command line): it is asked
    // once whether this device may lock it, for the session's menus; nothing else of its answer is taken.
    void sessionConnected(const std::string& hostID) override;

    const std::map<std::string, std::string>& hostStatus() const { return hostStatus_; }
    const std::map<std::string, MacStatusSeen>& macStatus() const { return macStatus_; }
    bool checkingHosts() const { return checking_; }
    // How many probes of each host have ended in this run, answered or not (a forgotten host's too).
    const std::map<std::string, std::uint64_t>& probesEnded() const { return probesEnded_; }
    const std::optional<std::string>& reachAdvice() const { return reachAdvice_; }
    const std::set<std::string>& hostsWithTerminal() const { return withTerminal_; }
    const std::set<std::string>& hostsOfferingSecondDisplay() const { return offeringSecondDisplay_; }
    // Hosts whose last answer said this device may not lock them.
    const std::set<std::string>& hostsRefusingLock() const { return refusingLock_; }
    // Whether the machine has no network at all, read at each refresh (none: it is taken to have one).
    void setNoNetworkCheck(std::function<bool()> check) { noNetworkCheck_ = std::move(check); }
    bool noNetwork() const { return noNetwork_; }

    // The staged mode: each refresh writes made-up statuses and asks no host.
    using StagedStatusSource =
        std::function<StagedStatuses(const std::vector<SavedHost>&, WallClock::time_point)>;
    void pretendHostStatus(StagedStatusSource source) { staged_ = std::move(source); }

private:
    struct Result;
    explicit StatusProbes(Setup setup);
    void log(std::string_view line) const { setup_.log(line); }
    void applyStaged();
    void probe(const SavedHost& host, const DeviceKey& key, bool lockOnly = false);
    void answered(const Result& result);
    bool tailscaleUp() const { return setup_.tailscaleUp && setup_.tailscaleUp(); }

    Setup setup_;
    Observers changed_;
    std::map<std::string, std::string> hostStatus_;
    std::map<std::string, MacStatusSeen> macStatus_;
    bool checking_ = false;
    std::optional<std::string> reachAdvice_;
    std::set<std::string> withTerminal_;
    std::set<std::string> offeringSecondDisplay_;
    std::set<std::string> refusingLock_;
    std::map<std::string, std::shared_ptr<Dialer>> probes_;
    std::map<std::string, std::uint64_t> probesEnded_;
    std::map<std::string, std::string> ways_;
    // Hosts not asked before these times (seconds on the main clock).
    std::map<std::string, double> settling_;
    platform::TimerHandle settled_;
    platform::TimerHandle timer_;
    StagedStatusSource staged_;
    std::function<bool()> noNetworkCheck_;
    bool noNetwork_ = false;
};

} // namespace quorvane::client
