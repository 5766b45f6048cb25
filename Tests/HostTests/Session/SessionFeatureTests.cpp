// A session's features through its own dispatch: each one's capabilities reach the hello's answer, its kinds
// reach its handler and no other, it hears what the device is shown and the end; a kind nobody takes is said
// once, and only for a few kinds.
#include "SessionFixture.hpp"

#include "Host/Server/SessionFeature.hpp"

#include <algorithm>

namespace quorvane::host::testing {
namespace {

// A feature that takes one kind and records what its handlers are given.
template <class Kind> class RecordingFeature final : public SessionFeature {
public:
    // Holds what one session handed this feature, in order of arrival. The counters and lists are
    // plain members because everything runs on the fixture's one hand-driven queue.
    struct Handler final : SessionFeatureHandler {
        std::vector<Kind> taken;
        std::vector<SessionView> shown;
        int ends = 0;
        bool take(const ControlMessage& message) override {
            return takeByKind(message, [this](const Kind& k) { taken.push_back(k); });
        }
        void shows(const SessionView& view) override { shown.push_back(view); }
        void end() override { ++ends; }
    };
    explicit RecordingFeature(Capabilities bits) : bits_(bits) {}
    Capabilities capabilities() const override { return bits_; }
    std::shared_ptr<SessionFeatureHandler> open(const std::shared_ptr<const SessionPeer>&,
                                                std::uint64_t token) override {
        // Tokens and handlers are pushed together, so the same index in both lists belongs to the
        // same session, and the length of either counts how often the feature was opened.
        tokens.push_back(token);
        handlers.push_back(std::make_shared<Handler>());
        // The feature keeps its own share of the handler, so a test can still read what it
        // recorded after the session has gone.
        return handlers.back();
    }
    std::vector<std::uint64_t> tokens;
    std::vector<std::shared_ptr<Handler>> handlers;

private:
    const Capabilities bits_;
};

class SessionFeatureTest : public SessionFixture {
protected:
    const Device laptop = Device{DeviceKey(), "Laptop"};
    std::shared_ptr<RecordingFeature<MenuAsk>> menus =
        std::make_shared<RecordingFeature<MenuAsk>>(Capabilities::appMenus);
    std::shared_ptr<RecordingFeature<DockRequest>> dock =
        std::make_shared<RecordingFeature<DockRequest>>(Capabilities::dock);
    std::shared_ptr<Client> client;

    void SetUp() override {
        // Both fakes go into the environment before startSessions, which hands the environment to
        // admission and starts the server.
        environment->featureList = {menus, dock};
        environment->main = SessionEnvironment::MainDisplay{1, {1920, 1080}};
        // Keyed by 1, the id of the main display above, so the view a handler is shown can carry
        // both the display and its 1920 by 1080 area.
        environment->areas[1] = platform::ScreenRect{0, 0, 1920, 1080};
        startSessions();
        // Has to follow startSessions, which creates the permission store and the paired devices;
        // before it there is no store to set.
        permissions->set(DevicePermissions::everything, pair(laptop));
        client = connect(laptop, helloFor("Laptop"));
        ASSERT_TRUE(client->last<HelloAck>());
    }
    void send(ControlMessage message) {
        client->channel->send(std::move(message));
        // Nothing is delivered until the queue is drained, so after this the handlers' records and
        // the log can be read at once.
        queue->drain();
    }
    int saidCount(const std::string& part) const {
        return int(std::count_if(logs.begin(), logs.end(),
                                 [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
};

TEST_F(SessionFeatureTest, EachFeatureIsAnnouncedOpenedOnceAndGivenOnlyItsOwnKinds) {
    const auto& ack = *client->last<HelloAck>();
    EXPECT_TRUE(ack.capabilities.contains(Capabilities::appMenus));
    EXPECT_TRUE(ack.capabilities.contains(Capabilities::dock));
    EXPECT_FALSE(ack.capabilities.contains(Capabilities::windowBar)) << "no feature names it";
    ASSERT_EQ(menus->handlers.size(), 1u);
    ASSERT_EQ(dock->handlers.size(), 1u);
    // The handler is opened under the same token that the device got in its answer.
    EXPECT_EQ(menus->tokens, (std::vector<std::uint64_t>{ack.sessionToken}));

    send(ControlMessage(MenuAsk{3, {}, {}}));
    send(ControlMessage(DockRequest{true, {}}));
    // Neither fake takes this kind, so it must leave both lists at one entry and still not be
    // reported as unknown.
    send(ControlMessage(ClientOptions{}));
    EXPECT_EQ(menus->handlers[0]->taken.size(), 1u);
    EXPECT_EQ(dock->handlers[0]->taken.size(), 1u);
    EXPECT_EQ(saidCount("nothing here takes"), 0) << "the core took the options";

    openMedia(*client);
    ASSERT_TRUE(client->last<StreamInfo>());
    ASSERT_FALSE(menus->handlers[0]->shown.empty()) << "told what the device is shown";
    // A copy, since the handler's list may grow and move its elements while later messages are
    // sent.
    const auto shown = menus->handlers[0]->shown.back();
    EXPECT_EQ(shown.display, 1u);
    EXPECT_EQ(shown.area.width, 1920);
    EXPECT_EQ(shown.view, (std::pair<double, double>{64, 36})) << "the hello's view";

    send(ControlMessage(Bye{Bye::clientQuit, ""}));
    EXPECT_FALSE(session());
    // Exactly one, so both a missing end and a repeated one fail.
    EXPECT_EQ(menus->handlers[0]->ends, 1);
    EXPECT_EQ(dock->handlers[0]->ends, 1);
}

TEST_F(SessionFeatureTest, AKindNobodyTakesIsSaidOnceAndOnlyAFewKindsAreSaid) {
    // The window bar is not among this machine's features.
    for (int i = 0; i < 3; ++i)
        send(ControlMessage(WindowWatch{}));
    EXPECT_EQ(saidCount("messages of kind " + std::to_string(ControlMessage(WindowWatch{}).typeCode()) +
                        " from the client are ignored"),
              1);

    // A peer that sends a stream of made-up kinds gets seven more lines, one saying the rest are not said.
    for (std::uint16_t code = 900; code < 940; ++code) {
        // Each code is sent twice in a row, so a repeat must add no line within the stream either.
        send(ControlMessage(UnknownMessage{code, {}}));
        send(ControlMessage(UnknownMessage{code, {}}));
    }
    // One line for WindowWatch and seven for codes 900 to 906 make eight; 907 is the first code
    // left unsaid. The space after the number in the next two searches keeps a longer number from
    // matching.
    EXPECT_EQ(saidCount("from the client are ignored: nothing here takes them"), 8);
    EXPECT_EQ(saidCount("messages of kind 906 "), 1);
    EXPECT_EQ(saidCount("messages of kind 907 "), 0);
    EXPECT_EQ(saidCount("more kinds of message that nothing here takes"), 1);
    EXPECT_TRUE(session()) << "the session goes on";
}

} // namespace
} // namespace quorvane::host::testing
