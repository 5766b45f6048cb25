#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Crypto/HandshakeReplayGuard.hpp"
#include "QuorvaneKit/Crypto/Noise.hpp"
#include "Support/Processes.hpp"
#include "Support/TempFolder.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quorvane {
namespace {

using quorvane::testing::TempFolder;
using Verdict = HandshakeReplayGuard::Verdict;

Bytes keyNumber(int n) {
    Bytes key(32, 0);
    key[0] = static_cast<std::uint8_t>(n);
    key[1] = static_cast<std::uint8_t>(n >> 8);
    key[31] = 0xee;
    return key;
}

Bytes callerNumber(int n) {
    Bytes key(32, 0xc0);
    key[0] = static_cast<std::uint8_t>(n);
    return key;
}

const Bytes laptop = callerNumber(1);
const Bytes phone = callerNumber(2);

Bytes fileBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::filesystem::path& file, const Bytes& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The process log sent to a file of its own.
struct LogCapture {
    TempFolder folder;
    std::filesystem::path file = folder / "log";
    LogCapture() {
        FileLog::shared().setEcho(false);
        FileLog::shared().open(file);
    }
    std::size_t count(const std::string& part) const {
        std::ifstream in(file);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.find(part) != std::string::npos) ++n;
        return n;
    }
};

// A file of the layout earlier versions wrote: one ring for every caller.
Bytes oldFile(std::uint32_t capacity, std::uint32_t next, const std::vector<std::pair<int, int>>& slots) {
    ByteWriter out;
    out.bytes(std::array<std::uint8_t, 4>{'Q', 'V', 'R', 'G'});
    out.u32(capacity);
    out.u32(next);
    std::vector<Bytes> ring(capacity, Bytes(32, 0));
    for (const auto& [slot, key] : slots)
        ring[static_cast<std::size_t>(slot)] = keyNumber(key);
    for (const auto& key : ring)
        out.bytes(key);
    return out.take();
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
        EXPECT_EQ(guard.admit(device.publicKeyBytes(), *responder.remoteEphemeral()), Verdict::admitted);

        // The copy authenticates just as well; only the guard tells it apart.
        HandshakeResponder again(host);
        again.readMessage(captured);
        EXPECT_EQ(guard.admit(device.publicKeyBytes(), *again.remoteEphemeral()), Verdict::seenBefore);

        HandshakeInitiator fresh(device, host.publicKeyBytes());
        HandshakeResponder other(host);
        other.readMessage(fresh.writeMessage({}));
        EXPECT_EQ(guard.admit(device.publicKeyBytes(), *other.remoteEphemeral()), Verdict::admitted);
        EXPECT_EQ(guard.admit(device.publicKeyBytes(), Bytes(31, 1)), Verdict::seenBefore) << "not a key";
    }
    HandshakeReplayGuard restarted(temp / "guard");
    HandshakeResponder afterRestart(host);
    afterRestart.readMessage(captured);
    EXPECT_EQ(restarted.admit(device.publicKeyBytes(), *afterRestart.remoteEphemeral()), Verdict::seenBefore);
}

// Each caller has a ring of its own: a busy device (or one that was made to dial a great deal) pushes out
// only its own oldest entries.
TEST(HandshakeReplayGuardTests, EachCallerKeepsItsNewestEntriesAndNoneCanPushOutAnothers) {
    TempFolder temp;
    {
        HandshakeReplayGuard guard(temp / "guard", 3);
        EXPECT_EQ(guard.admit(phone, keyNumber(100)), Verdict::admitted);
        for (int n = 1; n <= 50; ++n)
            ASSERT_EQ(guard.admit(laptop, keyNumber(n)), Verdict::admitted) << n;
        EXPECT_EQ(guard.admit(phone, keyNumber(100)), Verdict::seenBefore) << "the phone's entry stays";
        for (int n : {48, 49, 50})
            EXPECT_EQ(guard.admit(laptop, keyNumber(n)), Verdict::seenBefore) << n;
    }
    HandshakeReplayGuard same(temp / "guard", 3);
    for (int n : {48, 49, 50, 100})
        EXPECT_EQ(same.admit(laptop, keyNumber(n)), Verdict::seenBefore) << n;
    EXPECT_EQ(same.admit(laptop, keyNumber(47)), Verdict::admitted) << "older than the laptop's three";

    // A smaller guard over the same file keeps each caller's newest entries.
    HandshakeReplayGuard smaller(temp / "guard", 2);
    EXPECT_EQ(smaller.admit(laptop, keyNumber(47)), Verdict::seenBefore);
    EXPECT_EQ(smaller.admit(laptop, keyNumber(50)), Verdict::seenBefore);
    EXPECT_EQ(smaller.admit(laptop, keyNumber(49)), Verdict::admitted);
    EXPECT_EQ(smaller.admit(phone, keyNumber(100)), Verdict::seenBefore);
}

