/*
 * Checks the debugging aids that pictureAids() builds from the media switches: a function that
 * alters a session's setup, or an empty one when no aid is asked for. The first test applies it to
 * a bare setup and looks at which parts changed. The others open a session with it, send encoded
 * pictures and follow what is shown, logged and written to disk as the clock is stepped.
 */
#include "Client/Diagnostics/PictureAids.hpp"
#include "ClientTests/Session/ViewerMediaFixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

using namespace quorvane;
using namespace quorvane::client;
using quorvane::clienttest::ViewerMedia;

// Only the aids' own switches put anything into a session, and each puts in only its own part.
TEST(PictureAids, OnlyTheirSwitchesPutThemIntoASession) {
    auto with = [](auto change) {
        MediaSwitches s;
        change(s);
        return s;
    };
    struct Case {
        const char* name;
        MediaSwitches switches;
        bool slowDecoder;
        bool observer;
    };
    const Case cases[] = {
        {"none", {}, false, false},
        {"the media switches that are not aids", with([](MediaSwitches& s) {
             s.noHevc = s.noPicture = s.noFec = s.audioSilent = s.thumbs = true;
             s.audioDump = "sound.wav";
         }),
         false, false},
        {"--slow-decode", with([](MediaSwitches& s) { s.slowDecodeMicros = 5000; }), true, false},
        {"--verify", with([](MediaSwitches& s) { s.verify = true; }), false, true},
        {"--dock-strip", with([](MediaSwitches& s) { s.dockStrip = "strips"; }), false, true},
    };
    for (const auto& c : cases) {
        const auto aids = pictureAids(c.switches);
        // No aid means an empty function and not one that does nothing, so a caller can test it
        // before the call.
        EXPECT_EQ(bool(aids), c.slowDecoder || c.observer) << c.name;
        if (!aids) continue;
        ClientSession::Setup setup;
        const auto decoder = std::make_shared<quorvane::testing::ScriptedDecoder>();
        setup.decoder = decoder;
        aids(setup);
        // The slow decoder takes the place of the one in the setup, so a changed pointer gives it
        // away; the observing aids leave the decoder alone and hook in after a picture is shown.
        EXPECT_EQ(setup.decoder != decoder, c.slowDecoder) << c.name;
        EXPECT_EQ(bool(setup.afterShown), c.observer) << c.name;
    }
}

// "--slow-decode 20": frames wait their turn and each picture comes 20 ms after the one before, on the
// session queue's clock.
TEST_F(ViewerMedia, ASlowDecoderShowsOnePicturePerInterval) {
    const auto frames = pictures(3);
    if (frames.empty()) FAIL() << "the H.264 and HEVC encoders (libx264, libx265) did not open";
    MediaSwitches switches;
    switches.slowDecodeMicros = 20'000;
    open(switches, pictureAids(switches));
    for (const auto& frame : frames)
        send(frame);
    EXPECT_TRUE(shown.empty());
    for (std::size_t n = 1; n <= frames.size(); ++n) {
        // Checks both sides of each interval: nothing new at 19 ms, one more picture at 20 ms. The
        // three pictures therefore appear at 20, 40 and 60 ms, although all were sent at the
        // start.
        advance(0.019);
        EXPECT_EQ(shown.size(), n - 1);
        advance(0.001);
        EXPECT_EQ(shown.size(), n);
    }
}

// "--verify" logs every fifth frame's grid with the session token; "--dock-strip" keeps a picture at most
// every 1.1 s.
TEST_F(ViewerMedia, VerifyLinesAndStripsFollowTheShownPictures) {
    const auto frames = pictures(6);
    if (frames.empty()) FAIL() << "the H.264 and HEVC encoders (libx264, libx265) did not open";
    MediaSwitches switches;
    switches.verify = true;
    switches.dockStrip = (folder / "strips").string();
    open(switches, pictureAids(switches));
    for (const auto& frame : frames)
        send(frame);
    ASSERT_EQ(shown.size(), frames.size());
    std::vector<std::string> verify;
    for (const auto& line : lines)
        if (line.starts_with("verify ")) verify.push_back(line);
    // Six frames hold just one fifth frame, hence one line.
    ASSERT_EQ(verify.size(), 1u);
    // The token is cut to its last six digits: 12345678 would give "verify 345678/5 ".
    EXPECT_TRUE(verify[0].starts_with(fmt::format("verify {}/5 ", token % 1'000'000))) << verify[0];
    std::vector<std::string> strips;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "strips"))
        strips.push_back(entry.path().filename().string());
    // The clock has not been stepped since the first picture, so the other five fall within the
    // 1.1 s and leave no strip.
    EXPECT_EQ(strips, std::vector<std::string>{"01-160x120.png"});
    advance(1.2);
    send(pictures(1, 7).front());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder / "strips"), {}), 2);
}
