// Sharp Text with the real programs: quorvane-host on an X display of its own, whose usual picture is H.264,
// and the viewer `quorvane` paired with it. The viewer chooses Sharp Text in its Session menu mid-session,
// then again: each time the host's stream changes colour (HEVC 4:4:4, then H.264 4:2:0 again), the viewer's
// decoder takes the new stream, and the menu's check mark follows what the host streams.

#include "ClientTests/EndToEnd/AppRoad.hpp"
#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace quorvane::client {
namespace {

using namespace std::chrono_literals;
using quorvane::client::testing::AppRoad;
using quorvane::testing::eventually;
using quorvane::testing::XServer;

// Where `text` first shows in `said` at or after `from`; npos when it does not.
std::size_t at(const std::string& said, const std::string& text, std::size_t from = 0) {
    return said.find(text, from);
}

} // namespace

TEST(SharpTextRoadDisplay, SharpTextFromTheMenuSwitchesTheLiveStreamsColourBothWays) {
    if (!std::filesystem::exists(QUORVANE_HOST_PROGRAM) || !std::filesystem::exists(QUORVANE_VIEWER_PROGRAM))
        FAIL() << "the programs are not built";
    if (!XServer::installed(XServer::Kind::xvfb)) GTEST_SKIP() << "no Xvfb is installed here";
    AppRoad road;
    ASSERT_TRUE(road.hostX && road.viewerX) << "an X server did not start";
    ASSERT_TRUE(road.startHost("org.example.Page.desktop",
                               "[Desktop Entry]\nType=Application\nName=Page\nExec=true\n"))
        << road.hostSaid();
    const auto pairing = PairingCode::read(road.code);
    ASSERT_TRUE(pairing);
    auto pair = road.viewer({"--pair", road.code});
    ASSERT_EQ(pair->waitForExit(40s), 0) << road.viewerSaid();
    auto viewer = road.viewer(
        {"--connect", pairing->hostName, "--menu-choose", "Session/Sharp Text,Session/Sharp Text"});

    ASSERT_TRUE(eventually([&] { return road.viewerSaw("menu-choose: done"); }, 90s))
        << road.viewerSaid() << road.hostSaid();
    const std::string said = road.viewerSaid(), host = road.hostSaid();
    // The session starts in 4:2:0 colour, as H.264.
    EXPECT_NE(at(host, ", H.264, "), std::string::npos) << host;
    const auto on = at(said, "menu-choose: choosing Session/Sharp Text, checked false");
    ASSERT_NE(on, std::string::npos) << said;
    const auto onShown = at(said, "menu-choose: Session/Sharp Text now checked true", on);
    const auto off = at(said, "menu-choose: choosing Session/Sharp Text, checked true", onShown);
    const auto offShown = at(said, "menu-choose: Session/Sharp Text now checked false", off);
    EXPECT_NE(onShown, std::string::npos) << said;
    EXPECT_NE(offShown, std::string::npos) << said;
    // The viewer's decoder saw each stream: 4:4:4 after the first choice, H.264 again after the second.
    const auto full = at(said, "the stream is 4:4:4", on);
    EXPECT_LT(full, off) << said;
    EXPECT_NE(at(said, "the picture is H.264", off), std::string::npos) << said;
    // And the host said so, in order.
    const auto hostOn = at(host, "4:4:4 colour: on");
    ASSERT_NE(hostOn, std::string::npos) << host;
    EXPECT_NE(at(host, "the picture is HEVC now"), std::string::npos) << host;
    EXPECT_NE(at(host, "4:4:4 colour: off", hostOn), std::string::npos) << host;
    EXPECT_NE(at(host, "the picture is H.264 now", hostOn), std::string::npos) << host;

    viewer->signal(SIGTERM);
    viewer->waitForExit(10s);
    road.host->signal(SIGTERM);
    road.host->waitForExit(10s);
}

} // namespace quorvane::client