TEST(HandshakeReplayGuardTests, TheCallerAdmittedLongestAgoMakesRoomForANewOne) {
    TempFolder temp;
    HandshakeReplayGuard guard(temp / "guard", 1);
    const int most = static_cast<int>(HandshakeReplayGuard::mostCallers);
    for (int c = 0; c < most; ++c)
        ASSERT_EQ(guard.admit(callerNumber(c), keyNumber(c)), Verdict::admitted);
    // The first caller comes back, so the second is now the one admitted longest ago.
    ASSERT_EQ(guard.admit(callerNumber(0), keyNumber(1000)), Verdict::admitted);
    ASSERT_EQ(guard.admit(callerNumber(most), keyNumber(most)), Verdict::admitted);

    HandshakeReplayGuard restarted(temp / "guard", 1);
    EXPECT_EQ(restarted.admit(callerNumber(0), keyNumber(1000)), Verdict::seenBefore);
    EXPECT_EQ(restarted.admit(callerNumber(2), keyNumber(2)), Verdict::seenBefore);
    EXPECT_EQ(restarted.admit(callerNumber(most), keyNumber(most)), Verdict::seenBefore);
    EXPECT_EQ(restarted.admit(callerNumber(1), keyNumber(1)), Verdict::admitted) << "its memory made room";
}

// The file of earlier versions is read (its entries guard every caller) and rewritten in the present layout;
// what it held is still refused after that.
TEST(HandshakeReplayGuardTests, AFileOfTheEarlierLayoutIsReadAndCarriedOver) {
    TempFolder temp;
    const auto file = temp / "guard";
    writeBytes(file, oldFile(4, 1, {{0, 1}, {1, 2}, {3, 3}}));
    {
        HandshakeReplayGuard guard(file, 8);
        for (int n : {1, 2, 3})
            EXPECT_EQ(guard.admit(phone, keyNumber(n)), Verdict::seenBefore) << n;
        const Bytes now = fileBytes(file);
        ASSERT_GE(now.size(), 4u);
        EXPECT_EQ(std::string(now.begin(), now.begin() + 4), "QVR2");
        EXPECT_EQ(guard.admit(phone, keyNumber(4)), Verdict::admitted);
    }
    HandshakeReplayGuard restarted(file, 8);
    for (int n : {1, 2, 3, 4})
        EXPECT_EQ(restarted.admit(laptop, keyNumber(n)), Verdict::seenBefore) << n;
}

