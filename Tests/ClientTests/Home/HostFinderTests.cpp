/*
 * Checks how HostFinder turns raw browse results into a map of hosts keyed by id, and when it
 * starts a new browse. The fixture replaces the browse function with one that keeps the two
 * callbacks, so a test plays the discovery service by calling results or failed. Effects are read
 * from found, from the log lines, from the onChange calls collected in heard and from the number
 * of browses. Pauses run on a manual queue and pass only when a test advances it. The last test
 * uses the in-process registry in place of the fake browse.
 */
#include "Client/Home/HostFinder.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::client::home;

namespace {

// Only records that it was cancelled. The callbacks kept by the fixture can still be called
// afterwards.
struct FakeBrowser : ServiceBrowser {
    bool cancelled = false;
    void cancel() override { cancelled = true; }
};

struct FinderFixture : ::testing::Test {
    std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::make("main");
    std::vector<std::string> lines;
    std::vector<HostFinder::Found> heard;
    // Counts every browse, including the one begun by start in SetUp, so each fixture test begins
    // at 1.
    int browses = 0;
    // Both callbacks and browser are replaced at each browse, so a test always speaks through the
    // latest one.
    ServiceBrowser::OnResults results;
    ServiceBrowser::OnFailed failed;
    std::shared_ptr<FakeBrowser> browser;
    std::shared_ptr<HostFinder> finder;

    void SetUp() override {
        HostFinder::Setup setup;
        setup.main = main;
        setup.log = [this](std::string_view l) { lines.emplace_back(l); };
        // A name that begins with "cable" counts as a cable: cable0 does, en0 does not. The
        // Kind::wired that result gives each interface plays no part in this check.
        setup.links.isCable = [](const LinkInterface& i) { return i.name.rfind("cable", 0) == 0; };
        setup.links.note = [](const LinkInterface& i) { return i.name; };
        setup.browse = [this](ServiceBrowser::OnResults r, ServiceBrowser::OnFailed f) {
            ++browses;
            results = std::move(r);
            failed = std::move(f);
            browser = std::make_shared<FakeBrowser>();
            return browser;
        };
        finder = HostFinder::make(setup);
        // Set before start so that no change can be missed. The browse function is called within
        // start, which is why tests can call results without advancing the queue first.
        finder->onChange = [this](const HostFinder::Found& f) { heard.push_back(f); };
        finder->start();
    }
    // Builds a result with "id", "pair" and "v" in its TXT record. The "cable" key is added only
    // when a value is given, so leaving it out differs from sending "0".
    static BrowseResult result(std::string name, std::string id, std::string iface, std::string pair = "0",
                               std::optional<std::string> cable = std::nullopt) {
        BrowseResult r{
            std::move(name), std::string(serviceType), "local.",
            LinkInterface(iface, DirectLink::Kind::wired),
            platform::discovery::TxtRecord{{"id", std::move(id)}, {"pair", std::move(pair)}, {"v", "1"}}};
        if (cable) (*r.txt)["cable"] = *cable;
        return r;
    }
};

} // namespace

// Three results share one id and become one host. The name comes from the result that says pair
// "1", although it is second, and the repeated en0 is listed once, leaving en0 and en1 in order of
// arrival.
TEST_F(FinderFixture, MergesResultsOfOneHostByItsId) {
    results({result("Studio", "aaaa1111bbbb", "en0"), result("Studio (2)", "aaaa1111bbbb", "en1", "1", "1"),
             result("Studio", "aaaa1111bbbb", "en0")});
    ASSERT_EQ(finder->found().size(), 1u);
    const auto& host = finder->found().at("aaaa1111bbbb");
    EXPECT_EQ(host.name, "Studio (2)");
    EXPECT_TRUE(host.readyToPair);
    EXPECT_TRUE(host.announcesCablePairing);
    ASSERT_EQ(host.interfaces.size(), 2u);
    EXPECT_EQ(host.interfaces[0].name, "en0");
    EXPECT_EQ(host.interfaces[1].name, "en1");

    // Neither says "pair": the first result's name stays.
    results({result("One", "x", "en0"), result("Two", "x", "en1")});
    EXPECT_EQ(finder->found().at("x").name, "One");
    EXPECT_FALSE(finder->found().at("x").readyToPair);
}

TEST_F(FinderFixture, IgnoresResultsWithoutAnIdAndLogsOnlyChanges) {
    // Two ways to lack an id: no TXT record at all here, and a record without the "id" key below.
    // Both are dropped, since the map has no key to file them under.
    BrowseResult noTxt{"Bare", std::string(serviceType), "local.", std::nullopt, std::nullopt};
    BrowseResult noID = result("Anon", "", "en0");
    noID.txt->erase("id");
    results({noTxt, noID, result("Studio", "abcdef0123456789", "en0")});
    EXPECT_EQ(finder->found().size(), 1u);
    // The log shows the first eight characters of the sixteen in the id.
    EXPECT_EQ(lines.back(), "search: Studio (abcdef01) on en0");
    const auto count = lines.size();
    const auto told = heard.size();
    // The same result again changes nothing in the map, so neither the log nor onChange hears of
    // it.
    results({result("Studio", "abcdef0123456789", "en0")});
    EXPECT_EQ(lines.size(), count);
    EXPECT_EQ(heard.size(), told);
    results({});
    EXPECT_EQ(lines.back(), "search: no host in sight");
    EXPECT_TRUE(heard.back().empty());
}

