// Made-up app-list answers, pins on the made-up hosts and made-up lock periods, on the model as the program
// makes it from its command line, with the main queue's clock driven by hand.
#include "ClientTests/Model/ModelFixture.hpp"

#include "Client/Diagnostics/StagedApps.hpp"
#include "Client/Diagnostics/StagedHosts.hpp"
#include "Client/Features/Apps/PendingApps.hpp"
#include "Client/Features/Apps/PinStore.hpp"
#include "Client/Features/Apps/RemoteApps.hpp"
#include "Client/Features/Apps/RemoteDock.hpp"

#include <optional>

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;

namespace {

struct StagedAppsModel : ModelFixture {
    // Sessions never dial: what the host would say is made up, or reported by the test.
    void SetUp() override {
        ModelFixture::SetUp();
        runSessions = false;
    }

    static InstalledApp madeUp(const std::string& name) {
        for (const auto& app : madeUpApps())
            if (app.name == name) return app;
        ADD_FAILURE() << name << " is not in the made-up list";
        return {};
    }
    static std::string openLink(const std::string& host, const InstalledApp& app) {
        std::string escaped;
        for (const char c : host)
            escaped += c == ' ' ? std::string("%20") : std::string(1, c);
        return "quorvane://open?host=" + escaped + "&app=" + Entry::pinID(app.bundleID, app.path);
    }
    // A model whose host "Studio" has Notes pinned (as from an earlier session's list).
    std::shared_ptr<ClientModel> studioWithNotes(const std::vector<std::string>& arguments) {
        auto model = start(arguments);
        const auto studio = host("Studio", 1);
        model->savedHosts()->setPaired({studio});
        model->pins()->update([&](AppPins& pins) { pins.pin(madeUp("Notes"), studio.id(), madeUpApps()); });
        return model;
    }
    std::vector<std::string> pinNames(const ClientModel& model, const SavedHost& host) const {
        std::vector<std::string> names;
        for (const auto& pin : model.pins()->all().pins(host.id()))
            names.push_back(pin.name);
        return names;
    }
    // Compared by id: the whole list prints unreadably.
    static std::vector<std::string> ids(const std::optional<std::vector<InstalledApp>>& apps) {
        std::vector<std::string> out;
        for (const auto& app : apps.value_or(std::vector<InstalledApp>{}))
            out.push_back(app.id);
        return out;
    }
    bool opened(const std::string& name) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.starts_with("apps: open " + name + " ("); });
    }
};

} // namespace

// The made-up list: thirty apps in display order; a name met twice differs in all but its name.
TEST(StagedAppList, ThirtyMadeUpAppsInDisplayOrder) {
    const auto& apps = madeUpApps();
    ASSERT_EQ(apps.size(), 30u);
    EXPECT_EQ(AppSearch::sorted(apps), apps);
    std::vector<InstalledApp> siri;
    for (const auto& app : apps) {
        EXPECT_EQ(app.iconKey, app.bundleID + "@pretend");
        if (app.name == "Siri") siri.push_back(app);
    }
    ASSERT_EQ(siri.size(), 2u);
    std::sort(siri.begin(), siri.end(), [](auto& a, auto& b) { return a.id < b.id; });
    EXPECT_EQ(siri[0].id, "000000000000000000000016");
    EXPECT_EQ(siri[0].bundleID, "com.example.siri");
    EXPECT_EQ(siri[0].path, "/Applications/Siri.app");
    EXPECT_EQ(siri[1].id, "000000000000000000000017");
    EXPECT_EQ(siri[1].bundleID, "com.example.siriai");
    EXPECT_EQ(siri[1].path, "/Applications/Siri AI.app");

    const auto byName = [&](const std::string& name) {
        return *std::find_if(apps.begin(), apps.end(), [&](auto& a) { return a.name == name; });
    };
    // Letters only, accented ones kept and lowered; the index in 24 hexadecimal digits.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"Écrire", "00000000000000000000001d", "com.example.écrire"},
        {"Café Réseau", "000000000000000000000004", "com.example.caféréseau"},
        {"Visual Studio Code", "00000000000000000000001b", "com.example.visualstudiocode"},
        {"Activity Monitor", "000000000000000000000000", "com.example.activitymonitor"},
    };
    for (const auto& [name, id, bundle] : cases) {
        const auto app = byName(name);
        EXPECT_EQ(app.id, id) << name;
        EXPECT_EQ(app.bundleID, bundle) << name;
        EXPECT_EQ(app.path, "/Applications/" + name + ".app") << name;
    }
}

