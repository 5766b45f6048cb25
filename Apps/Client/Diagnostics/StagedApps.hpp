#pragma once

// Made-up app-list answers, pinned apps on the made-up hosts and a made-up lock period: for demonstrations,
// and for trying the opening of a pinned app without a host. The session's host is played as a host would
// answer: it says it lists its apps (and, staged, has a Dock) as the session is made, says whether it is
// locked a second later, and answers each ask for its list with the made-up one through the session's own
// replies. Each is switched on from the command line and nothing of it runs without its switch. Main queue
// only.

#include "Client/Core/HostReplies.hpp"
#include "Client/Core/Observers.hpp"
#include "Client/Diagnostics/StagingSwitches.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Desktop/AppPins.hpp"
#include "QuorvaneKit/Pairing/SavedHost.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::client {

class Connection;
class PinStore;
class RemoteApps;
class SavedHosts;

struct StagedAppSwitches {
    // "--stage": the staged demonstration (the host is not dialled; its app list is made up unless it is a
    // PC).
    bool staged = false;
    // "--show-apps": the all-apps sheet opens by itself 3 s after a session shows.
    bool showAppsAtOnce = false;
    // Any of "--show-apps", "--pretend-apps" and "--stage": app lists are made up.
    bool pretendAppList = false;
    // "--pretend-apps" without the other two.
    bool pretendAppsQuietly = false;
    // "--pretend-pins", which counts only with "--pretend-macs"; "--pretend-gone-pin".
    bool pretendPins = false;
    bool pretendGonePin = false;
    // "--pretend-locked" and "--pretend-locked-after", in seconds (the second 0 when not given).
    std::optional<double> pretendLockedFor;
    double pretendLockedAfter = 0;
    bool pretendLockedThroughRetries = false;

    static StagedAppSwitches read(const StagingSwitches& switches);
};

// The 30 made-up apps of the demonstrations, in display order.
const std::vector<InstalledApp>& madeUpApps();
// The made-up pins by position of the made-up hosts, each list found by name in the made-up app list.
std::vector<std::vector<InstalledApp>> pretendPinLists();
// An app the made-up list lacks.
InstalledApp goneApp();
// Pins the lists on the made-up hosts (as many as both have), each host's earlier pins dropped, and notes
// that each lists its apps unless it is a PC; with `gonePin` the gone app is pinned on the last host too.
void seedPretendPins(AppPins& pins, const std::vector<SavedHost>& hosts, bool gonePin);

class StagedApps : public ConnectionSteps, public std::enable_shared_from_this<StagedApps> {
public:
    static constexpr double answerSeconds = 1.0;
    static constexpr double showAppsSeconds = 3.0;

    struct Setup {
        std::shared_ptr<platform::DispatchQueue> main;
        std::shared_ptr<Connection> connection;
        std::shared_ptr<SavedHosts> savedHosts;
        std::shared_ptr<RemoteApps> apps;
        std::shared_ptr<PinStore> pins;
        std::function<void(std::string_view)> log;
        StagedAppSwitches switches;
        // The made-up hosts; empty unless they stand in for the saved ones.
        std::vector<SavedHost> pretendHosts;
    };
    // Seeds the made-up pins and follows the connection (each fresh connect gets a made-up answer) and the
    // app list's asks.
    static std::shared_ptr<StagedApps> make(Setup setup);

    // One second on, the host named answers that it is unlocked, or the made-up lock period begins. With
    // "--pretend-locked-through-retries" a reconnect attempt during it starts with the host locked; a fresh
    // connect forgets it.
    void pretendAppsAnswer(const std::string& host);
    void seedPretendPins();
    // The session's host says what it offers; a fresh connect's made-up answer; a reconnect's made-up lock.
    void sessionMade(const std::string& host, bool fresh) override;

private:
    explicit StagedApps(Setup setup);
    bool sessionOf(const std::string& host) const;
    // The session's host is a made-up one whose apps are listed (in the staged demonstration, not a PC).
    bool listsMadeUpApps() const;
    void answered(const std::string& host);
    // Each ask of the app list is answered with the made-up list.
    void answerAsks();
    void lock(const std::string& host);
    void watchForSheet();
    void log(std::string_view line) const { setup_.log(line); }

    Setup setup_;
    // Until when (on the main queue's clock) the made-up lock lasts.
    std::optional<double> lockedUntil_;
    Observers::Subscription sheetWatch_;
    Observers::Subscription askWatch_;
    std::uint64_t asksAnswered_ = 0;
    bool sessionShown_ = false;
    bool sheetAsked_ = false;
};

} // namespace quorvane::client
