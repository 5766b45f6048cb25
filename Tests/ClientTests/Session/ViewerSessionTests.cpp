#include "Client/Session/ViewerSession.hpp"
#include "ClientTests/Session/ViewerMediaFixture.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::client;
using quorvane::clienttest::ViewerMedia;

TEST(ViewerSession, TheEngineRunsOnTheViewersDecoderAndEndsWithoutRoutes) {
    auto q = platform::ManualQueue::make("quorvane.client");
    auto main = platform::ManualQueue::make("main", q->clock());
    std::vector<std::string> lines;
    ClientSession::Setup base;
    base.hostName = "Studio";
    base.callbackQueue = main;
    base.sessionQueue = q;
    base.clock = SessionClock::manual(q);
    base.log = [&](std::string_view l) { lines.emplace_back(l); };
    auto viewer = ViewerSession::make(base, MediaSwitches{.noHevc = true}, q);
    ASSERT_TRUE(viewer.session && viewer.media);
    std::vector<ClientSession::Phase> phases;
    ClientSession::Callbacks callbacks;
    callbacks.onPhase = [&](const ClientSession::Phase& p) { phases.push_back(p); };
    viewer.session->setCallbacks(callbacks);
    viewer.session->start({});
    q->drain();
    main->drain();
    ASSERT_EQ(phases.size(), 1u);
    EXPECT_EQ(
        phases[0],
        ClientSession::Phase::ended(
            "No address is known for Studio. Connect on the same network as it, or pair with it again."));
    EXPECT_EQ(viewer.session->endKind(), ClientSession::EndKind::refused);
    // The decoder was started and stopped again: it has no session and answers nothing.
    EXPECT_FALSE(viewer.media->decoder->hasSession());
}

// The whole way in: datagrams opened and rebuilt (two lost fragments repaired from parity), handed to the
// viewer's own decoder as they came and shown.
TEST_F(ViewerMedia, PicturesRebuiltFromDatagramsAndParityAreDecodedAndShown) {
    const auto frames = pictures(3);
    if (frames.empty()) FAIL() << "the H.264 and HEVC encoders (libx264, libx265) did not open";
    open({});
    ASSERT_GT(send(frames[0], 2, {1, 4}), 5);
    send(frames[1]);
    send(frames[2], 1);
    ASSERT_EQ(shown.size(), 3u);
    for (const auto& picture : shown) {
        EXPECT_EQ(picture->width, width);
        EXPECT_EQ(picture->height, height);
        EXPECT_TRUE(reddish(colourAt(*picture, width / 8, height / 8)));
    }
    // Without the aids' switches nothing watches the pictures on the way.
    EXPECT_TRUE(
        std::none_of(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("verify"); }));
}