// A file cut short (a full disk, a crash mid-copy) keeps every entry it still holds whole; the file as found
// is kept aside.
TEST(HandshakeReplayGuardTests, AFileCutShortKeepsTheEntriesItStillHolds) {
    TempFolder temp;
    const auto file = temp / "guard";
    {
        HandshakeReplayGuard guard(file, 4);
        for (int n : {1, 2, 3})
            ASSERT_EQ(guard.admit(laptop, keyNumber(n)), Verdict::admitted);
        for (int n : {11, 12, 13})
            ASSERT_EQ(guard.admit(phone, keyNumber(n)), Verdict::admitted);
    }
    const Bytes whole = fileBytes(file);
    // Header, the laptop's ring, the phone's header and its first slot and a half.
    const std::size_t group = 48 + 4 * 32;
    const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(16 + group + 48 + 32 + 16));
    writeBytes(file, cut);
    const Bytes oldCut = [] {
        const Bytes all = oldFile(4, 0, {{0, 21}, {1, 22}, {2, 23}});
        return Bytes(all.begin(), all.begin() + 12 + 2 * 32 + 5);
    }();

    LogCapture log;
    {
        HandshakeReplayGuard guard(file, 4);
        for (int n : {1, 2, 3, 11})
            EXPECT_EQ(guard.admit(laptop, keyNumber(n)), Verdict::seenBefore) << n;
        EXPECT_EQ(guard.admit(phone, keyNumber(12)), Verdict::admitted) << "not in the file any more";
    }
    EXPECT_EQ(fileBytes(temp / "guard.unreadable"), cut);
    EXPECT_EQ(log.count("was cut short; kept the 4 entries it still held"), 1u);
    HandshakeReplayGuard restarted(file, 4);
    for (int n : {1, 2, 3, 11, 12})
        EXPECT_EQ(restarted.admit(laptop, keyNumber(n)), Verdict::seenBefore) << n;

    writeBytes(file, oldCut);
    HandshakeReplayGuard fromOld(file, 4);
    EXPECT_EQ(fromOld.admit(laptop, keyNumber(21)), Verdict::seenBefore);
    EXPECT_EQ(fromOld.admit(laptop, keyNumber(22)), Verdict::seenBefore);
    EXPECT_EQ(fromOld.admit(laptop, keyNumber(23)), Verdict::admitted);
    EXPECT_EQ(fileBytes(temp / "guard.unreadable.2"), oldCut);
}

// A damaged file is kept aside, and every entry it still holds whole stays refused: a damaged header loses
// none of them (a file cut inside its header holds none). What a hostile file adds only refuses more.
TEST(HandshakeReplayGuardTests, ADamagedFileKeepsEveryEntryItStillHolds) {
    TempFolder temp;
    const auto file = temp / "guard";
    {
        HandshakeReplayGuard guard(file, 4);
        ASSERT_EQ(guard.admit(laptop, keyNumber(1)), Verdict::admitted);
        ASSERT_EQ(guard.admitStranger(phone, keyNumber(2)), Verdict::admitted);
    }
    const Bytes good = fileBytes(file);
    ASSERT_EQ(good.size(), 16u + 48 + 4 * 32);

    // Fields of the one caller's header: capacity at 48, next slot at 52.
    auto with = [&](std::size_t at, std::uint32_t value) {
        Bytes bytes = good;
        ByteWriter field(4);
        field.u32(value);
        std::copy(field.data().begin(), field.data().end(), bytes.begin() + static_cast<long>(at));
        return bytes;
    };
    auto longer = good;
    longer.push_back(0);
    Bytes twice = good;
    twice.insert(twice.end(), good.begin() + 16, good.end());
    twice[15] = 2;
    std::vector<std::pair<std::string, Bytes>> cases = {
        {"huge capacity", with(48, 0xFFFFFFFF)},
        {"zero capacity", with(48, 0)},
        {"next slot beyond the ring", with(52, 4)},
        {"more callers than are kept", with(12, HandshakeReplayGuard::mostCallers + 2)},
        {"one caller twice", twice},
        {"longer than it says", longer},
        {"old layout beyond its ring",
         [] {
             auto bytes = oldFile(2, 0, {{0, 1}});
             bytes.push_back(0);
             return bytes;
         }()},
    };
    // Every byte of the file's header and of the caller's, each damaged in turn.
    for (std::size_t at = 0; at < 16 + 48; ++at) {
        Bytes damaged = good;
        damaged[at] ^= 0x41;
        cases.emplace_back("header byte " + std::to_string(at), damaged);
    }
    int copies = 0;
    for (const auto& [name, bytes] : cases) {
        writeBytes(file, bytes);
        HandshakeReplayGuard guard(file, 4);
        EXPECT_EQ(guard.admit(laptop, keyNumber(1)), Verdict::seenBefore) << name;
        EXPECT_EQ(guard.admit(laptop, keyNumber(100 + copies)), Verdict::admitted) << name;
        const auto aside =
            temp / (copies == 0 ? "guard.unreadable" : "guard.unreadable." + std::to_string(copies + 1));
        if (std::filesystem::exists(aside)) {
            EXPECT_EQ(fileBytes(aside), bytes) << name;
            ++copies;
        }
    }
    EXPECT_GE(copies, 7) << "each file that could not be read as it stands is kept";
    writeBytes(file, Bytes(good.begin(), good.begin() + 10));
    EXPECT_EQ(HandshakeReplayGuard(file, 4).admit(laptop, keyNumber(1)), Verdict::admitted)
        << "cut inside its header, the file held nothing whole";

    // The strangers' file keeps its entries whatever its header says.
    const auto strangers = temp / "guard-strangers";
    Bytes theirs = fileBytes(strangers);
    ASSERT_GT(theirs.size(), 16u);
    for (const std::size_t at : {0, 5, 12, 13}) {
        Bytes damaged = theirs;
        damaged[at] ^= 0xFF;
        writeBytes(strangers, damaged);
        EXPECT_EQ(HandshakeReplayGuard(file, 4).admitStranger(phone, keyNumber(2)), Verdict::seenBefore)
            << at;
    }
}