// Names and ids come from other machines. Unescaped, a newline would break the log line in two and
// an escape character could change how a terminal shows it. The id has seven characters but ten
// once escaped, and it appears whole, so the cut to eight is made before escaping.
TEST_F(FinderFixture, PeerTextIsEscapedInTheLog) {
    BrowseResult r = result("Evil\nname", "id\x1b[31m", "en0");
    // A result may come without an interface; the host is still listed, and the log says that none
    // was named.
    r.interface.reset();
    results({r});
    EXPECT_EQ(lines.back(), "search: Evil\\x0aname (id\\x1b[31m) on no interface named");
}

// The host moves from cable0 to en0 and then vanishes, and the two changes lead to one new browse.
// It comes between 1.4 and 1.6 seconds later, and five more seconds bring no second one.
TEST_F(FinderFixture, LeavingACableRestartsOnceAfterAPause) {
    results({result("Studio", "s", "cable0")});
    EXPECT_TRUE(finder->found().at("s").byCable());
    results({result("Studio", "s", "en0")});
    results({});
    EXPECT_EQ(browses, 1);
    main->advance(platform::seconds(1.4));
    EXPECT_EQ(browses, 1);
    main->advance(platform::seconds(0.2));
    EXPECT_EQ(browses, 2);
    EXPECT_EQ(lines.back(), "search: a host is no longer on its cable; searching again");
    main->advance(platform::seconds(5));
    EXPECT_EQ(browses, 2);
}

TEST_F(FinderFixture, AFailedBrowseEmptiesTheMapAndTriesAgainLater) {
    results({result("Studio", "s", "en0")});
    failed("daemon not running");
    // No new browse has begun yet, so browser is still the one that failed.
    EXPECT_TRUE(browser->cancelled);
    EXPECT_TRUE(finder->found().empty());
    EXPECT_TRUE(heard.back().empty());
    EXPECT_EQ(lines.at(lines.size() - 1), "local network search stopped: daemon not running");
    EXPECT_FALSE(finder->browsing());
    main->advance(platform::seconds(HostFinder::firstRetry));
    EXPECT_EQ(browses, 2);
    // Failing again waits twice as long.
    failed("still not running");
    // The pause is now twice firstRetry: the first step covers half of it and starts nothing, the
    // second completes it and starts browse 3.
    main->advance(platform::seconds(HostFinder::firstRetry));
    EXPECT_EQ(browses, 2);
    main->advance(platform::seconds(HostFinder::firstRetry));
    EXPECT_EQ(browses, 3);
    // Results reset the pause; a path change browses afresh at once.
    results({result("Studio", "s", "en0")});
    // The pause had grown through two failures; one delivery of results brings it back to
    // firstRetry.
    EXPECT_EQ(finder->retryDelay(), HostFinder::firstRetry);
    finder->pathChanged();
    EXPECT_EQ(browses, 4);
    finder->stop();
    // After stop, a path change must not start the search again.
    finder->pathChanged();
    EXPECT_EQ(browses, 4);
}

// Without a discovery daemon every retry fails the same way: the log says so once, the screen is told the
// search is not running, and an answer ends that.
TEST_F(FinderFixture, TheSameFailureIsSaidOnceAndTheStopIsToldUntilAnAnswer) {
    failed("Daemon not running");
    ASSERT_TRUE(finder->stoppedBecause());
    EXPECT_EQ(*finder->stoppedBecause(), "Daemon not running");
    // Advancing by the longest pause is enough for a retry however far the pause has grown.
    main->advance(platform::seconds(HostFinder::longestRetry));
    const auto told = heard.size();
    EXPECT_GE(told, 1u);
    const auto said = lines.size();
    for (int i = 0; i < 5; ++i) {
        failed("Daemon not running");
        main->advance(platform::seconds(HostFinder::longestRetry));
    }
    // One browse from start, one retry after the first failure and five from the loop make seven.
    // The retries go on even though the log and onChange stay quiet.
    EXPECT_EQ(browses, 7);
    EXPECT_EQ(lines.size(), said) << lines.back();
    EXPECT_EQ(heard.size(), told);
    // A different reason counts as news and is logged, unlike the repeats above.
    failed("Bad state");
    main->advance(platform::seconds(HostFinder::longestRetry));
    EXPECT_EQ(lines.size(), said + 2);
    results({});
    EXPECT_FALSE(finder->stoppedBecause());
    // One call for the new reason and one for the answer. The map was empty throughout, so
    // onChange also reports that the search stopped or runs again, not just changes in the hosts.
    EXPECT_EQ(heard.size(), told + 2);
    EXPECT_EQ(lines.back(), "search: the local network search runs again");
}

TEST(HostFinderRegistry, FindsWhatTheRegistryAnnounces) {
    auto main = platform::ManualQueue::make("main");
    auto registry = platform::discovery::Registry::make();
    HostFinder::Setup setup;
    setup.main = main;
    // The registry delivers on the main queue, so nothing is found or lost until drain runs, both
    // after announcing and after cancelling.
    setup.browse = registryBrowse(registry, main);
    auto finder = HostFinder::make(setup);
    finder->start();
    auto announcement = registry->announce({"Studio",
                                            std::string(serviceType),
                                            "local.",
                                            47800,
                                            {{"id", "0123456789abcdef"}, {"pair", "1"}, {"v", "1"}}},
                                           main, [](const platform::discovery::Registration&) {});
    main->drain();
    ASSERT_EQ(finder->found().count("0123456789abcdef"), 1u);
    EXPECT_TRUE(finder->found().at("0123456789abcdef").readyToPair);
    // Withdrawing the announcement has to remove the host from the map without a new browse being
    // asked for.
    announcement->cancel();
    main->drain();
    EXPECT_TRUE(finder->found().empty());
    finder->stop();
}
