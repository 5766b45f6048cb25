// The session menu's window fills as the model assembles them: a host that fills windows gets the asks the
// window's commands make, numbered in turn, and its answers reach the log; a host that does not gets none.
#include "ModelFixture.hpp"

#include "Client/Views/ScreenControls.hpp"
#include "QuorvaneKitTests/Session/ClientSessionFixture.hpp"

#include "QuorvaneKit/Protocol/WindowAskMessages.hpp"

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;
using quorvane::testing::FakeDatagrams;
using quorvane::testing::HostEnd;
using quorvane::testing::TempFolder;
using Phase = ClientSession::Phase;

namespace {

// Both ends run on manual queues, so nothing moves until a test calls settle() or advances the
// time. A test calls begin() first, then connect(), and only then runs commands.
struct WindowFillWiring : ModelFixture {
    TempFolder guardFolder;
    DeviceKey hostKey;
    // Shares main's clock, so advancing main moves the time the host end sees as well.
    std::shared_ptr<platform::ManualQueue> hostQ = platform::ManualQueue::make("host", main->clock());
    std::shared_ptr<HostEnd> hostEnd = std::make_shared<HostEnd>(
        hostKey, std::make_shared<HandshakeReplayGuard>(guardFolder / "replay"), hostQ);
    std::shared_ptr<FakeDatagrams> datagrams = std::make_shared<FakeDatagrams>();
    std::shared_ptr<ClientModel> model;

    // The order matters: the disconnect is posted while the model still exists and gets a settle
    // to run, then the model is dropped and what that posts is run too. The base comes last. The
    // model is null if a test ended before begin() made it.
    void TearDown() override {
        if (model) model->connection()->disconnect();
        settle();
        model.reset();
        settle();
        // Work still waiting for its time (the session's timers) goes with the queues, as at the end of a
        // run.
        for (const auto& queue : {hostQ, sessionQueue, main})
            queue->close();
        ModelFixture::TearDown();
    }
    void begin() {
        sessionConnector = hostEnd;
        sessionDatagrams = datagrams;
        auto env = environment({});
        model = ClientModel::make(std::move(env));
    }
    // Work on one queue can post to another, so rounds repeat until one runs nothing. The cap of
    // 50 keeps queues that feed each other forever from hanging the test. No time passes here.
    void settle() {
        for (int i = 0; i < 50; ++i)
            if (sessionQueue->drain() + hostQ->drain() + main->drain() == 0) break;
    }
    // A failed ASSERT only returns from this function, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void connect(Capabilities capabilities) {
        model->savedHosts()->setPaired({SavedHost("Studio", hostKey.publicKeyBytes(), {"10.0.0.5"})});
        model->connection()->connect("Studio");
        main->advance(std::chrono::milliseconds(350));
        settle();
        ASSERT_TRUE(hostEnd->channel);
        hostEnd->channel->send(studioAck(capabilities));
        settle();
        ASSERT_EQ(model->connection()->phase(), Phase::connected());
    }
};

} // namespace

TEST_F(WindowFillWiring, TheSessionMenusFillsReachAHostThatFillsWindows) {
    begin();
    ASSERT_NO_FATAL_FAILURE(connect(Capabilities::windowFill | Capabilities::windowFillPointer));
    ScreenControls controls(*model, standard, nullptr);
    ASSERT_TRUE(controls.facts().hostFillsAtPointer);
    controls.run(Command::fillWindow);
    controls.run(Command::putBackWindows);
    settle();
    EXPECT_EQ(hostEnd->all<WindowAsk>(),
              (std::vector<WindowAsk>{WindowAsk::forFillPointer(1), WindowAsk::forPutBack(2)}));

    // The answer carries number 1, which ties it to the fill and not to the put-back, numbered 2.
    hostEnd->channel->send(
        WindowAnswer(1, true, FractionRect{0, 0, 1, 1}, std::string(WindowAnswer::resized)));
    settle();
    const bool logged = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("window ask 1: the host found a window, resized") != std::string::npos;
    });
    EXPECT_TRUE(logged);
}

TEST_F(WindowFillWiring, AHostThatDoesNotFillGetsNoAsks) {
    begin();
    ASSERT_NO_FATAL_FAILURE(connect(Capabilities::input));
    ScreenControls controls(*model, standard, nullptr);
    EXPECT_FALSE(controls.facts().hostFillsWindows);
    // Run despite the fact above, to show that the commands themselves send nothing.
    controls.run(Command::fillWindow);
    controls.run(Command::putBackWindows);
    settle();
    EXPECT_TRUE(hostEnd->all<WindowAsk>().empty());
}
