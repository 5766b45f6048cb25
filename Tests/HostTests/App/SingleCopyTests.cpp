#include "Host/App/SingleCopy.hpp"

#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace quorvane::host {
namespace {

TEST(SingleCopy, OneServesTheOtherSeesItAndTheWaiterIsSeen) {
    quorvane::testing::TempFolder folder;
    auto first = std::make_unique<SingleCopy>(folder / "run");
    SingleCopy second(folder / "run");
    EXPECT_FALSE(first->otherCopyRunning()) << "the first copy takes the serving place";
    EXPECT_TRUE(first->holds());
    EXPECT_TRUE(second.otherCopyRunning());
    EXPECT_FALSE(second.claim());

    // The serving copy sees a copy waiting for it.
    EXPECT_FALSE(first->otherCopyRunning());
    second.markWaiting(true);
    EXPECT_TRUE(first->otherCopyRunning());
    second.markWaiting(false);
    EXPECT_FALSE(first->otherCopyRunning());

    // The place is free once the first copy is gone.
    first.reset();
    EXPECT_TRUE(second.claim());
    struct stat info {};
    ASSERT_EQ(::stat((folder / "run").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// A later copy's knock reaches only a serving copy's link, once per knock; a link left by a copy that ended
// without removing it neither answers nor keeps the next serving copy from listening.
TEST(SingleCopy, ALaterCopysKnockReachesTheServingCopy) {
    quorvane::testing::TempFolder folder;
    auto first = std::make_unique<SingleCopy>(folder / "run");
    SingleCopy later(folder / "run");
    EXPECT_EQ(first->listen(), -1) << "a copy that does not serve has no link";
    EXPECT_FALSE(later.knock()) << "nobody listens yet";
    ASSERT_TRUE(first->claim());
    const int link = first->listen();
    ASSERT_GE(link, 0);
    EXPECT_EQ(first->listen(), link);
    EXPECT_FALSE(first->takeKnock()) << "no knock waits";
    EXPECT_TRUE(later.knock());
    EXPECT_TRUE(later.knock());
    EXPECT_TRUE(first->takeKnock());
    EXPECT_TRUE(first->takeKnock());
    EXPECT_FALSE(first->takeKnock());

    // Gone, the serving copy takes its link away.
    first.reset();
    EXPECT_FALSE(std::filesystem::exists(folder / "run" / "host.sock"));
    EXPECT_FALSE(later.knock());

    // A socket file left behind (a copy that crashed) answers nobody, and the next serving copy replaces it.
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const auto path = (folder / "run" / "host.sock").string();
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    ASSERT_TRUE(std::filesystem::exists(folder / "run" / "host.sock"));
    EXPECT_FALSE(later.knock());
    SingleCopy next(folder / "run");
    ASSERT_TRUE(next.claim());
    ASSERT_GE(next.listen(), 0);
    EXPECT_TRUE(later.knock());
    EXPECT_TRUE(next.takeKnock());
}

} // namespace
} // namespace quorvane::host
