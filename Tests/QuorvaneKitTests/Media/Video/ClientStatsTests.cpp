// The statistics' picture measures on a picture the real codec decoded.

#include "QuorvaneKit/Media/ClientStats.hpp"

#include "Platform/Video/VideoCodec.hpp"

#include <gtest/gtest.h>

using namespace quorvane;

TEST(BrightnessGrid, OfARealDecodedPicture) {
    auto pictures = platform::encodeHEVC444(64, 48, 1, 100);
    ASSERT_TRUE(pictures);
    auto images = platform::decodeHEVC(pictures->front().parameterSets, {pictures->front().payload}, false);
    ASSERT_TRUE(images);
    auto grid = brightnessGrid(planesOf(images->front()));
    ASSERT_EQ(grid.size(), 64u);
    // Coding is lossy, so a cell may read anywhere from 95 to 107; checking all 64 would catch one
    // cell averaged over the wrong part of the picture.
    for (auto value : grid)
        EXPECT_NEAR(value, 101, 6);
}
