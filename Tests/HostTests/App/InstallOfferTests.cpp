/*
 * Checks when a program run from its build folder offers to install itself for the user, when it
 * points to a newer installed copy instead, and when it stays silent. A rig stands in for the
 * system: its services note what they are asked in the rig's fields and answer with what the test
 * has put there, so nothing is really copied, started or quit. A test sets the facts, calls
 * make(), reads shown(), and answers by index. Work then goes on when the test calls finishInstall
 * or advances the manual queue. Offers made from one rig share its store, so a refusal carries
 * over to the next.
 */
#include "Shared/Install/InstallOffer.hpp"

#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace quorvane::shared {
namespace {

using Stage = InstallOffer::Stage;

// The offer over recorded services: an install that waits for the test to finish it, copies that run until
// the test says they stopped.
struct OfferRig {
    // Declared before the store, whose initializer builds its path from this folder; members are
    // initialized in order of declaration.
    quorvane::testing::TempFolder folder;
    std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::make("main");
    std::shared_ptr<platform::Defaults> store =
        std::make_shared<platform::Defaults>(folder / "defaults.json");
    InstallOffer::Facts facts;
    std::optional<InstallOffer::Installed> installed;
    std::vector<int> running;
    std::vector<std::string> log;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> installs;
    // Empty until an install is asked for, so a test has to accept the offer before calling it.
    // Passing nullopt reports success, a string the reason for the failure.
    std::function<void(std::optional<std::string>)> finishInstall;
    std::vector<std::filesystem::path> retargeted, told, started;
    std::vector<int> askedToQuit;
    bool startWorks = true;
    // What retarget answers: whether a start-at-login entry is on. The closing message depends on
    // it.
    bool atLogin = false;
    int quits = 0;

