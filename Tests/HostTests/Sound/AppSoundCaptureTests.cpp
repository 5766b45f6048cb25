/*
 * Runs per-app sound capture against a fake sound server and checks where the streams end up. A
 * chosen process's streams move to an output the capture makes for itself, a loop plays that
 * output where the sound was heard before, and the recorder listens to the output's monitor.
 * RoutedDesktop joins the fake routes, the fake recorder, a record on disk and a log, and the
 * tests call start, follow and stop on it. The record ties these steps together: it names the
 * former output of a moved stream, so that follow, stop or a later run can put the stream back.
 */
#include "Host/Sound/AppSoundCapture.hpp"

#include "QuorvaneKit/Base/Json.hpp"
#include "Support/FakeSoundRoutes.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace quorvane::host {
namespace {

using platform::FakeSoundRecorder;
using platform::FakeSoundRoutes;
using Stream = platform::SoundRoutes::Stream;

// A desktop with a player (and its helper) on the speakers, a browser on headphones, and a program the
// server knows no process of.
struct RoutedDesktop {
    // Members are initialised in declaration order, so the folder has to stand before record,
    // whose path is built from it. Destruction runs the other way, and the folder goes last.
    quorvane::testing::TempFolder folder;
    std::shared_ptr<platform::Defaults> record = std::make_shared<platform::Defaults>(folder / "host.json");
    std::shared_ptr<FakeSoundRoutes> routes = std::make_shared<FakeSoundRoutes>();
    std::shared_ptr<FakeSoundRecorder> recorder = std::make_shared<FakeSoundRecorder>();
    std::vector<std::string> logs;
    // Counts how often the capture asks for the routes, which shows whether it needed the sound
    // server at all.
    int connects = 0;
    std::shared_ptr<AppSoundCapture> capture;

