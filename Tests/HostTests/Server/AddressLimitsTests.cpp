#include "Host/Server/AddressLimits.hpp"

#include <gtest/gtest.h>

namespace quorvane::host {
namespace {

platform::Duration at(double seconds) {
    return platform::seconds(seconds);
}

TEST(ConnectionBuckets, ABurstThenASteadyRatePerAddress) {
    ConnectionBuckets buckets({3, 2});
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(buckets.take("10.0.0.1", at(0))) << i;
    EXPECT_FALSE(buckets.take("10.0.0.1", at(0)));
    EXPECT_TRUE(buckets.take("10.0.0.2", at(0))) << "each address has its own";
    EXPECT_FALSE(buckets.take("10.0.0.1", at(0.4)));
    EXPECT_TRUE(buckets.take("10.0.0.1", at(0.5))) << "two a second: one after half a second";
    EXPECT_FALSE(buckets.take("10.0.0.1", at(0.5)));
    // A long rest refills the burst, never more.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(buckets.take("10.0.0.1", at(100))) << i;
    EXPECT_FALSE(buckets.take("10.0.0.1", at(100)));
}

TEST(ConnectionBuckets, TheTableStaysBoundedAndDropsWhatHoldsNothing) {
    ConnectionBuckets buckets({2, 1});
    for (std::size_t i = 0; i < ConnectionBuckets::mostAddresses; ++i)
        buckets.take("a" + std::to_string(i), at(static_cast<double>(i) / 10000));
    EXPECT_EQ(buckets.tracked(), ConnectionBuckets::mostAddresses);
    // All still refilling: the one that dialled longest ago goes.
    EXPECT_TRUE(buckets.take("new", at(1)));
    EXPECT_EQ(buckets.tracked(), ConnectionBuckets::mostAddresses);
    // Later every bucket is full again, and a full bucket is worth nothing to keep.
    EXPECT_TRUE(buckets.take("later", at(60)));
    EXPECT_EQ(buckets.tracked(), 1u);
}

TEST(LogAllowance, AFewLinesAMinuteThenACount) {
    LogAllowance allowance;
    for (std::size_t i = 0; i < LogAllowance::linesPerMinute; ++i)
        EXPECT_TRUE(allowance.allow("10.0.0.1", at(static_cast<double>(i)))) << i;
    for (int i = 0; i < 7; ++i)
        EXPECT_FALSE(allowance.allow("10.0.0.1", at(10)));
    EXPECT_TRUE(allowance.allow("10.0.0.2", at(30)));
    ASSERT_EQ(allowance.nextSweep(), at(LogAllowance::minute)) << "the first address's minute";
    EXPECT_TRUE(allowance.sweep(at(59)).empty());
    EXPECT_FALSE(allowance.allow("10.0.0.1", at(61))) << "still held back until its count is said";
    const auto said = allowance.sweep(at(61));
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], std::make_pair(std::string("10.0.0.1"), std::size_t{8}));
    EXPECT_EQ(allowance.nextSweep(), std::nullopt);
    EXPECT_TRUE(allowance.allow("10.0.0.1", at(62))) << "a new minute";
    EXPECT_TRUE(allowance.sweep(at(100)).empty()) << "the second address held nothing back";
}

// However many addresses there are, all of them together get a few more lines a minute than one; beyond its
// table the addresses' counts are kept together.
TEST(LogAllowance, AllAddressesShareAFewLinesAMinuteAndBeyondItsTableOneCount) {
    LogAllowance allowance;
    std::size_t written = 0;
    for (std::size_t i = 0; i < LogAllowance::mostAddresses; ++i)
        written += allowance.allow("a" + std::to_string(i), at(0));
    EXPECT_EQ(written, LogAllowance::linesPerMinuteInAll);
    EXPECT_FALSE(allowance.allow("b", at(1)));
    const auto said = allowance.sweep(at(61));
    ASSERT_EQ(said.size(), LogAllowance::mostAddresses - LogAllowance::linesPerMinuteInAll + 1);
    EXPECT_EQ(said.back(), std::make_pair(std::string(LogAllowance::otherAddresses), std::size_t{1}));
    // A new minute for all of them.
    EXPECT_TRUE(allowance.allow("c", at(62)));
    EXPECT_TRUE(allowance.sweep(at(200)).empty());
}

} // namespace
} // namespace quorvane::host
