#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Crypto/HandshakeReplayGuard.hpp"
#include "QuorvaneKit/Crypto/Noise.hpp"
#include "Support/Processes.hpp"
#include "Support/TempFolder.hpp"

#include <fstream>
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

Bytes fileBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::filesystem::path& file, const Bytes& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A damaged or hostile file is neither trusted nor lost: it is kept aside and the guard starts empty.
TEST(HandshakeReplayGuardTests, AnUnreadableFileIsKeptAsideAndNeverTrusted) {
    TempFolder temp;
    const auto file = temp / "guard";
    {
        HandshakeReplayGuard guard(file, 4);
        ASSERT_TRUE(guard.admit(keyNumber(1)));
    }
    const Bytes good = fileBytes(file);
    ASSERT_EQ(good.size(), 12u + 4 * 32);

    auto claiming = [&](std::uint32_t capacity, std::uint32_t next) {
        Bytes bytes = good;
        ByteWriter header(8);
        header.u32(capacity);
        header.u32(next);
        std::copy(header.data().begin(), header.data().end(), bytes.begin() + 4);
        return bytes;
    };
    Bytes badMagic = good;
    badMagic[0] ^= 1;
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"huge capacity", claiming(0xFFFFFFFF, 0)},
        {"capacity beyond the file", claiming(5, 0)},
        {"zero capacity", claiming(0, 0)},
        {"next slot beyond the ring", claiming(4, 4)},
        {"damaged magic", badMagic},
        {"truncated", Bytes(good.begin(), good.begin() + 40)},
    };
    int copies = 0;
    for (const auto& [name, bytes] : cases) {
        writeBytes(file, bytes);
        HandshakeReplayGuard guard(file, 4);
        EXPECT_FALSE(guard.hasSeen(keyNumber(1))) << name;
        EXPECT_TRUE(guard.admit(keyNumber(2))) << name;
        const auto aside = copies == 0 ? temp / "guard.unreadable"
                                       : temp / ("guard.unreadable." + std::to_string(copies + 1));
        ++copies;
        EXPECT_EQ(fileBytes(aside), bytes) << name;
    }
    // The file is ours again.
    EXPECT_TRUE(HandshakeReplayGuard(file, 4).hasSeen(keyNumber(2)));
}

// Guards on one file (one process or several) share it: none detaches another, and each sees the others'.
TEST(HandshakeReplayGuardTests, GuardsOnOneFileShareTheirMemory) {
    TempFolder temp;
    const auto file = temp / "guard";
    {
        HandshakeReplayGuard first(file, 64), second(file, 64);
        EXPECT_TRUE(first.admit(keyNumber(1)));
        EXPECT_TRUE(second.admit(keyNumber(2)));
        EXPECT_FALSE(first.admit(keyNumber(2)));
        EXPECT_FALSE(second.admit(keyNumber(1)));
        EXPECT_TRUE(first.admit(keyNumber(3)));
    }
    const int failed = quorvane::testing::failuresInProcesses(3, [&](int p) {
        HandshakeReplayGuard guard(file, 64);
        for (int n = 0; n < 10; ++n)
            if (!guard.admit(keyNumber(10 + p * 10 + n))) return false;
        return true;
    });
    EXPECT_EQ(failed, 0);
    HandshakeReplayGuard restarted(file, 64);
    for (int n : {1, 2, 3})
        EXPECT_TRUE(restarted.hasSeen(keyNumber(n))) << n;
    for (int n = 10; n < 40; ++n)
        EXPECT_TRUE(restarted.hasSeen(keyNumber(n))) << n;
}

} // namespace
} // namespace quorvane