    RoutedDesktop() {
        FakeSoundRoutes::State state;
        state.outputs = {"speakers", "headphones"};
        // The fields are stream number, process, application id, name and output. The helper has
        // process 43, not 41, but its id begins with the player's, and choosing 41 is expected to
        // bring it along. The Bell has process 0, so no test can choose it.
        state.streams = {{1, 41, "org.example.Player", "Player", "speakers"},
                         {2, 43, "org.example.Player.Helper", "Player helper", "speakers"},
                         {3, 42, "", "Browser", "headphones"},
                         {4, 0, "", "Bell", "speakers"}};
        routes->setState(state);
        capture = make();
    }
    // The callbacks hold a bare this, so the desktop must stay where it was built for as long as
    // the capture may call them.
    std::shared_ptr<AppSoundCapture> make() {
        return AppSoundCapture::make({recorder,
                                      [this] {
                                          ++connects;
                                          return routes;
                                      },
                                      record, [this](const std::string& line) { logs.push_back(line); }});
    }
    // Opens the file through a second Defaults instead of asking record, so the tests see what a
    // later run would find. A missing key gives a null value, which the tests read as "nothing
    // recorded".
    nlohmann::json recorded() const {
        return platform::Defaults(record->file())
            .value(AppSoundCapture::recordKey)
            .value_or(nlohmann::json());
    }
    std::set<std::string> ownOutputs() const {
        std::set<std::string> out;
        // rfind from position 0 can match only at the very start, which makes this a prefix test.
        for (const auto& o : routes->state().outputs)
            if (o.rfind(AppSoundCapture::outputPrefix, 0) == 0) out.insert(o);
        return out;
    }
};

// A failure becomes a name of its own, because an empty list is a valid answer: a start that
// succeeded while no chosen app was playing.
std::vector<std::string> namesOf(const platform::SoundCapture::Outcome& outcome) {
    const auto* started = std::get_if<platform::SoundCapture::Started>(&outcome);
    return started ? started->names : std::vector<std::string>{"(failed)"};
}

TEST(AppSoundCapture, TheWholeSoundTouchesNoRoute) {
    RoutedDesktop d;
    // An empty set of processes asks for the whole sound. That needs no output of its own, so the
    // connect callback is not called.
    EXPECT_EQ(namesOf(d.capture->start({}, {})), std::vector<std::string>{});
    EXPECT_EQ(d.recorder->source, "");
    EXPECT_EQ(d.connects, 0);
    d.capture->stop();
    EXPECT_TRUE(d.ownOutputs().empty());
}

TEST(AppSoundCapture, ChosenAppsMoveToTheSessionsOutputWhichLoopsBackToWhatWasHeard) {
    RoutedDesktop d;
    // Each move is in the record before it is made.
    std::vector<std::string> unrecorded;
    d.routes->beforeMove = [&](std::uint32_t stream, const std::string& to) {
        // The hook stays in place during the later follow(), which moves the player back to the
        // speakers. Those moves have another target and are not checked here.
        if (to != d.capture->outputName()) return;
        const auto r = d.recorded();
        // The record maps our output to an object of stream number and former output, such as "1"
        // to "speakers". The first contains test must come first: r is const, and operator[] on a
        // const json is undefined for a missing key.
        if (!r.contains(to) || !r[to].contains(std::to_string(stream)))
            unrecorded.push_back(std::to_string(stream));
    };
    // Two streams move, but only the chosen app is named; the helper adds no name.
    EXPECT_EQ(namesOf(d.capture->start({41}, {})), std::vector<std::string>{"Player"});
    const auto own = d.capture->outputName();
    EXPECT_EQ(d.recorder->source, own + ".monitor");
    EXPECT_EQ(d.routes->outputOf(1), own);
    EXPECT_EQ(d.routes->outputOf(2), own) << "the player's helper comes along";
    EXPECT_EQ(d.routes->outputOf(3), "headphones");
    EXPECT_EQ(d.routes->outputOf(4), "speakers");
    const auto loops = d.routes->state().loops;
    // Both moved streams came from the speakers, so a single loop serves them.
    ASSERT_EQ(loops.size(), 1u);
    EXPECT_EQ(loops.begin()->first, own);
    EXPECT_EQ(loops.begin()->second, "speakers");
    EXPECT_TRUE(unrecorded.empty());

    // A new choice: the player goes back where it played, the browser comes.
    EXPECT_EQ(namesOf(d.capture->follow({42})), std::vector<std::string>{"Browser"});
    EXPECT_EQ(d.routes->outputOf(1), "speakers");
    EXPECT_EQ(d.routes->outputOf(2), "speakers");
    EXPECT_EQ(d.routes->outputOf(3), own);
    // The entries of streams 1 and 2 leave the record once they are back; otherwise a later
    // clean-up would move them again.
    EXPECT_EQ(d.recorded()[own], nlohmann::json({{"3", "headphones"}}));
    EXPECT_EQ(d.recorder->sources, (std::vector<std::string>{own + ".monitor"})) << "the same output is kept";
}

TEST(AppSoundCapture, StreamsTheChosenAppsStartLaterFollow) {
    RoutedDesktop d;
    ASSERT_EQ(namesOf(d.capture->start({42}, {})), std::vector<std::string>{"Browser"});
    d.routes->begin({7, 44, "", "Radio", "speakers"});
    EXPECT_EQ(d.routes->outputOf(7), "speakers") << "an app that was not chosen stays";
    EXPECT_TRUE(d.logs.empty());
    // Process 42 is already followed, so this second stream moves as it begins, without another
    // call to follow().
    d.routes->begin({8, 42, "", "Browser", "speakers"});
    EXPECT_EQ(d.routes->outputOf(8), d.capture->outputName());
    EXPECT_EQ(d.recorded()[d.capture->outputName()]["8"], "speakers");
    EXPECT_TRUE(d.logs.empty()) << "the same app again changes no name";
}

TEST(AppSoundCapture, ChosenAppsThatPlayNothingGiveSilenceUntilTheyPlay) {
    RoutedDesktop d;
    // No stream belongs to process 77. The start still succeeds, with no names, and does not fall
    // back to the whole sound.
    EXPECT_EQ(namesOf(d.capture->start({77}, {})), std::vector<std::string>{});
    EXPECT_EQ(d.recorder->source, d.capture->outputName() + ".monitor") << "not the whole sound";
    for (std::uint32_t id : {1, 2, 3, 4})
        EXPECT_NE(d.routes->outputOf(id), d.capture->outputName());
    EXPECT_EQ(AppSoundCapture::logLine({77}, {}),
              "audio: none of the chosen apps plays sound now; nothing else is captured");

    d.routes->begin({9, 77, "", "Game", "speakers"});
    EXPECT_EQ(d.routes->outputOf(9), d.capture->outputName());
    // The list of names went from empty to Game, and that change is what gets logged.
    EXPECT_EQ(d.logs, (std::vector<std::string>{"audio: only Game's sound"}));
}

TEST(AppSoundCapture, BackToTheWholeSoundAndStopPutEverythingBack) {
    // Both ways of ending, follow() with an empty set and stop(), must leave the same state
    // behind.
    for (const bool byStop : {false, true}) {
        RoutedDesktop d;
        ASSERT_EQ(namesOf(d.capture->start({41, 42}, {})), (std::vector<std::string>{"Player", "Browser"}));
        const auto own = d.capture->outputName();
        // The recording must leave our output before the output goes.
        bool recordingLeftFirst = true;
        // Runs when the recorder is pointed at a new source. If none of our outputs exists by
        // then, the order was wrong. The flag is checked only for follow(), since after stop() the
        // recorder has no source.
        d.recorder->onListen = [&](const std::string&) {
            if (d.ownOutputs().empty()) recordingLeftFirst = false;
        };
        // The headphones went away meanwhile: the browser goes to the default output.
        auto state = d.routes->state();
        std::erase(state.outputs, "headphones");
        d.routes->setState(state);
        if (byStop) {
            d.capture->stop();
            EXPECT_FALSE(d.recorder->source);
        } else {
            EXPECT_EQ(namesOf(d.capture->follow({})), std::vector<std::string>{});
            EXPECT_EQ(d.recorder->source, "");
            EXPECT_TRUE(recordingLeftFirst);
        }
        EXPECT_EQ(d.routes->outputOf(1), "speakers");
        EXPECT_EQ(d.routes->outputOf(2), "speakers");
        // The record names the headphones for stream 3, but that output no longer exists.
        EXPECT_EQ(d.routes->outputOf(3), "speakers");
        EXPECT_TRUE(d.ownOutputs().empty());
        EXPECT_TRUE(d.routes->state().loops.empty());
        EXPECT_TRUE(d.recorded().is_null()) << d.recorded().dump();
        (void)own;
    }
}

TEST(AppSoundCapture, TheNextStartPutsBackWhatACrashLeft) {
    RoutedDesktop d;
    ASSERT_EQ(namesOf(d.capture->start({41, 42}, {})), (std::vector<std::string>{"Player", "Browser"}));
    // The process dies here: the server keeps its state, the record stays on disk.
    auto left = std::make_shared<FakeSoundRoutes>();
    // A second fake takes over the routes as they stand, with our output, the loop and the moved
    // streams, while the first capture never gets to stop().
    left->setState(d.routes->state());
    platform::Defaults nextRun(d.record->file());
    ASSERT_TRUE(AppSoundCapture::hasLeftovers(nextRun));

    // Works from the routes and the record alone, without a capture object, so it can run before a
    // new session starts.
    EXPECT_TRUE(AppSoundCapture::putBackLeftovers(*left, nextRun));
    EXPECT_EQ(left->outputOf(1), "speakers");
    EXPECT_EQ(left->outputOf(3), "headphones") << "back where it played, not just to the default";
    EXPECT_EQ(left->state().outputs, (std::vector<std::string>{"speakers", "headphones"}));
    EXPECT_TRUE(left->state().loops.empty());
    // Read from disk again, so the clean-up must have been saved and not just changed in nextRun.
    EXPECT_FALSE(AppSoundCapture::hasLeftovers(platform::Defaults(d.record->file())));
    EXPECT_FALSE(AppSoundCapture::putBackLeftovers(*left, nextRun)) << "nothing left a second time";
}

TEST(AppSoundCapture, FailuresSayWhy) {
    {
        RoutedDesktop d;
        auto state = d.routes->state();
        // With no output to move to, the start must fail before it touches a stream or leaves an
        // entry in the record.
        state.refuseOutputs = true;
        d.routes->setState(state);
        const auto outcome = d.capture->start({41}, {});
        ASSERT_TRUE(std::holds_alternative<platform::SoundCapture::Error>(outcome));
        EXPECT_EQ(d.routes->outputOf(1), "speakers");
        EXPECT_TRUE(d.recorded().is_null());
    }
    {
        RoutedDesktop d;
        // A connect callback that returns null stands for a computer without a sound server, and
        // the error kind must tell this from other failures.
        auto capture = AppSoundCapture::make({d.recorder, [] { return nullptr; }, d.record, {}});
        const auto outcome = capture->start({41}, {});
        const auto* error = std::get_if<platform::SoundCapture::Error>(&outcome);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, platform::SoundCapture::Error::Kind::noServer);
    }
}

} // namespace
} // namespace quorvane::host