// An "open" link for a pinned app connects; one second later the made-up list answers and the app opens
// from it, at once or after the made-up lock period (which may begin later).
TEST_F(StagedAppsModel, AnOpenLinkOpensThePinFromTheMadeUpAnswerAfterAnyMadeUpLock) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<double> lockAt;
        std::string lockLine;
        double openAt;
    };
    const Case cases[] = {
        {{"--pretend-apps"}, std::nullopt, "", 1.0},
        {{"--pretend-apps", "--pretend-locked", "5"},
         1.0,
         "apps: the made-up host is locked for 5.0 s (test flag)",
         6.0},
        {{"--pretend-apps", "--pretend-locked", "5", "--pretend-locked-after", "3"},
         4.0,
         "apps: the made-up host is locked for 5.0 s (test flag)",
         9.0},
        {{"--stage", "--pretend-locked", "2.5"},
         1.0,
         "apps: the made-up host is locked for 2.5 s (test flag)",
         3.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        lines.clear();
        auto model = studioWithNotes(c.arguments);
        // Times from this case's start, to the nanosecond.
        const auto start = main->now();
        const auto at = [&](double t) {
            main->advance(start +
                          std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(t)) -
                          main->now());
            run();
        };
        model->entry().open(openLink("Studio", madeUp("Notes")));
        ASSERT_TRUE(model->pendingApps()->step());
        at(0.99);
        EXPECT_FALSE(model->connection()->hostSays().lockHeard());
        if (c.lockAt) {
            at(*c.lockAt - 0.01);
            EXPECT_FALSE(logged(c.lockLine));
            EXPECT_FALSE(model->connection()->hostSays().locked());
            at(*c.lockAt);
            EXPECT_TRUE(logged(c.lockLine));
            EXPECT_TRUE(model->connection()->hostSays().locked());
            EXPECT_EQ(model->notices()->notice(), "Opens Notes once Studio is unlocked");
            EXPECT_TRUE(logged("apps: Studio is locked; waiting for it to be unlocked"));
        }
        at(c.openAt - 0.01);
        EXPECT_FALSE(opened("Notes"));
        at(c.openAt);
        EXPECT_TRUE(logged("apps: asking Studio for its list, to open Notes"));
        EXPECT_TRUE(opened("Notes"));
        EXPECT_EQ(model->notices()->notice(), "Opening Notes");
        EXPECT_FALSE(model->pendingApps()->step());
        EXPECT_FALSE(model->connection()->hostSays().locked());
        // The session never connected: the answer stood in for the host's.
        EXPECT_FALSE(model->connection()->connected());
        EXPECT_EQ(ids(model->remoteApps()->apps()), ids(madeUpApps()));
        EXPECT_EQ(model->pins()->all().macs.at(host("Studio", 1).id()).listsApps, true);
        model->connection()->disconnect();
        run();
    }
}

// Without a made-up switch nothing answers for the host: the step waits for the session.
TEST_F(StagedAppsModel, WithoutTheSwitchesNothingIsMadeUp) {
    auto model = studioWithNotes({});
    model->entry().open(openLink("Studio", madeUp("Notes")));
    advance(10);
    EXPECT_TRUE(model->pendingApps()->step());
    EXPECT_FALSE(model->connection()->hostSays().lockHeard());
    EXPECT_FALSE(opened("Notes"));
    EXPECT_FALSE(model->remoteApps()->apps());
    EXPECT_FALSE(model->remoteApps()->hostHasAppList());
}

