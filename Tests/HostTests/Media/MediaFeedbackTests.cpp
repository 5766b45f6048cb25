// The session's media loop, through the session's own wiring: what the device reports moves the parity.

#include "../Session/SessionFixture.hpp"

namespace quorvane::host::testing {
namespace {

class MediaLoop : public SessionFixture {
protected:
    const Device laptop = Device{DeviceKey(), "Laptop"};
    std::shared_ptr<Client> client;

    void SetUp() override {
        startSessions();
        permissions->set(DevicePermissions::everything, pair(laptop));
        client = connect(laptop, helloFor("Laptop"));
        ASSERT_TRUE(client->last<HelloAck>());
        openMedia(*client);
        ASSERT_TRUE(session()->capture());
        client->received();
    }

    // Reports every 50 ms, each `expected` datagrams further on with `lost` of them missing.
    void report(int times, std::uint32_t expected, std::uint32_t lost) {
        for (int i = 0; i < times; ++i) {
            highest += expected;
            received += expected - lost;
            Feedback f;
            f.highestDatagramSeq = highest;
            f.datagramsReceived = received;
            sendMedia(*client, f.datagram(client->token));
            queue->advance(std::chrono::milliseconds(50));
        }
    }
    int parityOfNextPicture() {
        client->received();
        picture(0x102030 + ++shade);
        int parity = 0;
        for (const auto& d : client->received())
            parity += d.header.kind == MediaKind::parity ? 1 : 0;
        return parity;
    }

    std::uint32_t highest = 0, received = 0;
    int shade = 0;
};

TEST_F(MediaLoop, ParityFollowsTheReportedLossWithinAFewReportsAndLapsesWhenItStops) {
    report(1, 40, 0);
    EXPECT_EQ(parityOfNextPicture(), 0);
    // 5 % loss over 120 datagrams: 25 % parity at once, long before the rate's once-a-second step sees it.
    report(3, 40, 2);
    EXPECT_EQ(session()->mediaLoop().parityPercent(), 25);
    EXPECT_GE(parityOfNextPicture(), 1);
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& line) {
        return line.find("repair data 25% at once: 6 of the last 120 datagrams were lost") !=
               std::string::npos;
    }));
    // Too few datagrams to judge yet: nothing new. Clean reports let it lapse two seconds after the last loss
    // it saw, to what the rate's own ten-second window asks.
    report(1, 20, 5);
    EXPECT_EQ(session()->mediaLoop().parityPercent(), 25);
    report(60, 40, 0);
    EXPECT_LT(session()->rate().fecPercent(), 25);
    EXPECT_EQ(session()->mediaLoop().parityPercent(), int(session()->rate().fecPercent()));
}

// A slowly moving screen sends few datagrams: waiting for a hundred of them would leave seconds of pictures
// unprotected at a session's start, each loss costing a key frame.
TEST_F(MediaLoop, TheFirstLostDatagramStartsParityAtOnceAndAFullWindowSizesIt) {
    report(1, 10, 0);
    report(1, 10, 0);
    EXPECT_EQ(parityOfNextPicture(), 0);
    report(1, 10, 1);
    EXPECT_EQ(session()->mediaLoop().parityPercent(), 10);
    EXPECT_GE(parityOfNextPicture(), 1);
    // While parity is in force, a single loss among a few datagrams changes nothing; the hundredth datagram
    // since the window began sizes it from what the window saw (5 of 100: 25 %).
    report(1, 10, 1);
    EXPECT_EQ(session()->mediaLoop().parityPercent(), 10);
    report(6, 10, 0);
    report(1, 10, 3);
    EXPECT_EQ(session()->mediaLoop().parityPercent(), 25);
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& line) {
        return line.find("repair data 10% at once: 1 of the last 20 datagrams were lost") !=
               std::string::npos;
    }));
}

// The start rate is a guess: when the first reports show most of what was sent lost, the rate starts again at
// once from what reached the device, long before its once-a-second step; a second overload within two
// seconds is left to that step.
TEST_F(MediaLoop, AnOverloadIsAnsweredAtOnceFromWhatReachedTheDevice) {
    picture(0x102030);
    const auto before = session()->rate().bitrate();
    report(1, 10, 0);
    report(4, 50, 35);
    const auto after = session()->rate().bitrate();
    EXPECT_LT(after, before);
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& line) {
        return line.find("Mbps at once: 70% of the last 100 datagrams were lost") != std::string::npos;
    }));
    report(4, 50, 35);
    EXPECT_EQ(session()->rate().bitrate(), after) << "once in two seconds";
}

// An overload's loss is of the host's own making: parity would only take the pictures' place on a link that
// was overflowing. The quick parity its first reports bought ends with the answer, the rest of its loss
// buys none while it calms down, and loss after that buys parity again.
TEST_F(MediaLoop, AnOverloadsLossBuysNoParity) {
    picture(0x102030);
    report(1, 10, 0);
    report(1, 50, 35);
    ASSERT_GT(session()->mediaLoop().parityPercent(), 0) << "the first report's loss, before the answer";
    report(1, 50, 35);
    ASSERT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& line) {
        return line.find("Mbps at once") != std::string::npos;
    }));
    EXPECT_EQ(session()->mediaLoop().parityPercent(), 0);
    report(4, 50, 20);
    EXPECT_EQ(session()->mediaLoop().parityPercent(), 0) << "the overload's tail";
    report(40, 10, 0);
    report(1, 10, 1);
    report(9, 10, 0);
    EXPECT_GE(session()->mediaLoop().parityPercent(), 10) << "loss after the calm";
}

} // namespace
} // namespace quorvane::host::testing
