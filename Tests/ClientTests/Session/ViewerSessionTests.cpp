#include "Client/Session/ViewerSession.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::client;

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