// The answer belongs to its connect request: a session of another host by then gets nothing.
TEST_F(StagedAppsModel, TheAnswerIsForTheHostItWasMadeFor) {
    auto model = start({"--pretend-apps", "--pretend-locked", "5"});
    model->savedHosts()->setPaired({host("Studio", 1), host("Loft", 2)});
    model->connection()->connect("Studio");
    advance(0.5);
    model->connection()->connect("Loft");
    advance(0.6);
    EXPECT_FALSE(logged("apps: the made-up host is locked for 5.0 s (test flag)"));
    EXPECT_FALSE(model->connection()->hostSays().lockHeard());
    advance(0.5);
    EXPECT_TRUE(logged("apps: the made-up host is locked for 5.0 s (test flag)"));
    EXPECT_TRUE(model->connection()->hostSays().locked());
}

// Made-up pins: the four lists on the made-up hosts by position, the gone app on the last, a PC noted as not
// listing its apps; seeding again changes and writes nothing.
TEST_F(StagedAppsModel, MadeUpPinsGoOnTheMadeUpHosts) {
    auto model = start({"--pretend-macs", "--pretend-pins", "--pretend-gone-pin", "--pretend-pc"});
    const auto hosts = model->standIns().hosts.value_or(std::vector<SavedHost>{});
    ASSERT_EQ(hosts.size(), 4u);
    EXPECT_EQ(pinNames(*model, hosts[0]),
              (std::vector<std::string>{"Xcode", "Safari", "Terminal", "Visual Studio Code", "Messages",
                                        "Mail", "Music", "Notes", "Photos"}));
    EXPECT_EQ(pinNames(*model, hosts[1]), (std::vector<std::string>{"Calculator", "Activity Monitor"}));
    EXPECT_EQ(pinNames(*model, hosts[2]), (std::vector<std::string>{"System Settings"}));
    EXPECT_EQ(pinNames(*model, hosts[3]), (std::vector<std::string>{"Gone Away"}));
    const auto gone = model->pins()->all().pins(hosts[3].id()).front();
    EXPECT_EQ(gone, (PinnedApp{"Gone Away", "com.example.goneaway", "/Applications/Gone Away.app",
                               "com.example.goneaway@pretend"}));
    const auto& macs = model->pins()->all().macs;
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(macs.at(hosts[i].id()).listsApps, true) << hosts[i].name;
    EXPECT_EQ(macs.at(hosts[3].id()).listsApps, false) << "Gaming PC";
    ASSERT_TRUE(store->value(PinStore::key));

    run();
    int told = 0;
    auto watch = model->pins()->observe([&] { ++told; });
    const auto written = std::filesystem::last_write_time(folder / "scratch.json");
    const auto before = model->pins()->all();
    model->pins()->update([&](AppPins& pins) { seedPretendPins(pins, hosts, true); });
    run();
    EXPECT_EQ(model->pins()->all(), before);
    EXPECT_EQ(told, 0);
    EXPECT_EQ(std::filesystem::last_write_time(folder / "scratch.json"), written);
}

