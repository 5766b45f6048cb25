/*
 * Drives UpdateChecker through whole checks without a network or real time. A check marks itself
 * as asking, fetches on the background queue and hands the outcome to the main queue, where the
 * offer, the note, the log line and the stored values change together. The tests drain the queues
 * by hand, which lets them stop between two steps and switch the checker off or destroy it there.
 * Stored state lives in a defaults file, so a second checker on the same rig acts like the next
 * start of the program.
 */
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Updates/UpdateChecker.hpp"

#include "Support/FakeFetcher.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeFetcher;
using testing::TempFolder;

constexpr const char* newerFeed =
    R"({"mac":{"version":"1.1","url":"https://quorvane.app/get","notes":"Sharper text\nmore"}})";
constexpr const char* sameFeed = R"({"mac":{"version":"1.0"}})";

// A checker on manual queues, a wall clock the test moves, a fake fetcher and a defaults file of its own.
struct CheckerRig {
    TempFolder folder;
    std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::make("main");
    // The background queue shares the main queue's clock, so advancing one moves the time for
    // both.
    std::shared_ptr<platform::ManualQueue> background =
        platform::ManualQueue::make("quorvane.updates", std::shared_ptr<platform::Clock>(main->clock()));
    std::shared_ptr<FakeFetcher> fetcher = std::make_shared<FakeFetcher>();
    std::shared_ptr<platform::Defaults> defaults =
        std::make_shared<platform::Defaults>(folder / "standard.json");
    // The date used to decide whether a check is due is separate from the clock that fires the
    // timers. A test in which hours pass has to move both, or the timer fires while the date
    // stands still.
    UpdateCheck::WallTime wall = UpdateCheck::WallTime(1'800'000'000s);
    std::vector<std::string> lines;
    int changes = 0;

    std::shared_ptr<UpdateChecker> make(std::optional<platform::WebAddress> testFeed = std::nullopt,
                                        std::string running = "1.0") {
        UpdateChecker::Services s;
        s.main = main;
        s.background = background;
        s.fetcher = fetcher;
        s.standard = defaults;
        s.running = std::move(running);
        s.system = SystemRelease{"Debian GNU/Linux", "12"};
        // The callbacks keep a pointer to this rig, so the rig must outlive its checker; in the
        // tests it is declared first and therefore destroyed last.
        s.now = [this] { return wall; };
        s.shortTime = [](UpdateCheck::WallTime) { return std::string("10:42"); };
        s.log = [this](const std::string& line) { lines.push_back(line); };
        auto checker = UpdateChecker::make(UpdateCheck::Platform::mac, std::move(testFeed), std::move(s));
        // Set only after make has returned, so changes does not count what happens while the
        // checker is built, such as taking up a kept feed.
        checker->onChange = [this] { ++changes; };
        return checker;
    }
    // Runs the background work, then hands its outcome over on the main queue.
    void settle() {
        // The order matters: the outcome of the background work arrives on the main queue, so
        // without the last drain the offer and the note would not be there yet.
        main->drain();
        background->drain();
        main->drain();
    }
    bool hasCheckedAt() const { return defaults->contains(UpdateChecker::checkedAtKey); }
};

TEST(UpdateChecker, AnAnswerWithANewerVersionMakesTheOfferAndIsKept) {
    CheckerRig rig;
    auto checker = rig.make();
    EXPECT_EQ(rig.changes, 0);
    rig.fetcher->answerBody(newerFeed);
    checker->start();
    // True before any queue has run, which is what lets a second request be turned away at once.
    EXPECT_TRUE(checker->asking());
    rig.settle();

    EXPECT_FALSE(checker->asking());
    ASSERT_TRUE(checker->offer());
    EXPECT_EQ(*checker->offer(), (UpdateCheck::Offer{"1.1", "https://quorvane.app/get", "Sharper text", {}}));
    EXPECT_EQ(checker->note(), "Asked at 10:42");
    // One change for the whole answer: offer, note and end of asking are announced together, not
    // one by one.
    EXPECT_EQ(rig.changes, 1);
    ASSERT_EQ(rig.lines.size(), 1u);
    EXPECT_EQ(rig.lines[0], "update: this is 1.0; Quorvane 1.1 is available. Link: https://quorvane.app/get");
    EXPECT_TRUE(rig.hasCheckedAt());
    EXPECT_TRUE(rig.defaults->data(UpdateChecker::feedKey));

    const auto requests = rig.fetcher->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, UpdateCheck::feedURL);
    EXPECT_EQ(requests[0].headers, (std::vector<std::pair<std::string, std::string>>{
                                       {"User-Agent", "Quorvane"}, {"Accept", "application/json"}}));
    EXPECT_EQ(requests[0].idleTimeout, 15s);
    EXPECT_EQ(requests[0].totalTimeout, 20s);
    // The fetch is cut at the same size that the parser accepts, so nothing is downloaded that
    // could not be read anyway.
    EXPECT_EQ(requests[0].maxBytes, UpdateFeed::maxBytes);
}

