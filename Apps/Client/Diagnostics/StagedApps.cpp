#include "Client/Diagnostics/StagedApps.hpp"

#include "Client/Model/Connection.hpp"
#include "Client/Model/ModelTime.hpp"
#include "Client/Model/PendingApps.hpp"
#include "Client/Model/PinStore.hpp"
#include "Client/Model/RemoteApps.hpp"
#include "Client/Model/SavedHosts.hpp"

#include <algorithm>

namespace quorvane::client {

StagedAppSwitches StagedAppSwitches::read(const StagingSwitches& switches) {
    StagedAppSwitches s;
    s.staged = switches.stage;
    s.showAppsAtOnce = switches.showApps;
    s.pretendAppList = switches.showApps || switches.pretendApps || switches.stage;
    s.pretendAppsQuietly = switches.pretendApps && !switches.showApps && !switches.stage;
    s.pretendPins = switches.pretendPins && switches.pretendMacs;
    s.pretendGonePin = switches.pretendGonePin;
    s.pretendLockedFor = switches.pretendLocked;
    s.pretendLockedAfter = switches.pretendLockedAfter.value_or(0);
    s.pretendLockedThroughRetries = switches.pretendLockedThroughRetries;
    return s;
}

std::vector<std::vector<InstalledApp>> pretendPinLists() {
    static const std::vector<std::vector<std::string>> names = {
        {"Xcode", "Safari", "Terminal", "Visual Studio Code", "Messages", "Mail", "Music", "Notes", "Photos"},
        {"Calculator", "Activity Monitor"},
        {"System Settings"},
        {},
    };
    const auto& apps = RemoteApps::madeUpApps();
    std::vector<std::vector<InstalledApp>> lists;
    for (const auto& list : names) {
        auto& found = lists.emplace_back();
        for (const auto& name : list) {
            const auto app =
                std::find_if(apps.begin(), apps.end(), [&](const InstalledApp& a) { return a.name == name; });
            if (app != apps.end()) found.push_back(*app);
        }
    }
    return lists;
}

InstalledApp goneApp() {
    return InstalledApp{"gone", "Gone Away", "com.example.goneaway", "/Applications/Gone Away.app",
                        "com.example.goneaway@pretend"};
}

void seedPretendPins(AppPins& pins, const std::vector<SavedHost>& hosts, bool gonePin) {
    const auto lists = pretendPinLists();
    const auto& shown = RemoteApps::madeUpApps();
    for (std::size_t i = 0; i < std::min(hosts.size(), lists.size()); ++i) {
        const auto mac = hosts[i].id();
        pins.forget(mac);
        for (const auto& app : lists[i])
            pins.pin(app, mac, shown);
        pins.noteListsApps(!hosts[i].isPC(), mac);
    }
    if (gonePin && !hosts.empty()) {
        const auto gone = goneApp();
        pins.pin(gone, hosts.back().id(), {gone});
    }
}

StagedApps::StagedApps(Setup setup) : setup_(std::move(setup)) {}

std::shared_ptr<StagedApps> StagedApps::make(Setup setup) {
    auto staged = std::shared_ptr<StagedApps>(new StagedApps(std::move(setup)));
    staged->seedPretendPins();
    const auto& s = staged->setup_.switches;
    if (s.pretendAppList) staged->setup_.connection->steps().add(staged);
    if (s.showAppsAtOnce) staged->watchForSheet();
    return staged;
}

void StagedApps::seedPretendPins() {
    if (!setup_.switches.pretendPins) return;
    const auto& hosts = setup_.pretendHosts;
    const bool gone = setup_.switches.pretendGonePin;
    setup_.pins->update([&](AppPins& pins) { client::seedPretendPins(pins, hosts, gone); });
}

void StagedApps::sessionMade(const std::string& host, bool fresh) {
    auto& connection = *setup_.connection;
    if (!fresh) {
        if (setup_.switches.pretendLockedThroughRetries && lockedUntil_ &&
            *lockedUntil_ > secondsNow(*setup_.main))
            connection.lockReported(true);
        return;
    }
    lockedUntil_.reset();
    // In the staged demonstration a PC's list is not made up.
    if (setup_.switches.staged && HostKind::isPC(connection.hostKindNow())) return;
    pretendAppsAnswer(host);
}

bool StagedApps::sessionOf(const std::string& host) const {
    const auto& session = setup_.connection->session();
    return session && session->hostName() == host;
}

void StagedApps::pretendAppsAnswer(const std::string& host) {
    after<StagedApps>(*setup_.main, answerSeconds, shared_from_this(),
                      [host](StagedApps& self) { self.answered(host); });
}

void StagedApps::answered(const std::string& host) {
    if (!sessionOf(host)) return;
    setup_.pending->madeUpAnswerCame();
    if (const SavedHost* saved = setup_.savedHosts->savedHost(host)) {
        const auto mac = saved->id();
        setup_.pins->update([&](AppPins& pins) { pins.noteListsApps(true, mac); });
    }
    const auto& s = setup_.switches;
    if (!s.pretendLockedFor) {
        setup_.pending->run();
        return;
    }
    if (s.pretendLockedAfter > 0) {
        after<StagedApps>(*setup_.main, s.pretendLockedAfter, shared_from_this(),
                          [host](StagedApps& self) { self.lock(host); });
        return;
    }
    lock(host);
}

void StagedApps::lock(const std::string& host) {
    if (!sessionOf(host)) return;
    const double period = *setup_.switches.pretendLockedFor;
    log("apps: the made-up host is locked for " + seconds(period) + " s (test flag)");
    auto& connection = *setup_.connection;
    lockedUntil_ = secondsNow(*setup_.main) + period;
    connection.lockReported(true);
    // The report tells the pending open at once; its observers hear of it on the next turn as well.
    setup_.pending->run();
    after<StagedApps>(*setup_.main, std::max(period, 0.0), shared_from_this(), [host](StagedApps& self) {
        if (!self.sessionOf(host)) return;
        self.setup_.connection->lockReported(false);
        self.setup_.pending->run();
    });
}

void StagedApps::watchForSheet() {
    std::weak_ptr<StagedApps> weak = weak_from_this();
    sheetWatch_ = setup_.connection->observe([weak] {
        const auto self = weak.lock();
        if (!self) return;
        const auto& connection = *self->setup_.connection;
        const bool shown = connection.session() && connection.sessionRevealed();
        if (shown == self->sessionShown_) return;
        self->sessionShown_ = shown;
        if (!shown) return;
        after<StagedApps>(*self->setup_.main, showAppsSeconds, self, [](StagedApps& me) {
            if (!me.sheetWatch_) return;
            auto& apps = *me.setup_.apps;
            if (!apps.shown()) apps.showAppList();
            // Opened once: the watch is over.
            if (apps.shown()) me.sheetWatch_ = nullptr;
        });
    });
}

} // namespace quorvane::client
