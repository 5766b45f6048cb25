#include "Platform/Session/SessionBus.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace quorvane::platform {
namespace sessionbustests {

// A socket file at `path`, as a bus daemon makes one when it binds its address.
bool bindSocket(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// Whether `fd` turns readable within `timeoutMs`. The watch's events are queued by the call that makes or
// removes the file, so a check with no time at all right after it sees them, and a generous one returns as
// soon as they are there.
bool readable(int fd, int timeoutMs) {
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, timeoutMs) == 1 && (ready.revents & POLLIN);
}

// The waits a BusReturn hands out after failed tries, until it has none left (-1).
std::vector<int> waitsUntilNone(BusReturn& back) {
    std::vector<int> waits;
    for (int wait = back.nextTry(); wait >= 0 && waits.size() < 1000; wait = back.nextTry())
        waits.push_back(wait);
    return waits;
}

constexpr int generousMs = 10'000;

// The old daemon's socket is there when the connection is lost; the daemon ends (its socket goes), other
// files come and go in the folder, and a new daemon makes the socket again, in place or by a rename.
TEST(BusReturn, TriesShortlyAfterALossThenAgainEachTimeTheSocketIsMadeAnew) {
    quorvane::testing::TempFolder folder;
    const auto socket = folder / "bus";
    ASSERT_TRUE(bindSocket(socket));
    BusReturn back("unix:path=" + socket.string() + ",guid=0123456789abcdef0123456789abcdef");
    ASSERT_GE(back.fd(), 0);
    EXPECT_FALSE(readable(back.fd(), 0)) << "nothing was made since the watch began";

    // Shortly after the try made at once, a few more; then none until the socket is made again.
    const auto first = waitsUntilNone(back);
    ASSERT_FALSE(first.empty());
    EXPECT_LT(first.front(), 1000);
    for (const int wait : first)
        EXPECT_GT(wait, 0);
    EXPECT_EQ(back.nextTry(), -1);

    // The old daemon's socket going away is no reason to try.
    std::filesystem::remove(socket);
    EXPECT_FALSE(readable(back.fd(), 0));
    EXPECT_EQ(back.nextTry(), -1);

    // Another file in the folder wakes the watch but starts no tries.
    std::ofstream(folder / "bus.lock") << "x";
    ASSERT_TRUE(readable(back.fd(), generousMs));
    EXPECT_FALSE(back.madeAgain());
    EXPECT_FALSE(readable(back.fd(), 0)) << "madeAgain() reads all the watch has";
    EXPECT_EQ(back.nextTry(), -1);

    // A new daemon binds the socket: the tries start over, as many and as soon as the first time.
    ASSERT_TRUE(bindSocket(socket));
    ASSERT_TRUE(readable(back.fd(), generousMs));
    EXPECT_TRUE(back.madeAgain());
    EXPECT_EQ(waitsUntilNone(back), first);
    EXPECT_EQ(back.nextTry(), -1);

    // Made again while the second tries are only half through: they start over from the first.
    std::filesystem::remove(socket);
    ASSERT_TRUE(bindSocket(socket));
    ASSERT_TRUE(readable(back.fd(), generousMs));
    ASSERT_TRUE(back.madeAgain());
    back.nextTry();
    back.nextTry();
    std::filesystem::remove(socket);
    ASSERT_TRUE(bindSocket(socket));
    ASSERT_TRUE(readable(back.fd(), generousMs));
    EXPECT_TRUE(back.madeAgain());
    EXPECT_EQ(waitsUntilNone(back), first);

    // One put in place by a rename (bound under another name first) counts too.
    std::filesystem::remove(socket);
    ASSERT_TRUE(bindSocket(folder / "bus.new"));
    std::filesystem::rename(folder / "bus.new", socket);
    ASSERT_TRUE(readable(back.fd(), generousMs));
    EXPECT_TRUE(back.madeAgain());
    EXPECT_EQ(waitsUntilNone(back), first);
}

// A bus at an address without a socket file to watch gets the tries after the loss, and then no more.
TEST(BusReturn, AnAddressWithoutASocketFileGetsTheFirstTriesOnly) {
    quorvane::testing::TempFolder folder;
    ASSERT_TRUE(bindSocket(folder / "bus"));
    BusReturn watched("unix:path=" + (folder / "bus").string());
    const auto first = waitsUntilNone(watched);
    for (const std::string address : {"unix:abstract=/tmp/dbus-Xy12ab", "tcp:host=127.0.0.1,port=4000", ""}) {
        BusReturn back(address);
        EXPECT_EQ(back.fd(), -1) << address;
        EXPECT_EQ(waitsUntilNone(back), first) << address;
        EXPECT_EQ(back.nextTry(), -1) << address;
    }
}

// The socket of an address of several entries is the first unix path among them.
TEST(BusReturn, WatchesTheSocketOfTheFirstUnixPathOfTheAddress) {
    quorvane::testing::TempFolder folder;
    BusReturn back("tcp:host=127.0.0.1,port=4000;unix:path=" + (folder / "bus").string() + ",guid=ab;" +
                   "unix:path=" + (folder / "other").string());
    ASSERT_GE(back.fd(), 0);
    waitsUntilNone(back);
    ASSERT_TRUE(bindSocket(folder / "other"));
    ASSERT_TRUE(readable(back.fd(), generousMs));
    EXPECT_FALSE(back.madeAgain());
    ASSERT_TRUE(bindSocket(folder / "bus"));
    ASSERT_TRUE(readable(back.fd(), generousMs));
    EXPECT_TRUE(back.madeAgain());
    EXPECT_GT(back.nextTry(), 0);
}

// A daemon started again at the same address has another identity: the address reached is the first one's
// without it, whatever the entry it sits in.
TEST(SessionBusAddress, LeavesOutTheFirstDaemonsIdentity) {
    struct Case {
        std::string given, reached;
    };
    for (const auto& [given, reached] : std::vector<Case>{
             {"unix:path=/run/user/1000/bus", "unix:path=/run/user/1000/bus"},
             {"unix:path=/run/user/1000/bus,guid=0123abcd", "unix:path=/run/user/1000/bus"},
             {"unix:guid=0123abcd,path=/tmp/bus", "unix:path=/tmp/bus"},
             {"unix:abstract=/tmp/dbus-x,guid=aa;tcp:host=h,port=1,guid=bb",
              "unix:abstract=/tmp/dbus-x;tcp:host=h,port=1"},
         })
        EXPECT_EQ(sessionBusAddress(given), reached) << given;
}

} // namespace sessionbustests
} // namespace quorvane::platform