    // The starting point is a case in which the offer is made: a released build, run from inside
    // its build folder and outside ~/.local, with no other copy installed. Tests change single
    // facts from here, before make() hands them over.
    OfferRig() {
        facts.appName = "Quorvane Host";
        facts.home = "/home/ann";
        facts.program = "/home/ann/src/quorvane/build/Apps/Host/quorvane-host";
        facts.version = "0.1.0";
        facts.build = "1000";
        facts.releasedBuild = true;
        facts.buildFolder = "/home/ann/src/quorvane/build";
    }
    // The services capture the rig, so it must outlive the offer; the tests declare it first. A
    // second call on the same rig acts like the program's next start, with the same stored
    // answers.
    std::shared_ptr<InstallOffer> make() {
        InstallOffer::Services s;
        s.main = main;
        s.store = store;
        s.installed = [this] { return installed; };
        s.running = [this](const std::filesystem::path&) { return running; };
        s.askToQuit = [this](const std::vector<int>& pids) { askedToQuit = pids; };
        // Keeps the callback instead of calling it, which holds the offer in its installing stage
        // until the test ends the install.
        s.install = [this](const std::filesystem::path& build, const std::filesystem::path& prefix,
                           std::function<void(std::optional<std::string>)> done) {
            installs.emplace_back(build, prefix);
            finishInstall = std::move(done);
        };
        s.retarget = [this](const std::filesystem::path& prefix) {
            retargeted.push_back(prefix);
            return atLogin;
        };
        s.startInstead = [this](const std::filesystem::path& program) {
            started.push_back(program);
            return startWorks;
        };
        s.quit = [this] { ++quits; };
        s.log = [this](const std::string& line) { log.push_back(line); };
        auto offer = InstallOffer::make(facts, std::move(s));
        // Set before start(), so that the handler is in place for whatever the offer does from
        // then on.
        offer->onInstalled = [this](const std::filesystem::path& prefix) { told.push_back(prefix); };
        offer->start();
        return offer;
    }
};

TEST(InstallOffer, AcceptedItInstallsIntoLocalPointsTheEntriesThereAndSaysWhere) {
    OfferRig rig;
    const auto offer = rig.make();
    ASSERT_EQ(offer->shown().stage, Stage::offered);
    EXPECT_EQ(offer->shown().title, "Install Quorvane Host for this user?");
    EXPECT_NE(offer->shown().text.find("running from ~/src/quorvane/build/Apps/Host. Installed in ~/.local"),
              std::string::npos)
        << offer->shown().text;
    EXPECT_EQ(offer->shown().answers, (std::vector<std::string>{"Install", "Not Now"}));
    // The logged decision lists what it was based on and ends with the outcome, here "copy".
    EXPECT_EQ(rig.log.back(),
              "install: place elsewhere, destination /home/ann/.local, our build 1000, existing "
              "none, running false -> copy");
    // The number is an index into the answers: 0 is "Install", 1 is "Not Now".
    offer->answer(0);
    EXPECT_EQ(offer->shown().stage, Stage::installing);
    ASSERT_EQ(rig.installs.size(), 1u);
    // The install is given the build folder as its source, not the folder of the running program,
    // which lies deeper, in Apps/Host.
    EXPECT_EQ(rig.installs[0].first, "/home/ann/src/quorvane/build");
    EXPECT_EQ(rig.installs[0].second, "/home/ann/.local");
    // The menu and link entries must not be pointed at ~/.local while the copy is unfinished; they
    // would lead to programs that may not be there.
    EXPECT_TRUE(rig.retargeted.empty());
    rig.finishInstall(std::nullopt);
    EXPECT_EQ(offer->shown().stage, Stage::installed);
    EXPECT_NE(offer->shown().text.find("are in /home/ann/.local/bin."), std::string::npos);
    EXPECT_EQ(rig.retargeted, std::vector<std::filesystem::path>{"/home/ann/.local"});
    EXPECT_EQ(rig.told, std::vector<std::filesystem::path>{"/home/ann/.local"});
    offer->answer(0);
    EXPECT_EQ(offer->shown().stage, Stage::none);
}

// Start at login is promised only by the program that has the switch, and said to use the installed copy
// only when an entry is on.
TEST(InstallOffer, StartAtLoginIsNamedOnlyWhereItIsTrue) {
    struct Case {
        std::string app;
        bool canStartAtLogin;
        bool atLogin;
        bool offerNamesIt;
        std::string done;
    };
    // In the second row the program has the switch but no entry is on: the offer names start at
    // login, while the closing message leaves it out. In the third the program has no switch, and
    // neither text names it.
    const std::vector<Case> cases = {
        {"Quorvane Host", true, true, true,
         ". The applications menu, start at login and quorvane:// links now use them."},
        {"Quorvane Host", true, false, true, ". The applications menu and quorvane:// links now use them."},
        {"Quorvane", false, false, false, ". The applications menu and quorvane:// links now use them."},
    };
    for (const auto& c : cases) {
        OfferRig rig;
        rig.facts.appName = c.app;
        rig.facts.canStartAtLogin = c.canStartAtLogin;
        rig.atLogin = c.atLogin;
        const auto offer = rig.make();
        const auto& offered = offer->shown().text;
        EXPECT_EQ(offered.find("start at login") != std::string::npos, c.offerNamesIt) << offered;
        EXPECT_EQ(offered.find("by itself"), std::string::npos) << offered;
        offer->answer(0);
        rig.finishInstall(std::nullopt);
        const auto& done = offer->shown().text;
        // Tests that the message ends with the expected text. The length comes first because the
        // subtraction is unsigned: for a shorter message it would wrap round and compare() would
        // throw.
        EXPECT_TRUE(done.size() >= c.done.size() &&
                    done.compare(done.size() - c.done.size(), c.done.size(), c.done) == 0)
            << c.app << " " << c.atLogin << ": " << done;
    }
}

// After a failure the entries stay as they were, and the reason given by the install appears both
// in the message, in brackets, and in the log.
TEST(InstallOffer, AFailedInstallKeepsThisCopyAndSaysWhy) {
    OfferRig rig;
    const auto offer = rig.make();
    offer->answer(0);
    rig.finishInstall("file INSTALL cannot copy file");
    EXPECT_EQ(offer->shown().stage, Stage::failed);
    EXPECT_EQ(offer->shown().title, "Quorvane Host could not be installed");
    EXPECT_NE(offer->shown().text.find("(file INSTALL cannot copy file)"), std::string::npos);
    EXPECT_TRUE(rig.retargeted.empty());
    EXPECT_EQ(rig.log.back(), "install: failed: file INSTALL cannot copy file");
}

// The refusal is stored as the version it was given for. With "0.1.0" stored, a second start of
// 0.1.0 is silent, while 0.2.0 differs from it and is offered again.
TEST(InstallOffer, DeclinedItIsNotMadeAgainForThisVersionOnly) {
    OfferRig rig;
    rig.make()->answer(1);
    EXPECT_EQ(rig.store->string(InstallOffer::declinedKey), "0.1.0");
    EXPECT_EQ(rig.log.back(), "install: Not Now (not asked again for version 0.1.0)");
    EXPECT_EQ(rig.make()->shown().stage, Stage::none);
    EXPECT_EQ(rig.log.back(),
              "install: not offered (place elsewhere, released build true, agent false, declined true)");
    rig.facts.version = "0.2.0";
    rig.facts.build = "2000";
    EXPECT_EQ(rig.make()->shown().stage, Stage::offered);
}

// Each case changes the rig's starting facts or installed copies and must end without an offer. A
// null line means that nothing may be logged either, as for a program already running from
// ~/.local.
TEST(InstallOffer, NotOfferedWhereTheRulesSayNo) {
    const struct {
        const char* why;
        std::function<void(OfferRig&)> set;
        const char* line;
    } cases[] = {
        {"installed", [](OfferRig& r) { r.facts.program = "/home/ann/.local/bin/quorvane-host"; }, nullptr},
        {"switches", [](OfferRig& r) { r.facts.hasTestArguments = true; },
         "install: not offered (place elsewhere, released build true, agent false, declined false)"},
        {"at login", [](OfferRig& r) { r.facts.startedAtLogin = true; },
         "install: not offered (place elsewhere, released build true, agent true, declined false)"},
        {"sanitizer build", [](OfferRig& r) { r.facts.releasedBuild = false; },
         "install: not offered (place elsewhere, released build false, agent false, declined false)"},
        {"build folder gone", [](OfferRig& r) { r.facts.buildFolder.reset(); },
         "install: not offered (the build folder of /home/ann/src/quorvane/build/Apps/Host/quorvane-host is "
         "gone)"},
        {"same build installed",
         [](OfferRig& r) {
             // The copy in /usr has the same build, 1000, so another in ~/.local would gain
             // nothing.
             r.installed = InstallOffer::Installed{"/usr", "/usr/bin/quorvane-host", "1000"};
         },
         "install: place elsewhere, destination /home/ann/.local, our build 1000, existing 1000 in /usr, "
         "running "
         "false -> nothing"},
        {"newer running here",
         [](OfferRig& r) {
             // A newer copy, 2000 against 1000, sits in the destination and is running: it is
             // neither replaced nor offered in place of this one.
             r.installed =
                 InstallOffer::Installed{"/home/ann/.local", "/home/ann/.local/bin/quorvane-host", "2000"};
             r.running = {77};
         },
         "install: place elsewhere, destination /home/ann/.local, our build 1000, existing 2000 in "
         "/home/ann/.local, running true -> nothing"},
    };
    for (const auto& c : cases) {
        // A fresh rig for each case, so that no stored answer or log line carries over from the
        // one before.
        OfferRig rig;
        c.set(rig);
        EXPECT_EQ(rig.make()->shown().stage, Stage::none) << c.why;
        if (c.line) {
            ASSERT_FALSE(rig.log.empty()) << c.why;
            EXPECT_EQ(rig.log.back(), c.line) << c.why;
        } else {
            EXPECT_TRUE(rig.log.empty()) << c.why;
        }
    }
}

TEST(InstallOffer, AnOlderCopyElsewhereIsPutBehindAndOneHereReplaced) {
    OfferRig system;
    // Builds are compared as numbers: 999 is older than 1000, though as text it would sort after
    // it.
    system.installed = InstallOffer::Installed{"/usr", "/usr/bin/quorvane-host", "999"};
    system.running = {55};
    const auto behind = system.make();
    EXPECT_NE(behind->shown().text.find("It comes before the older copy in /usr."), std::string::npos);
    OfferRig local;
    // The same older build, now in the destination itself, so the text speaks of replacing it
    // instead of coming before it.
    local.installed =
        InstallOffer::Installed{"/home/ann/.local", "/home/ann/.local/bin/quorvane-host", "999"};
    EXPECT_NE(local.make()->shown().text.find("The older copy there is replaced."), std::string::npos);
}

// The install must wait until the running copies are gone. Both ways out are tried: they quit
// while the offer is waiting, or they stay and it gives up without installing.
TEST(InstallOffer, ARunningOlderCopyHereIsAskedToQuitFirst) {
    for (const bool quitsInTime : {true, false}) {
        OfferRig rig;
        rig.installed =
            InstallOffer::Installed{"/home/ann/.local", "/home/ann/.local/bin/quorvane-host", "999"};
        rig.running = {41, 42};
        const auto offer = rig.make();
        EXPECT_NE(offer->shown().text.find("will be quit and replaced; a session in progress will end."),
                  std::string::npos);
        offer->answer(0);
        EXPECT_EQ(rig.askedToQuit, (std::vector<int>{41, 42}));
        // Time on the manual queue moves by these calls, not by the clock. After 3 seconds the
        // copies still run and nothing may be installed; by 11 seconds in all, the offer has
        // either begun the install or given up.
        rig.main->advance(std::chrono::seconds(3));
        EXPECT_TRUE(rig.installs.empty());
        // The running service reads this list when it is called, so the offer's next look finds no
        // copy left.
        if (quitsInTime) rig.running.clear();
        rig.main->advance(std::chrono::seconds(8));
        if (quitsInTime) {
            EXPECT_EQ(rig.installs.size(), 1u);
        } else {
            EXPECT_TRUE(rig.installs.empty());
            EXPECT_EQ(offer->shown().title, "Quorvane Host could not quit the older copy");
            EXPECT_EQ(rig.log.back(), "install: the older copy did not quit; staying here");
        }
    }
}

// Build 2000 is installed and this copy is 1000, so the offer is to start the other one. This copy
// quits if that start worked; otherwise it stays and shows the failure, and nothing is installed
// in either case.
TEST(InstallOffer, ANewerInstalledCopyIsOfferedInsteadOfThisOne) {
    for (const bool starts : {true, false}) {
        OfferRig rig;
        rig.installed = InstallOffer::Installed{"/usr/local", "/usr/local/bin/quorvane-host", "2000"};
        rig.startWorks = starts;
        const auto offer = rig.make();
        ASSERT_EQ(offer->shown().stage, Stage::newer);
        EXPECT_EQ(offer->shown().text, "This copy is build 1000; the one in /usr/local/bin is build 2000.");
        offer->answer(0);
        EXPECT_EQ(rig.started, std::vector<std::filesystem::path>{"/usr/local/bin/quorvane-host"});
        EXPECT_EQ(rig.quits, starts ? 1 : 0);
        EXPECT_EQ(offer->shown().stage, starts ? Stage::none : Stage::failed);
        EXPECT_TRUE(rig.installs.empty());
    }
    // Staying with this copy is stored for the version like "Not Now", so the next start does not
    // ask again.
    OfferRig kept;
    kept.installed = InstallOffer::Installed{"/usr/local", "/usr/local/bin/quorvane-host", "2000"};
    kept.make()->answer(1);
    EXPECT_EQ(kept.log.back(), "install: kept using this copy (not asked again for version 0.1.0)");
    EXPECT_EQ(kept.make()->shown().stage, Stage::none);
}

} // namespace
} // namespace quorvane::shared
