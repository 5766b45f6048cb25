#include "Host/App/SingleCopy.hpp"

#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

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

} // namespace
} // namespace quorvane::host
