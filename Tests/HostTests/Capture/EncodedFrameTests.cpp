#include "Host/Capture/EncodedFrame.hpp"
#include "QuorvaneKit/Media/PictureDecoder.hpp"
#include "QuorvaneKit/Media/VideoCodec.hpp"

#include <gtest/gtest.h>

namespace quorvane::host {
namespace {

const VideoFlags key = VideoFlags::keyframe | VideoFlags::recoveryPoint | VideoFlags::parameterSets;

TEST(EncodedPicturePayload, AKeyframeCarriesCountLengthsSetsAndThenTheUnitsUnchanged) {
    const std::vector<Bytes> sets{{0x40, 0x01}, {0x42, 0x01, 0x01}, {0x44}};
    const Bytes units{0, 0, 0, 2, 0x26, 0x01};
    auto payload = encodedpicture::write(key, sets, units);
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload,
              (Bytes{3, 0, 2, 0x40, 0x01, 0, 3, 0x42, 0x01, 0x01, 0, 1, 0x44, 0, 0, 0, 2, 0x26, 0x01}));

    // The viewer's reader takes it apart again.
    Reassembler::Frame frame;
    frame.flags = key;
    frame.payload = *payload;
    auto read = PictureFrame::from(frame);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->parameterSets, sets);
    EXPECT_EQ(read->payload, units);
    EXPECT_EQ(videocodec::of(sets), VideoCodec::hevc);
}

TEST(EncodedPicturePayload, OtherPicturesAreTheUnitsAlone) {
    const Bytes units{0, 0, 0, 1, 0x02};
    EXPECT_EQ(encodedpicture::write(VideoFlags::recoveryPoint, {{0x67}}, units), units);
    EXPECT_EQ(encodedpicture::write(VideoFlags{}, {}, units), units);
}

TEST(EncodedPicturePayload, BlocksThatCannotBeWrittenGiveNothing) {
    EXPECT_EQ(encodedpicture::write(key, {}, Bytes{1}), std::nullopt);
    EXPECT_EQ(encodedpicture::write(key, {Bytes(65536, 1)}, Bytes{1}), std::nullopt);
    EXPECT_EQ(encodedpicture::write(key, std::vector<Bytes>(256, Bytes{0x67}), Bytes{1}), std::nullopt);
    EXPECT_TRUE(encodedpicture::write(key, {Bytes(65535, 1)}, Bytes{1}));
}

TEST(EncodedPictureFlags, FollowTheKindOfPictureAndTheRefreshAsked) {
    EXPECT_EQ(encodedpicture::flags(true, true, false), key);
    EXPECT_EQ(encodedpicture::flags(true, true, true), key);
    EXPECT_EQ(encodedpicture::flags(true, false, false), VideoFlags{});
    EXPECT_EQ(encodedpicture::flags(true, false, true), VideoFlags::recoveryPoint);
    EXPECT_EQ(encodedpicture::flags(false, false, true), VideoFlags::recoveryPoint);
    EXPECT_EQ(encodedpicture::flags(false, false, false), VideoFlags{});
}

} // namespace
} // namespace quorvane::host
