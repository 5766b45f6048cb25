// The decoder watch in the model as the viewer assembles it, with a session that reaches an in-memory host:
// each second's statistics (and the session's report of pictures waiting for the decoder) as the session
// gives them, and the frame rate the host is asked for as it arrives there.
#include "Client/Core/DecoderWatch.hpp"
#include "ClientTests/Model/ModelFixture.hpp"
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKitTests/Session/ClientSessionFixture.hpp"
#include "Support/TempFolder.hpp"

#include <fmt/format.h>

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;

// Named: the test files are compiled in batches, where file-local names would meet.
namespace decoderwatch {

// One second's figures of a decoder: how busy it was and how far behind the picture is.
ClientStats second(double busy, double behindMs, std::optional<StreamInfo> shown, double decodeMs = 9.5) {
    ClientStats stats;
    stats.fps = 100;
    stats.decodeBusy = busy;
    stats.latencyMs = behindMs;
    stats.decodeMs = decodeMs;
    stats.stream = std::move(shown);
    return stats;
}

struct DecoderWatchModel : ModelFixture {
    std::shared_ptr<platform::ManualQueue> hostQ = platform::ManualQueue::make("host", main->clock());
    quorvane::testing::TempFolder hostFolder;
    DeviceKey hostKey;
    std::shared_ptr<quorvane::testing::HostEnd> hostEnd;
    std::shared_ptr<quorvane::testing::FakeDatagrams> datagrams =
        std::make_shared<quorvane::testing::FakeDatagrams>();
    std::shared_ptr<ClientModel> model;

    // The session ends and every queue runs dry before the model goes, as at the end of a run.
    void TearDown() override {
        if (model) model->connection()->disconnect();
        settle();
        model.reset();
        settle();
        ModelFixture::TearDown();
    }

