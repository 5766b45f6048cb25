/*
 * Plays a host with installed apps, pins and a locked screen, so that the app features can be
 * shown without a real one. make() stores the pins first, then joins the connection's steps and
 * starts the observers its switches call for. From there a new session leads through sessionMade()
 * to a delayed answered() and, if asked, to lock() and a later unlock. App lists take another
 * road: a change in the count of asks is answered through the session's own replies. Delayed lock
 * steps carry the host's name and do nothing once the session is with another host.
 */
#include "Client/Diagnostics/StagedApps.hpp"

#include "Client/Core/Connection.hpp"
#include "Client/Core/ModelTime.hpp"
#include "Client/Core/SavedHosts.hpp"
#include "Client/Features/Apps/PinStore.hpp"
#include "Client/Features/Apps/RemoteApps.hpp"
#include "Platform/Text.hpp"
#include "QuorvaneKit/Protocol/AppList.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace quorvane::client {

StagedAppSwitches StagedAppSwitches::read(const StagingSwitches& switches) {
    StagedAppSwitches s;
    s.staged = switches.stage;
    s.showAppsAtOnce = switches.showApps;
    // Each of the three switches brings the made-up list; it counts as quiet only when pretendApps
    // is the one that asked for it.
    s.pretendAppList = switches.showApps || switches.pretendApps || switches.stage;
    s.pretendAppsQuietly = switches.pretendApps && !switches.showApps && !switches.stage;
    // Pins need made-up hosts to belong to, so the switch has no effect without pretendMacs.
    s.pretendPins = switches.pretendPins && switches.pretendMacs;
    s.pretendGonePin = switches.pretendGonePin;
    s.pretendLockedFor = switches.pretendLocked;
    // No value means 0, which locks as soon as the host has answered.
    s.pretendLockedAfter = switches.pretendLockedAfter.value_or(0);
    s.pretendLockedThroughRetries = switches.pretendLockedThroughRetries;
    return s;
}

const std::vector<InstalledApp>& madeUpApps() {
    // Built at the first call and kept for the whole run, so the returned reference stays valid
    // and every caller sees the same apps.
    static const std::vector<InstalledApp> apps = [] {
        static constexpr const char* names[] = {"Activity Monitor",
                                                "App Store",
                                                "Calculator",
                                                "Calendar",
                                                "Café Réseau",
                                                "Code Runner",
                                                "Disk Utility",
                                                "Encode Studio",
                                                "FaceTime",
                                                "Files Helper",
                                                "Keychain Access",
                                                "Mail",
                                                "Maps",
                                                "Messages",
                                                "Music",
                                                "Notes",
                                                "Numbers",
                                                "Pages",
                                                "Photos",
                                                "Preview",
                                                "Reminders",
                                                "Safari",
                                                "Siri",
                                                "Siri",
                                                "System Settings",
                                                "Terminal",
                                                "TextEdit",
                                                "Visual Studio Code",
                                                "Xcode",
                                                "Écrire"};
        std::vector<InstalledApp> list;
        std::map<std::string, int> seen;
        for (std::size_t i = 0; i < std::size(names); ++i) {
            const std::string name = names[i];
            // A name met again is told apart by a suffix in its bundle id and path.
            const std::string working = ++seen[name] == 1 ? name : name + " AI";
            std::vector<char32_t> letters;
            for (const char32_t c : platform::Text::scalars(working))
                if (platform::Text::isLetterOrDigit(c) && !(c >= U'0' && c <= U'9')) letters.push_back(c);
            // Spaces and digits are left out: "Visual Studio Code" gives
            // "com.example.visualstudiocode". The second "Siri" is worked out from "Siri AI" and
            // gives "com.example.siriai", while its shown name stays "Siri".
            const auto bundle =
                "com.example." + platform::Text::lowercased(platform::Text::fromScalars(letters));
            // The place in names, as 24 hex digits, tells the apps apart: "Keychain Access", at
            // place 10, gets 23 zeros and an "a". Numbers are given before sorting, so inserting a
            // name shifts those of the names after it.
            list.push_back(InstalledApp{fmt::format("{:024x}", i), name, bundle,
                                        "/Applications/" + working + ".app", bundle + "@pretend"});
        }
        return AppSearch::sorted(std::move(list));
    }();
    return apps;
}