TEST(UpdateChecker, NothingNewerIsSaidAndLogged) {
    CheckerRig rig;
    auto checker = rig.make();
    rig.fetcher->answerBody(sameFeed);
    checker->check();
    rig.settle();
    EXPECT_FALSE(checker->offer());
    EXPECT_EQ(checker->note(), "No newer version (asked at 10:42)");
    // The log is written even when there is nothing to offer, and it names the running version.
    EXPECT_EQ(rig.lines, std::vector<std::string>{"update: this is 1.0; the website names nothing newer"});
}

TEST(UpdateChecker, FailuresKeepTheOfferAndOnlyAnswersFromTheServerCountAsChecked) {
    struct Case {
        const char* what;
        platform::FetchAnswer answer;
        std::string note;
        bool checkedAt;
    };
    platform::FetchAnswer status404;
    status404.status = 404;
    platform::FetchAnswer notJson;
    notJson.status = 200;
    notJson.body = {'<', 'h', 't', 'm', 'l', '>'};
    platform::FetchAnswer tooLong;
    tooLong.status = 200;
    // One byte over the cap and marked as cut short, as a fetch that hit its limit would report
    // it.
    tooLong.body.assign(UpdateFeed::maxBytes + 1, ' ');
    tooLong.cutShort = true;
    // Only the network failure leaves no date. A 404, a page that is not JSON and a body over the
    // cap all came from the server, so they count as checked and are not repeated within the day.
    const Case cases[] = {
        {"network", FakeFetcher::failure("Could not resolve host: quorvane.app"),
         "Could not ask the website at 10:42 (Could not resolve host: quorvane.app)", false},
        {"status", status404, "Could not ask the website at 10:42 (the website answered 404)", true},
        {"not json", notJson, "Could not ask the website at 10:42 (what came back was not the version file)",
         true},
        {"too long", tooLong, "Could not ask the website at 10:42 (what came back was not the version file)",
         true},
    };
    for (const auto& c : cases) {
        CheckerRig rig;
        auto checker = rig.make();
        rig.fetcher->answerBody(newerFeed);
        checker->check();
        rig.settle();
        ASSERT_TRUE(checker->offer()) << c.what;
        // The first check stored a date; with it removed, hasCheckedAt below speaks for the
        // failing check alone.
        rig.defaults->remove(UpdateChecker::checkedAtKey);

        rig.fetcher->answer(c.answer);
        checker->check();
        rig.settle();
        EXPECT_EQ(checker->note(), c.note) << c.what;
        EXPECT_TRUE(checker->offer()) << c.what;
        EXPECT_EQ(rig.hasCheckedAt(), c.checkedAt) << c.what;
        EXPECT_EQ(rig.lines.back(), "update: " + c.note) << c.what;
        // One change for the good answer and one for the failure, since the note changes even
        // though the offer stays.
        EXPECT_EQ(rig.changes, 2) << c.what;
    }
}