    void begin(std::vector<std::string> arguments = {}, double screenHz = 120) {
        hostEnd = std::make_shared<quorvane::testing::HostEnd>(
            hostKey, std::make_shared<HandshakeReplayGuard>(hostFolder / "replay"), hostQ);
        auto env = environment(std::move(arguments));
        env.screenMaxFrameRate = [screenHz] { return screenHz; };
        env.makeSession = [this](const std::string& host) {
            ClientSession::Setup setup;
            setup.hostName = host;
            setup.connector = hostEnd;
            setup.datagrams = datagrams;
            setup.callbackQueue = main;
            setup.sessionQueue = sessionQueue;
            setup.clock = SessionClock::manual(sessionQueue);
            setup.log = [this](std::string_view line) { lines.emplace_back(line); };
            return ViewerSession::make(setup, MediaSwitches{}, sessionQueue);
        };
        model = ClientModel::make(std::move(env));
        model->savedHosts()->setPaired({SavedHost("Studio", hostKey.publicKeyBytes(), {"10.0.0.5"})});
        settle();
    }
    void settle() {
        for (int i = 0; i < 60; ++i)
            if (sessionQueue->drain() + hostQ->drain() + main->drain() == 0) break;
    }
    void wait(double seconds) {
        main->advance(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
        settle();
    }
    // Connects, the host answers and its stream begins with `shown`; the first picture arrives.
    void connect(const StreamInfo& shown) {
        model->connection()->connect("Studio");
        wait(0.35);
        ASSERT_TRUE(hostEnd->channel) << "the session never reached the host";
        hostEnd->channel->send(studioAck(Capabilities::quality));
        settle();
        ASSERT_TRUE(model->connection()->connected());
        hostEnd->channel->send(ControlMessage(shown));
        settle();
        model->connection()->session()->callbacks().onFirstPicture();
        settle();
        hostEnd->received.clear();
    }
    // One statistics report from the live session, as it gives them once a second.
    void report(const ClientStats& stats) {
        model->connection()->session()->callbacks().onStats(stats);
        settle();
    }
    // The frame rates the host was asked for since the last look.
    std::vector<std::int64_t> asked() {
        std::vector<std::int64_t> out;
        for (const auto& options : hostEnd->all<ClientOptions>())
            if (options.fps) out.push_back(*options.fps);
        hostEnd->received.clear();
        return out;
    }
    std::optional<std::int64_t> cap() const { return model->connection()->quality().decodeCap(); }
    DecodeLimits limits() const { return DecodeLimits(standard); }
};

TEST_F(DecoderWatchModel, ASlowDecoderAt120IsHeldAt60UntilTheStreamChangesShape) {
    begin();
    model->settings()->setFrameRate(120);
    connect(testStream(2560, 1600, 120));
    EXPECT_EQ(model->connection()->quality().sentFrameRate(), 120);

    // One busy second with the picture not far behind is not enough; the second one is.
    report(second(0.95, 100, testStream(2560, 1600, 120)));
    EXPECT_FALSE(cap());
    EXPECT_EQ(model->decoderWatch()->behindReports(), 1);
    report(second(0.95, 100, testStream(2560, 1600, 120)));
    EXPECT_EQ(cap(), 60);
    EXPECT_TRUE(
        logged("decoding takes 9.5 ms a frame, too slow for 120 fps (decoder busy 95%, picture 100 ms "
               "behind): holding 60 fps for this stream"));
    EXPECT_EQ(asked(), std::vector<std::int64_t>{60});
    EXPECT_EQ(model->connection()->quality().effectiveFrameRate(), 60);
    // Remembered for streams of this size and colour, in the standard domain, without the older key.
    EXPECT_EQ(limits().limit("2560x1600"), 60);
    EXPECT_FALSE(standard->contains(DecodeLimits::oldKey));

    // The host now streams at 60: the same shape keeps the hold.
    report(second(0.5, 20, testStream(2560, 1600, 60)));
    EXPECT_EQ(cap(), 60);
    EXPECT_TRUE(asked().empty());

    // A new size ends it, and the asked rate goes back to the host.
    report(second(0.5, 20, testStream(1920, 1080, 60)));
    EXPECT_FALSE(cap());
    EXPECT_TRUE(logged("the stream changed; no longer holding the frame rate at 60"));
    EXPECT_EQ(asked(), std::vector<std::int64_t>{120});
    // And so does a change of colour format at the held size.
    report(second(0.95, 300, testStream(1920, 1080, 120)));
    EXPECT_EQ(cap(), 60);
    report(second(0.5, 20, testStream(1920, 1080, 60, true)));
    EXPECT_FALSE(cap());
}

TEST_F(DecoderWatchModel, TheRememberedLimitHoldsTheNextStreamOfTheSameShapeFromItsFirstReport) {
    begin();
    model->settings()->setFrameRate(120);
    connect(testStream(2560, 1600, 120));
    report(second(0.8, 300, testStream(2560, 1600, 120)));
    ASSERT_EQ(cap(), 60);
    model->connection()->disconnect();
    settle();

    hostEnd->channel.reset();
    connect(testStream(2560, 1600, 120));
    EXPECT_FALSE(cap()) << "a connect starts without a hold";
    EXPECT_EQ(model->connection()->quality().sentFrameRate(), 120);
    report(second(0.2, 10, testStream(2560, 1600, 120)));
    EXPECT_EQ(cap(), 60);
    EXPECT_TRUE(logged("this device did not keep up with 2560x1600 above 60 fps before: holding 60"));
    EXPECT_EQ(asked(), std::vector<std::int64_t>{60});

    // Another shape is not held; with 4:4:4 colour the size is a stream of its own.
    report(second(0.2, 10, testStream(2560, 1600, 60, true)));
    EXPECT_FALSE(cap());
    EXPECT_EQ(asked(), std::vector<std::int64_t>{120});

    // The user's own choice of frame rate lets go of the hold and forgets the present stream's limit.
    report(second(0.2, 10, testStream(2560, 1600, 120)));
    ASSERT_EQ(cap(), 60);
    EXPECT_EQ(asked(), std::vector<std::int64_t>{60});
    model->settings()->setFrameRate(90);
    settle();
    EXPECT_FALSE(cap());
    EXPECT_FALSE(limits().limit("2560x1600"));
    EXPECT_EQ(asked(), std::vector<std::int64_t>{90});
}

TEST_F(DecoderWatchModel, ARememberedLimitAtOrAboveTheAskedRateChangesNothing) {
    limits().remember("2560x1600", 60);
    begin({"--fps", "60"});
    connect(testStream(2560, 1600, 60));
    report(second(0.2, 10, testStream(2560, 1600, 60)));
    EXPECT_FALSE(cap());
    EXPECT_TRUE(asked().empty());
}

// Reports in a row at one asked rate: decoder busy share and picture delay; the hold after the last, and the
// frame rates the host was asked for on the way.
struct BehindCase {
    const char* name;
    std::int64_t fps;
    std::vector<std::pair<double, double>> reports;
    std::optional<std::int64_t> heldAt;
    std::vector<std::int64_t> asked;
    std::vector<std::string> arguments = {};
};

struct DecoderWatchReports : DecoderWatchModel, ::testing::WithParamInterface<BehindCase> {};

TEST_P(DecoderWatchReports, HoldsOnlyWhenTheDecoderStaysOverloaded) {
    const auto& c = GetParam();
    auto arguments = c.arguments;
    arguments.push_back("--fps");
    arguments.push_back(std::to_string(c.fps));
    begin(arguments);
    connect(testStream(1920, 1080, c.fps));
    for (const auto& [busy, behind] : c.reports)
        report(second(busy, behind, testStream(1920, 1080, c.fps)));
    EXPECT_EQ(cap(), c.heldAt);
    EXPECT_EQ(asked(), c.asked);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecoderWatchReports,
    ::testing::Values(
        BehindCase{"OneBusyReportThenAnEasyOne", 60, {{0.95, 100}, {0.6, 100}, {0.95, 100}}, {}, {}},
        BehindCase{"FarBehindHoldsAtTheFirstReport", 60, {{0.8, 300}}, 30, {30}},
        BehindCase{"BusyButNotBehind", 60, {{0.8, 100}, {0.8, 100}, {0.8, 100}}, {}, {}},
        BehindCase{"BusyAndBehindTwice", 60, {{0.8, 200}, {0.8, 200}}, 30, {30}},
        BehindCase{"AtThirtyThereIsNothingLower", 30, {{0.99, 900}, {0.99, 900}}, {}, {}},
        BehindCase{"At120ItHoldsAt60ThenAt30", 120, {{0.95, 300}, {0.95, 300}}, 30, {60, 30}},
        BehindCase{"TheTestSwitchNeverHolds", 60, {{0.99, 900}, {0.99, 900}}, {}, {}, {"--no-decode-cap"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The session's report that decoded pictures waited too long: the decode time against the frame's time.
struct WaitCase {
    std::int64_t fps;
    double decodeMs;
    std::optional<std::int64_t> heldAt;
    std::string line;
};

TEST_F(DecoderWatchModel, PicturesWaitingForTheDecoderHoldByTheDecodeTime) {
    for (const auto& c : {
             WaitCase{60, 10, {}, "decoding takes 10.0 ms a frame, which fits 60 fps: the frame rate stays"},
             WaitCase{
                 60, 14, 30,
                 "decoding takes 14.0 ms a frame, too slow for 60 fps (pictures waited 400 ms): holding 30 "
                 "fps for this stream"},
             WaitCase{
                 120, 12, 60,
                 "decoding takes 12.0 ms a frame, too slow for 120 fps (pictures waited 400 ms): holding 60 "
                 "fps for this stream"},
         }) {
        SCOPED_TRACE(c.line);
        lines.clear();
        begin({"--fps", std::to_string(c.fps)});
        connect(testStream(3024, 1964, c.fps, true));
        model->connection()->session()->callbacks().onDecoderBehind(400, c.decodeMs);
        settle();
        EXPECT_TRUE(logged(c.line));
        EXPECT_EQ(cap(), c.heldAt);
        if (c.heldAt) {
            EXPECT_EQ(limits().limit("3024x1964 4:4:4"), c.heldAt);
        }
        model->connection()->disconnect();
        settle();
        hostEnd->channel.reset();
        standard->remove(DecodeLimits::key);
    }
}

TEST_F(DecoderWatchModel, RememberedLimitsOfAnotherShapeCountAsNone) {
    begin();
    standard->set(DecodeLimits::key, "not a dictionary");
    EXPECT_TRUE(limits().all().empty());
    standard->set(DecodeLimits::oldKey, nlohmann::json::object({{"1280x800", 30}}));
    limits().remember("1280x800", 60);
    EXPECT_EQ(limits().all(), (std::map<std::string, std::int64_t>{{"1280x800", 60}}));
    EXPECT_FALSE(standard->contains(DecodeLimits::oldKey));
}

} // namespace decoderwatch