std::vector<std::vector<InstalledApp>> pretendPinLists() {
    // One list for each host, by position. The last is empty on purpose, for a host without pins.
    static const std::vector<std::vector<std::string>> names = {
        {"Xcode", "Safari", "Terminal", "Visual Studio Code", "Messages", "Mail", "Music", "Notes", "Photos"},
        {"Calculator", "Activity Monitor"},
        {"System Settings"},
        {},
    };
    const auto& apps = madeUpApps();
    std::vector<std::vector<InstalledApp>> lists;
    for (const auto& list : names) {
        auto& found = lists.emplace_back();
        for (const auto& name : list) {
            const auto app =
                std::find_if(apps.begin(), apps.end(), [&](const InstalledApp& a) { return a.name == name; });
            // A name that is not among the made-up apps is left out without a word, so a renamed
            // app silently loses its pin here.
            if (app != apps.end()) found.push_back(*app);
        }
    }
    return lists;
}

InstalledApp goneApp() {
    // Kept out of madeUpApps(), so its pin points at an app the host's list does not have.
    return InstalledApp{"gone", "Gone Away", "com.example.goneaway", "/Applications/Gone Away.app",
                        "com.example.goneaway@pretend"};
}

void seedPretendPins(AppPins& pins, const std::vector<SavedHost>& hosts, bool gonePin) {
    const auto lists = pretendPinLists();
    const auto& shown = madeUpApps();
    // Stops at the shorter of the two: with six hosts and four lists, the fifth and sixth are not
    // touched by this loop.
    for (std::size_t i = 0; i < std::min(hosts.size(), lists.size()); ++i) {
        const auto mac = hosts[i].id();
        // Comes before the pinning, so that pins left from an earlier run do not mix with the
        // made-up ones.
        pins.forget(mac);
        for (const auto& app : lists[i])
            pins.pin(app, mac, shown);
        pins.noteListsApps(!hosts[i].isPC(), mac);
    }
    if (gonePin && !hosts.empty()) {
        const auto gone = goneApp();
        // Goes to the last of all hosts, even one beyond the four lists. The app is passed as its
        // own list of shown apps, since the made-up list lacks it.
        pins.pin(gone, hosts.back().id(), {gone});
    }
}

StagedApps::StagedApps(Setup setup) : setup_(std::move(setup)) {}

std::shared_ptr<StagedApps> StagedApps::make(Setup setup) {
    // The object needs a shared owner before the calls below, which take weak pointers to it or
    // add it to the connection's steps.
    auto staged = std::shared_ptr<StagedApps>(new StagedApps(std::move(setup)));
    staged->seedPretendPins();
    const auto& s = staged->setup_.switches;
    if (s.pretendAppList) {
        staged->setup_.connection->steps().add(staged);
        staged->answerAsks();
    }
    if (s.showAppsAtOnce) staged->watchForSheet();
    return staged;
}

void StagedApps::seedPretendPins() {
    if (!setup_.switches.pretendPins) return;
    const auto& hosts = setup_.pretendHosts;
    const bool gone = setup_.switches.pretendGonePin;
    // The member function of the same name hides the free one, hence the namespace in front. All
    // hosts are seeded within a single update.
    setup_.pins->update([&](AppPins& pins) { client::seedPretendPins(pins, hosts, gone); });
}

bool StagedApps::listsMadeUpApps() const {
    // False without a session, which answerAsks() relies on before it reaches through the session
    // pointer.
    const auto& connection = *setup_.connection;
    // In the staged demonstration a PC's list is not made up.
    return connection.session() && !(setup_.switches.staged && HostKind::isPC(connection.hostKindNow()));
}

void StagedApps::sessionMade(const std::string& host, bool fresh) {
    auto& connection = *setup_.connection;
    // The host's word on what it offers comes with the session; the staged demonstration's host is never
    // dialled and has a Dock.
    if (listsMadeUpApps())
        connection.hostSays().offersReported(
            setup_.switches.staged ? Capabilities::appList | Capabilities::dock : Capabilities::appList);
    // A retry keeps the lock of the session before it. Locked at second 100 for 30 seconds, a
    // retry at 110 is reported locked again and one at 135 is not; the unlock set by lock() still
    // stands.
    if (!fresh) {
        if (setup_.switches.pretendLockedThroughRetries && lockedUntil_ &&
            *lockedUntil_ > secondsNow(*setup_.main))
            connection.lockReported(true);
        return;
    }
    // A fresh session starts unlocked, so a lock time left from an earlier one must not reach its
    // retries.
    lockedUntil_.reset();
    if (listsMadeUpApps()) pretendAppsAnswer(host);
}