TEST(UpdateChecker, TheHourlyTimerAsksAgainAfterANetworkFailureButWaitsADayAfterAnHttpError) {
    CheckerRig rig;
    auto checker = rig.make();
    rig.fetcher->answer(FakeFetcher::failure("timed out"));
    checker->start();
    rig.settle();
    EXPECT_EQ(rig.fetcher->requests().size(), 1u);

    // The next hour's due-check asks again: the failure stored no date.
    platform::FetchAnswer status500;
    status500.status = 500;
    rig.fetcher->answer(status500);
    // The wall time moves before the timer fires, because the due-check reads it at that moment.
    rig.wall += 1h;
    rig.main->advance(1h);
    rig.settle();
    EXPECT_EQ(rig.fetcher->requests().size(), 2u);

    // The server answered: nothing more for a day.
    for (int hour = 0; hour < 23; ++hour) {
        rig.wall += 1h;
        rig.main->advance(1h);
        rig.settle();
    }
    EXPECT_EQ(rig.fetcher->requests().size(), 2u);
    rig.wall += 1h;
    rig.main->advance(1h);
    rig.settle();
    EXPECT_EQ(rig.fetcher->requests().size(), 3u);
}

TEST(UpdateChecker, AClockSetBackMakesACheckDue) {
    CheckerRig rig;
    auto checker = rig.make();
    rig.fetcher->answerBody(sameFeed);
    checker->checkIfDue();
    rig.settle();
    checker->checkIfDue();
    rig.settle();
    EXPECT_EQ(rig.fetcher->requests().size(), 1u);
    // The stored date is now one minute in the future, which counts as due. The check before it,
    // at an unchanged time, was not, hence one request until here.
    rig.wall -= 1min;
    checker->checkIfDue();
    rig.settle();
    EXPECT_EQ(rig.fetcher->requests().size(), 2u);
}

TEST(UpdateChecker, ACheckAskedForWhileOneIsUnderWayIsDropped) {
    CheckerRig rig;
    auto checker = rig.make();
    rig.fetcher->answerBody(sameFeed);
    checker->check();
    // The first check is still waiting in the queues, so this one is dropped, not put in line: one
    // request and one change result.
    checker->check();
    rig.settle();
    EXPECT_EQ(rig.fetcher->requests().size(), 1u);
    EXPECT_EQ(rig.changes, 1);
}

TEST(UpdateChecker, SwitchingOffWhileAskingDropsTheAnswerWhole) {
    CheckerRig rig;
    auto checker = rig.make();
    rig.fetcher->answerBody(newerFeed);
    checker->check();
    rig.main->drain();
    // The background queue has not run yet, so the fetch still happens during settle; its answer
    // must then leave no offer, note, date, feed or log line behind. The change is announced at
    // once, and the late answer adds no second one.
    checker->setEnabled(false);
    EXPECT_EQ(rig.changes, 1);
    rig.settle();
    EXPECT_FALSE(checker->asking());
    EXPECT_FALSE(checker->offer());
    EXPECT_EQ(checker->note(), "");
    EXPECT_FALSE(rig.hasCheckedAt());
    EXPECT_FALSE(rig.defaults->contains(UpdateChecker::feedKey));
    EXPECT_TRUE(rig.lines.empty());
    EXPECT_EQ(rig.changes, 1);
    EXPECT_FALSE(checker->enabled());

    // Off: no automatic check. On again: stored, asked at once, told.
    checker->checkIfDue();
    rig.settle();
    EXPECT_EQ(rig.fetcher->requests().size(), 1u);
    rig.fetcher->answerBody(newerFeed);
    checker->setEnabled(true);
    // The switch itself is announced immediately, and the answer to the check it starts makes the
    // third change.
    EXPECT_EQ(rig.changes, 2);
    rig.settle();
    EXPECT_TRUE(checker->enabled());
    EXPECT_EQ(rig.defaults->value(UpdateChecker::enabledKey), nlohmann::json(true));
    EXPECT_TRUE(checker->offer());
    EXPECT_EQ(rig.changes, 3);
}

