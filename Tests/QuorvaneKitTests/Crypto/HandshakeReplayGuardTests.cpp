#include "QuorvaneKit/Crypto/HandshakeReplayGuard.hpp"
#include "QuorvaneKit/Crypto/Noise.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

using quorvane::testing::TempFolder;

Bytes keyNumber(int n) {
    Bytes key(32, 0);
    key[0] = static_cast<std::uint8_t>(n);
    key[31] = 0xee;
    return key;
}

TEST(HandshakeReplayGuardTests, ReplayedFirstMessageIsRefusedEvenAfterARestart) {
    TempFolder temp;
    const DeviceKey device, host;
    HandshakeInitiator initiator(device, host.publicKeyBytes());
    const Bytes captured = initiator.writeMessage(asBytes(R"({"intent":"lock","name":"Mac"})"));

    // The genuine message is read by the host and admitted.
    {
        HandshakeReplayGuard guard(temp / "guard");
        HandshakeResponder responder(host);
        responder.readMessage(captured);
        EXPECT_TRUE(guard.admit(*responder.remoteEphemeral()));

        // The copy authenticates just as well; only the guard tells it apart.
        HandshakeResponder again(host);
        again.readMessage(captured);
        EXPECT_FALSE(guard.admit(*again.remoteEphemeral()));

        HandshakeInitiator fresh(device, host.publicKeyBytes());
        HandshakeResponder other(host);
        other.readMessage(fresh.writeMessage({}));
        EXPECT_TRUE(guard.admit(*other.remoteEphemeral()));
    }
    HandshakeReplayGuard restarted(temp / "guard");
    HandshakeResponder afterRestart(host);
    afterRestart.readMessage(captured);
    EXPECT_FALSE(restarted.admit(*afterRestart.remoteEphemeral()));
}

TEST(HandshakeReplayGuardTests, RemembersTheNewestWithinItsCapacity) {
    TempFolder temp;
    {
        HandshakeReplayGuard guard(temp / "guard", 3);
        for (int n = 1; n <= 5; ++n)
            EXPECT_TRUE(guard.admit(keyNumber(n)));
        EXPECT_FALSE(guard.hasSeen(keyNumber(2)));
        EXPECT_TRUE(guard.hasSeen(keyNumber(3)));
        EXPECT_FALSE(guard.admit(keyNumber(5)));
        EXPECT_FALSE(guard.admit(Bytes(31, 1)));
    }
    HandshakeReplayGuard same(temp / "guard", 3);
    for (int n : {3, 4, 5})
        EXPECT_TRUE(same.hasSeen(keyNumber(n))) << n;
    EXPECT_FALSE(same.hasSeen(keyNumber(2)));

    // A smaller guard over the same file keeps the newest entries.
    HandshakeReplayGuard smaller(temp / "guard", 2);
    EXPECT_FALSE(smaller.hasSeen(keyNumber(3)));
    EXPECT_TRUE(smaller.hasSeen(keyNumber(4)));
    EXPECT_TRUE(smaller.hasSeen(keyNumber(5)));
}

TEST(HandshakeReplayGuardTests, WorksInMemoryWhenTheFileCannotBeUsed) {
    TempFolder temp;
    std::filesystem::create_directories(temp / "guard");
    HandshakeReplayGuard guard(temp / "guard");
    EXPECT_TRUE(guard.admit(keyNumber(1)));
    EXPECT_FALSE(guard.admit(keyNumber(1)));
    EXPECT_TRUE(std::filesystem::is_directory(temp / "guard"));
}

} // namespace
} // namespace quorvane