bool StagedApps::sessionOf(const std::string& host) const {
    const auto& session = setup_.connection->session();
    // The name is the whole test: a new session with the same host counts as the same one.
    return session && session->hostName() == host;
}

void StagedApps::pretendAppsAnswer(const std::string& host) {
    after<StagedApps>(*setup_.main, answerSeconds, shared_from_this(),
                      [host](StagedApps& self) { self.answered(host); });
}

void StagedApps::answered(const std::string& host) {
    if (!sessionOf(host)) return;
    // A host that is not saved has no id to note this under; the lock steps below go on all the
    // same.
    if (const SavedHost* saved = setup_.savedHosts->savedHost(host)) {
        const auto mac = saved->id();
        setup_.pins->update([&](AppPins& pins) { pins.noteListsApps(true, mac); });
    }
    const auto& s = setup_.switches;
    if (!s.pretendLockedFor) {
        setup_.connection->lockReported(false);
        return;
    }
    // This wait comes on top of answerSeconds. Until it ends, the lock is reported neither on nor
    // off.
    if (s.pretendLockedAfter > 0) {
        after<StagedApps>(*setup_.main, s.pretendLockedAfter, shared_from_this(),
                          [host](StagedApps& self) { self.lock(host); });
        return;
    }
    lock(host);
}

void StagedApps::lock(const std::string& host) {
    if (!sessionOf(host)) return;
    // Must be set: answered() returns before it gets here when no lock was asked for.
    const double period = *setup_.switches.pretendLockedFor;
    log("apps: the made-up host is locked for " + seconds(period) + " s (test flag)");
    auto& connection = *setup_.connection;
    lockedUntil_ = secondsNow(*setup_.main) + period;
    connection.lockReported(true);
    // A negative period is taken as zero, so the unlock still follows, at once. lockedUntil_ may
    // stay as it is, because a time gone by no longer counts in sessionMade().
    after<StagedApps>(*setup_.main, std::max(period, 0.0), shared_from_this(), [host](StagedApps& self) {
        if (self.sessionOf(host)) self.setup_.connection->lockReported(false);
    });
}

void StagedApps::answerAsks() {
    std::weak_ptr<StagedApps> weak = weak_from_this();
    // Starts from the present count, so asks made before this point get no answer.
    asksAnswered_ = setup_.apps->listsAsked();
    askWatch_ = setup_.apps->observe([weak] {
        const auto self = weak.lock();
        if (!self) return;
        const auto asked = self->setup_.apps->listsAsked();
        if (asked == self->asksAnswered_) return;
        // Noted before the reply goes out, so that a notice set off by the reply finds nothing
        // new. An ask made while no list is pretended is noted as well and stays unanswered; a
        // jump from 3 to 5 gets one reply.
        self->asksAnswered_ = asked;
        if (!self->listsMadeUpApps()) return;
        // Through the session's own replies, as its host's answer would come.
        if (const auto replies = self->setup_.connection->session()->replies())
            replies->received(AppListReply{madeUpApps(), {}, {}});
    });
}

void StagedApps::watchForSheet() {
    std::weak_ptr<StagedApps> weak = weak_from_this();
    sheetWatch_ = setup_.connection->observe([weak] {
        const auto self = weak.lock();
        if (!self) return;
        const auto& connection = *self->setup_.connection;
        const bool shown = connection.session() && connection.sessionRevealed();
        // Acts on the change alone: other notices of the connection while the session stays shown
        // do not start another wait.
        if (shown == self->sessionShown_) return;
        self->sessionShown_ = shown;
        if (!shown) return;
        after<StagedApps>(*self->setup_.main, showAppsSeconds, self, [](StagedApps& me) {
            // An earlier wait may have opened the list already. If the list could not be shown,
            // the watch stays and the next showing tries again.
            if (!me.sheetWatch_) return;
            auto& apps = *me.setup_.apps;
            if (!apps.shown()) apps.showAppList();
            // Opened once: the watch is over.
            if (apps.shown()) me.sheetWatch_ = nullptr;
        });
    });
}

} // namespace quorvane::client