// A stranger's first messages are remembered too: one captured before a device was paired is refused once it
// is, after a restart, and however many strangers call after its pairing. One stranger calling a great deal
// pushes out only its own entries; only a crowd of strangers larger than their memory pushes out another's.
TEST(HandshakeReplayGuardTests, WhatACallerSentBeforeItWasPairedStaysRefusedOnceItIs) {
    TempFolder temp;
    const auto file = temp / "guard";
    constexpr std::size_t strangerEntries = 16;
    {
        HandshakeReplayGuard guard(file, 4, strangerEntries);
        EXPECT_EQ(guard.admitStranger(laptop, keyNumber(1)), Verdict::admitted);
        EXPECT_EQ(guard.admitStranger(laptop, keyNumber(1)), Verdict::seenBefore) << "a stranger's replay";
        EXPECT_EQ(guard.admit(laptop, keyNumber(1)), Verdict::seenBefore) << "paired since";
    }
    HandshakeReplayGuard guard(file, 4, strangerEntries);
    EXPECT_EQ(guard.admit(laptop, keyNumber(1)), Verdict::seenBefore) << "after a restart";
    for (int n = 0; n < 100; ++n)
        ASSERT_EQ(guard.admitStranger(phone, keyNumber(100 + n)), Verdict::admitted) << n;
    EXPECT_EQ(guard.admit(laptop, keyNumber(1)), Verdict::seenBefore)
        << "the busy stranger pushed out its own";
    EXPECT_EQ(guard.admit(phone, keyNumber(100)), Verdict::admitted);
    EXPECT_EQ(guard.admit(phone, keyNumber(199)), Verdict::seenBefore);

    guard.becamePaired(laptop);
    for (int c = 0; c < 2 * static_cast<int>(strangerEntries); ++c)
        ASSERT_EQ(guard.admitStranger(callerNumber(10 + c), keyNumber(1000 + c)), Verdict::admitted) << c;
    EXPECT_EQ(guard.admit(laptop, keyNumber(1)), Verdict::seenBefore) << "the paired device's own now";
    EXPECT_EQ(guard.admit(callerNumber(3), keyNumber(198)), Verdict::admitted)
        << "a crowd larger than the strangers' memory";
    EXPECT_EQ(HandshakeReplayGuard(file, 4, strangerEntries).admit(laptop, keyNumber(1)),
              Verdict::seenBefore);
}

// Without its lock the guard still refuses what it remembers, and refuses every fresh first message too,
// since it could not remember it past a restart: one log line when that starts, one when it ends.
TEST(HandshakeReplayGuardTests, WithoutItsLockItFailsClosed) {
    TempFolder temp;
    const auto file = temp / "guard";
    {
        HandshakeReplayGuard guard(file);
        ASSERT_EQ(guard.admit(laptop, keyNumber(1)), Verdict::admitted);
    }
    // Something in the lock file's place: no lock can be taken, whoever runs the test.
    std::filesystem::remove(temp / "guard.lock");
    std::filesystem::create_directory(temp / "guard.lock");
    LogCapture log;
    HandshakeReplayGuard guard(file);
    EXPECT_EQ(guard.admit(laptop, keyNumber(1)), Verdict::seenBefore);
    EXPECT_EQ(guard.admit(laptop, keyNumber(2)), Verdict::notRecorded);
    EXPECT_EQ(guard.admit(phone, keyNumber(3)), Verdict::notRecorded);
    EXPECT_EQ(guard.admitStranger(callerNumber(9), keyNumber(4)), Verdict::notRecorded);
    EXPECT_EQ(log.count("handshake replay guard: " + file.string() + ": cannot lock it"), 1u);

    std::filesystem::remove(temp / "guard.lock");
    EXPECT_EQ(guard.admit(laptop, keyNumber(2)), Verdict::admitted);
    EXPECT_EQ(log.count("records handshakes again"), 1u);
    EXPECT_EQ(HandshakeReplayGuard(file).admit(phone, keyNumber(2)), Verdict::seenBefore);

    // Something in the guard file's own place fails closed the same way.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    HandshakeReplayGuard overFolder(file);
    EXPECT_EQ(overFolder.admit(laptop, keyNumber(9)), Verdict::notRecorded);
    EXPECT_TRUE(std::filesystem::is_directory(file));
}