TEST_F(StagedAppsModel, PinsAreSeededOnlyOnTheMadeUpHostsThereAre) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::size_t> counts;
    };
    const Case cases[] = {
        // Without the made-up hosts there is nothing to pin on.
        {{"--pretend-pins", "--pretend-gone-pin"}, {}},
        {{"--pretend-macs", "--pretend-gone-pin"}, {}},
        {{"--pretend-macs", "--pretend-pins", "--pretend-mac-count", "2"}, {9, 2}},
        {{"--pretend-macs", "--pretend-pins", "--pretend-gone-pin", "--pretend-mac-count", "1"}, {10}},
        {{"--pretend-macs", "--pretend-pins", "--pretend-mac-count", "6"}, {9, 2, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        auto model = start(c.arguments);
        std::vector<std::size_t> counts;
        for (const auto& h : model->standIns().hosts.value_or(std::vector<SavedHost>{}))
            if (model->pins()->all().macs.count(h.id()))
                counts.push_back(model->pins()->all().pins(h.id()).size());
        EXPECT_EQ(counts, c.counts);
        store->remove(PinStore::key);
    }
}

// Opening the gone app on the last made-up host: the made-up list lacks it, so the user is told, and the pin
// stays.
TEST_F(StagedAppsModel, TheGoneAppIsNotOnTheLastMadeUpHost) {
    auto model = start({"--pretend-macs", "--pretend-pins", "--pretend-gone-pin", "--pretend-apps"});
    const auto last = model->standIns().hosts.value_or(std::vector<SavedHost>{}).back();
    model->entry().open(openLink(last.name, goneApp()));
    ASSERT_TRUE(model->pendingApps()->step());
    advance(1.0);
    EXPECT_EQ(model->notices()->notice(), "Gone Away is not on iMac any more");
    EXPECT_TRUE(logged("apps: Gone Away (com.example.goneaway) is not in iMac's list any more"));
    EXPECT_FALSE(model->pendingApps()->step());
    EXPECT_EQ(pinNames(*model, last), std::vector<std::string>{"Gone Away"});
}

// A reconnect attempt during the made-up lock starts with the host locked only under its switch; after the
// lock is over, attempts start unlocked again.
TEST_F(StagedAppsModel, ThroughRetriesTheMadeUpLockHoldsUntilItsEnd) {
    for (const bool through : {true, false}) {
        SCOPED_TRACE(through);
        std::vector<std::string> arguments{"--pretend-apps", "--pretend-locked", "5"};
        if (through) arguments.push_back("--pretend-locked-through-retries");
        auto model = start(arguments);
        model->savedHosts()->setPaired({host("Studio", 1)});
        model->connection()->connect("Studio");
        advance(0.35);
        report(*model, ClientSession::Phase::connected());
        advance(0.65);
        ASSERT_TRUE(model->connection()->hostSays().locked());
        report(*model, ClientSession::Phase::ended("gone"));
        const auto sessions = made.size();
        advance(0.3);
        ASSERT_EQ(made.size(), sessions + 1) << "a reconnect attempt";
        EXPECT_EQ(model->connection()->hostSays().locked(), through);
        EXPECT_EQ(model->connection()->hostSays().lockHeard(), through);
        // The made-up lock ends on the new session too.
        report(*model, ClientSession::Phase::connected());
        advance(5);
        EXPECT_FALSE(model->connection()->hostSays().locked());
        const auto before = made.size();
        report(*model, ClientSession::Phase::ended("gone"));
        advance(2.0);
        ASSERT_EQ(made.size(), before + 1) << "another reconnect attempt";
        EXPECT_FALSE(model->connection()->hostSays().lockHeard());
        EXPECT_FALSE(model->connection()->hostSays().locked());
        model->connection()->disconnect();
        run();
    }
}

// Whether the all-apps sheet is offered: the made-up host says it lists its apps as the session is made,
// before any hello (in the staged demonstration only a host that is not a PC, which says it has a Dock too);
// so does "--pretend-full-host", whose host answers no ask. This device must still be let to control the
// host. An ask is answered with the made-up list through the session's replies.
TEST_F(StagedAppsModel, MadeUpListsAreOfferedWithoutTheHostsHello) {
    // Arguments, host kind, app list offered, Dock offered, the ask answered with the made-up list.
    const std::tuple<std::vector<std::string>, KindText, bool, bool, bool> cases[] = {
        {{}, std::nullopt, false, false, false},
        {{"--pretend-apps"}, std::nullopt, true, false, true},
        {{"--pretend-apps"}, "pc", true, false, true},
        {{"--stage"}, std::nullopt, true, true, true},
        {{"--stage"}, "pc", false, false, false},
        {{"--stage", "--pretend-full-host"}, "pc", true, false, false},
        {{"--pretend-full-host"}, std::nullopt, true, false, false},
        {{"--show-apps", "--pretend-watch-only"}, std::nullopt, false, false, false},
        {{"--stage", "--pretend-watch-only"}, std::nullopt, false, false, false},
    };
    for (const auto& [arguments, kind, offered, dock, answered] : cases) {
        SCOPED_TRACE(arguments.empty() ? "none" : arguments.front() + " " + kind.value_or("mac"));
        auto model = start(arguments);
        model->savedHosts()->setPaired({SavedHost("Studio", Bytes(32, 1), {}, 47800, std::nullopt, kind)});
        model->connection()->connect("Studio");
        advance(0.35);
        EXPECT_FALSE(model->connection()->connected());
        EXPECT_EQ(model->remoteApps()->hostHasAppList(), offered);
        EXPECT_EQ(model->dock()->offered(), dock);
        model->remoteApps()->showAppList();
        EXPECT_EQ(model->remoteApps()->shown(), offered);
        run();
        EXPECT_EQ(ids(model->remoteApps()->apps()),
                  answered ? ids(madeUpApps()) : std::vector<std::string>{});
        model->connection()->disconnect();
        run();
    }
}

// "--show-apps": the sheet opens by itself 3 s after a session shows, once.
TEST_F(StagedAppsModel, ShowAppsOpensTheSheetOnceThreeSecondsAfterASessionShows) {
    auto model = start({"--show-apps"});
    model->savedHosts()->setPaired({host("Studio", 1)});
    advance(5);
    EXPECT_FALSE(model->remoteApps()->shown()) << "no session";
    model->connection()->connect("Studio");
    advance(2.99);
    EXPECT_FALSE(model->remoteApps()->shown());
    advance(0.01);
    EXPECT_TRUE(model->remoteApps()->shown());
    EXPECT_EQ(model->remoteApps()->host(), "Studio");
    EXPECT_EQ(ids(model->remoteApps()->apps()), ids(madeUpApps()));

    model->remoteApps()->hideAppList();
    // The session ends before it ever connected: nothing tries again.
    report(*model, ClientSession::Phase::ended("gone"));
    run();
    ASSERT_EQ(model->connection()->session(), nullptr);
    model->connection()->connect("Studio");
    advance(4);
    EXPECT_FALSE(model->remoteApps()->shown()) << "the sheet opens by itself only once";
    // A new session's list is its host's answer: opened by hand, the made-up one again.
    EXPECT_FALSE(model->remoteApps()->apps());
    model->remoteApps()->showAppList();
    run();
    EXPECT_EQ(ids(model->remoteApps()->apps()), ids(madeUpApps()));
}

// "--stage": each attempt's session is made as usual but never dials, so it stays until the user ends it; a
// plain run's session dials and, with no address known, ends at once.
TEST_F(StagedAppsModel, AStagedSessionNeverDialsAndEndsWhenTheUserEndsIt) {
    runSessions = true;
    const std::string line = "staged: the made-up host is not dialled; the session stays as it is";
    for (const bool staged : {true, false}) {
        SCOPED_TRACE(staged ? "--stage" : "plain");
        lines.clear();
        auto model = start(staged ? std::vector<std::string>{"--stage"} : std::vector<std::string>{});
        model->savedHosts()->setPaired({host("Studio", 1)});
        model->connection()->connect("Studio");
        advance(30);
        EXPECT_EQ(logged(line), staged);
        EXPECT_EQ(model->connection()->session() != nullptr, staged);
        EXPECT_FALSE(model->connection()->connected());
        if (!staged) continue;
        model->connection()->disconnect();
        run();
        advance(ClientSession::byeGrace);
        EXPECT_EQ(model->connection()->session(), nullptr);
        EXPECT_FALSE(model->connection()->reconnecting());
    }
}