TEST(UpdateChecker, TheKeptFeedGivesTheOfferAtStartUntilTheProgramCaughtUp) {
    CheckerRig rig;
    {
        // The first checker goes away at the end of this block, so the next one can know the feed
        // only from the defaults.
        auto first = rig.make(std::nullopt, "1.0");
        rig.fetcher->answerBody(newerFeed);
        first->check();
        rig.settle();
        ASSERT_TRUE(first->offer());
    }
    rig.changes = 0;
    auto again = rig.make(std::nullopt, "1.0");
    // No queue has run since make, so the offer comes from the kept feed. The note stays empty
    // because this checker has not asked anything yet.
    ASSERT_TRUE(again->offer());
    EXPECT_EQ(again->offer()->version, "1.1");
    EXPECT_EQ(again->note(), "");
    EXPECT_EQ(rig.changes, 0);

    // The feed is compared again with the version now running: 1.1 against 1.1 is no longer newer,
    // so the old offer disappears after the update without a new check.
    auto updated = rig.make(std::nullopt, "1.1");
    EXPECT_FALSE(updated->offer());

    // Switched off, the kept feed is not used either.
    rig.defaults->set(UpdateChecker::enabledKey, false);
    EXPECT_FALSE(rig.make(std::nullopt, "1.0")->offer());
}

TEST(UpdateChecker, ATestFeedFileIsReadWithoutTouchingTheDefaults) {
    CheckerRig rig;
    const auto file = rig.folder / "feed.json";
    { std::ofstream(file) << newerFeed; }
    // The stored switch says off, but a checker with a test feed has no store and counts as
    // enabled, so it asks all the same.
    rig.defaults->set(UpdateChecker::enabledKey, false);
    auto checker = rig.make(UpdateChecker::testFeed(file.string()));
    EXPECT_FALSE(checker->hasStore());
    EXPECT_TRUE(checker->enabled());
    checker->start();
    rig.settle();
    ASSERT_TRUE(checker->offer());
    EXPECT_EQ(checker->offer()->version, "1.1");
    EXPECT_TRUE(rig.fetcher->requests().empty());
    EXPECT_FALSE(rig.hasCheckedAt());

    // Every due-check asks; a file that went away says so and keeps the offer.
    std::filesystem::remove(file);
    // Only the timer's clock moves here, not the wall time. With an ordinary feed no check would
    // be due; a test feed stores no date and is asked on each round.
    rig.main->advance(1h);
    rig.settle();
    EXPECT_EQ(checker->note(), "Could not ask the website at 10:42 (the file could not be read)");
    EXPECT_TRUE(checker->offer());

    // Turning it off still clears what is shown, once.
    checker->setEnabled(false);
    EXPECT_FALSE(checker->offer());
    // Without a store there is nowhere to keep the switch, so it still reads as on. The false in
    // the defaults is the one this test put there at the start.
    EXPECT_TRUE(checker->enabled());
    EXPECT_EQ(rig.defaults->value(UpdateChecker::enabledKey), nlohmann::json(false));
}

TEST(UpdateChecker, TheTestFeedSwitchNamesAFileOrAnAddress) {
    EXPECT_FALSE(UpdateChecker::testFeed(std::nullopt));
    // An absolute path is taken as it stands, space included, and a file address gives its path in
    // the same field. A web address has a host and no filePath, which is how the two kinds are
    // told apart. Text that is neither gives no test feed.
    const auto file = UpdateChecker::testFeed("/tmp/a feed.json");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->filePath, "/tmp/a feed.json");
    const auto web = UpdateChecker::testFeed("http://127.0.0.1:8080/v.json");
    ASSERT_TRUE(web);
    EXPECT_FALSE(web->filePath);
    EXPECT_EQ(web->host, "127.0.0.1");
    const auto fileAddress = UpdateChecker::testFeed("file:///tmp/v.json");
    ASSERT_TRUE(fileAddress);
    EXPECT_EQ(fileAddress->filePath, "/tmp/v.json");
    EXPECT_FALSE(UpdateChecker::testFeed("not an address"));
    EXPECT_FALSE(UpdateChecker::testFeed(""));
}

TEST(UpdateChecker, AnAnswerAfterTheCheckerIsGoneIsDropped) {
    CheckerRig rig;
    auto checker = rig.make();
    rig.fetcher->answerBody(newerFeed);
    checker->check();
    // The test lets go of the checker while its work is still queued. The rig lives on, so a late
    // log line or a stored date would be recorded and seen below.
    checker.reset();
    rig.settle();
    EXPECT_TRUE(rig.lines.empty());
    EXPECT_FALSE(rig.hasCheckedAt());
}

} // namespace
} // namespace quorvane