// Drops the powers that let the super-user write where the permissions say no.
bool withoutOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        data[cap / 32].effective &= ~(1u << (cap % 32));
        data[cap / 32].permitted &= ~(1u << (cap % 32));
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

// A read-only data folder (made read-only after the guard had recorded ten first messages): a guard started
// there still refuses all ten, and admits nothing it cannot record.
TEST(HandshakeReplayGuardTests, InAReadOnlyFolderItRemembersEverythingAndAdmitsNothing) {
    TempFolder temp;
    const auto folder = temp / "data";
    const auto file = folder / "guard";
    {
        HandshakeReplayGuard guard(file);
        for (int n = 1; n <= 10; ++n)
            ASSERT_EQ(guard.admit(laptop, keyNumber(n)), Verdict::admitted);
    }
    std::filesystem::remove(folder / "guard.lock");
    ::chmod(file.c_str(), 0444);
    ::chmod(folder.c_str(), 0555);
    const auto report = temp / "report";
    const int failed = quorvane::testing::failuresInProcesses(1, [&](int) {
        if (!withoutOverride()) return false;
        HandshakeReplayGuard guard(file);
        std::ofstream out(report);
        for (int n = 1; n <= 10; ++n)
            out << (guard.admit(laptop, keyNumber(n)) == Verdict::seenBefore ? "refused " : "ADMITTED ");
        out << (guard.admit(laptop, keyNumber(11)) == Verdict::notRecorded ? "fresh-refused"
                                                                           : "FRESH-ADMITTED");
        return true;
    });
    ::chmod(folder.c_str(), 0755);
    ASSERT_EQ(failed, 0);
    std::ifstream in(report);
    std::stringstream said;
    said << in.rdbuf();
    std::string expected;
    for (int n = 1; n <= 10; ++n)
        expected += "refused ";
    EXPECT_EQ(said.str(), expected + "fresh-refused");
}

// Guards on one file (one process or several) share it: none detaches another, and each sees the others'.
TEST(HandshakeReplayGuardTests, GuardsOnOneFileShareTheirMemory) {
    TempFolder temp;
    const auto file = temp / "guard";
    {
        HandshakeReplayGuard first(file, 64), second(file, 64);
        EXPECT_EQ(first.admit(laptop, keyNumber(1)), Verdict::admitted);
        EXPECT_EQ(second.admit(phone, keyNumber(2)), Verdict::admitted);
        EXPECT_EQ(first.admit(phone, keyNumber(2)), Verdict::seenBefore);
        EXPECT_EQ(second.admit(laptop, keyNumber(1)), Verdict::seenBefore);
        EXPECT_EQ(first.admit(laptop, keyNumber(3)), Verdict::admitted);
    }
    const int failed = quorvane::testing::failuresInProcesses(3, [&](int p) {
        HandshakeReplayGuard guard(file, 64);
        for (int n = 0; n < 10; ++n)
            if (guard.admit(callerNumber(10 + p), keyNumber(10 + p * 10 + n)) != Verdict::admitted)
                return false;
        return true;
    });
    EXPECT_EQ(failed, 0);
    HandshakeReplayGuard restarted(file, 64);
    for (int n : {1, 2, 3})
        EXPECT_EQ(restarted.admit(laptop, keyNumber(n)), Verdict::seenBefore) << n;
    for (int n = 10; n < 40; ++n)
        EXPECT_EQ(restarted.admit(laptop, keyNumber(n)), Verdict::seenBefore) << n;
}

} // namespace
} // namespace quorvane
