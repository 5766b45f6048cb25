/*
 * Checks capability sets held as bit masks, where bits without a name must pass through changes
 * untouched.
 */
#include "QuorvaneKit/Protocol/Capabilities.hpp"

#include <gtest/gtest.h>

using namespace quorvane;

TEST(Capabilities, SetOperationsKeepUnknownBits) {
    Capabilities caps{Capabilities::hevc, Capabilities::audio};
    EXPECT_EQ(caps.rawValue, 0x41u);
    EXPECT_TRUE(caps.contains(Capabilities::hevc));
    EXPECT_FALSE(caps.contains(Capabilities::h264));
    caps.insert(Capabilities(0x100000u)); // unassigned bit rides along
    // hevc is 0x01 and audio 0x40, giving 0x41; the unnamed 0x100000 joins them and also outlasts
    // the removal of hevc.
    EXPECT_EQ(caps.rawValue, 0x100041u);
    caps.remove(Capabilities::hevc);
    EXPECT_EQ(caps.rawValue, 0x100040u);
    EXPECT_TRUE((caps | Capabilities::appMenus).contains(Capabilities::appMenus));
    EXPECT_EQ(Capabilities::appMenus.rawValue, 0x80000000u);
    EXPECT_EQ(MoreCapabilities::pointerLock.rawValue, 0x80u);
    EXPECT_TRUE(MoreCapabilities().isEmpty());
}
