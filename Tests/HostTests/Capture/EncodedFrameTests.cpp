/*
 * Checks how an encoded picture is laid out as a payload, how that payload shares the encoder's
 * memory, and which flags a picture gets. The helpers build encoder output as views into one
 * shared buffer and pass it to the writer, which returns either a payload or nothing. A keyframe
 * is also read back through the viewer's reader, so both ends are held to one layout.
 */
#include "Host/Capture/EncodedFrame.hpp"
#include "QuorvaneKit/Media/PictureDecoder.hpp"
#include "QuorvaneKit/Media/VideoCodec.hpp"

#include <gtest/gtest.h>

namespace quorvane::host {
namespace {

const VideoFlags key = VideoFlags::keyframe | VideoFlags::recoveryPoint | VideoFlags::parameterSets;

// NAL units as an encoder hands them over: views into a buffer of its own.
struct EncoderOutput {
    // The units point into this buffer, so they are valid only while it lives and is not resized.
    std::shared_ptr<Bytes> buffer;
    std::vector<ByteView> units;
};
// Two passes are needed: the buffer is filled first and cut into views afterwards, since growing
// it could move its memory and leave earlier views dangling.
EncoderOutput output(std::vector<Bytes> units) {
    EncoderOutput out{std::make_shared<Bytes>(), {}};
    for (const auto& unit : units)
        out.buffer->insert(out.buffer->end(), unit.begin(), unit.end());
    std::size_t at = 0;
    for (const auto& unit : units) {
        out.units.push_back(ByteView(*out.buffer).subspan(at, unit.size()));
        at += unit.size();
    }
    return out;
}
// Flattens the payload to plain bytes for comparing; an empty optional means the writer refused.
std::optional<Bytes> written(VideoFlags flags, std::vector<Bytes> sets, std::vector<Bytes> units) {
    auto out = output(std::move(units));
    auto payload = encodedpicture::write(flags, std::move(sets), out.units, out.buffer);
    if (!payload) return std::nullopt;
    return payload->bytes();
}

TEST(EncodedPicturePayload, AKeyframeCarriesCountLengthsSetsAndThenTheUnitsBehindTheirLengths) {
    const std::vector<Bytes> sets{{0x40, 0x01}, {0x42, 0x01, 0x01}, {0x44}};
    const auto payload = written(key, sets, {{0x26, 0x01}, {0x02}});
    ASSERT_TRUE(payload);
    // One byte for the count of sets, then each set behind a two-byte length, then each unit
    // behind a four-byte length, all high byte first. That makes 1 + 4 + 5 + 3 bytes for the sets
    // and 6 + 5 for the units, 24 in all.
    EXPECT_EQ(*payload, (Bytes{3,    0, 2, 0x40, 0x01, 0,    3,    0x42, 0x01, 0x01, 0, 1,
                               0x44, 0, 0, 0,    2,    0x26, 0x01, 0,    0,    0,    1, 0x02}));

    // The viewer's reader takes it apart again.
    Reassembler::Frame frame;
    frame.flags = key;
    frame.payload = *payload;
    auto read = PictureFrame::from(frame);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->parameterSets, sets);
    // The reader strips the sets but leaves the units' lengths in place.
    EXPECT_EQ(read->payload, (Bytes{0, 0, 0, 2, 0x26, 0x01, 0, 0, 0, 1, 0x02}));
    EXPECT_EQ(videocodec::of(sets), VideoCodec::hevc);
}

TEST(EncodedPicturePayload, OtherPicturesAreTheUnitsAlone) {
    const Bytes units{0, 0, 0, 1, 0x02};
    // A set is handed in here, but the flags do not announce parameter sets, so it is left out of
    // the payload.
    EXPECT_EQ(written(VideoFlags::recoveryPoint, {{0x67}}, {{0x02}}), units);
    EXPECT_EQ(written(VideoFlags{}, {}, {{0x02}}), units);
    // No units is not a failure: the payload is there and empty.
    EXPECT_EQ(written(VideoFlags{}, {}, {}), Bytes{});
}

// The limits come from the field widths: a set's length has two bytes, so 65535 fits and 65536
// does not, and the count has one byte, so 256 sets are too many. A keyframe without sets is
// refused as well.
TEST(EncodedPicturePayload, BlocksThatCannotBeWrittenGiveNothing) {
    EXPECT_EQ(written(key, {}, {{1}}), std::nullopt);
    EXPECT_EQ(written(key, {Bytes(65536, 1)}, {{1}}), std::nullopt);
    EXPECT_EQ(written(key, std::vector<Bytes>(256, Bytes{0x67}), {{1}}), std::nullopt);
    EXPECT_TRUE(written(key, {Bytes(65535, 1)}, {{1}}));
}

TEST(EncodedPicturePayload, ThePayloadHoldsTheEncodersBytesInsteadOfACopy) {
    auto out = output({{0x26, 0x01, 0x02}, {0x03}});
    // Watches the buffer without keeping it alive, so it expires when the last real owner goes.
    std::weak_ptr<Bytes> held = out.buffer;
    auto payload = encodedpicture::write(VideoFlags{}, {}, out.units, out.buffer);
    ASSERT_TRUE(payload);
    out.buffer.reset();
    ASSERT_FALSE(held.expired()) << "the payload keeps the encoder's buffer alive";
    // It reads the encoder's memory itself: a change there shows in the payload.
    (*held.lock())[1] = 0x7F;
    EXPECT_EQ(payload->bytes(), (Bytes{0, 0, 0, 3, 0x26, 0x7F, 0x02, 0, 0, 0, 1, 0x03}));
    // Copies of the payload share it; the last one lets it go.
    auto copy = *payload;
    payload.reset();
    EXPECT_FALSE(held.expired());
    copy = FramePayload();
    EXPECT_TRUE(held.expired());
}

// The payload is 18 bytes: 5 for the set block, 7 for the first unit with its length and 6 for the
// second. Trying each start with each length crosses the seams between pieces at every offset,
// including an empty copy at the very end.
TEST(EncodedPicturePayload, AnyStretchCanBeCopiedAcrossThePiecesItSpans) {
    auto out = output({{9, 8, 7}, {6, 5}});
    const auto payload = *encodedpicture::write(key, {{0x40, 0x01}}, out.units, out.buffer);
    const Bytes whole = payload.bytes();
    ASSERT_EQ(whole.size(), payload.size());
    for (std::size_t from = 0; from <= whole.size(); ++from)
        for (std::size_t n = 0; from + n <= whole.size(); ++n) {
            Bytes part(n);
            payload.copy(from, part);
            EXPECT_EQ(part,
                      Bytes(whole.begin() + std::ptrdiff_t(from), whole.begin() + std::ptrdiff_t(from + n)))
                << from << " " << n;
        }
    // Two bytes from the last position would end one past the payload, which must throw and not
    // give a short copy.
    Bytes beyond(2);
    EXPECT_THROW(payload.copy(whole.size() - 1, beyond), std::out_of_range);
}

// A key picture gets the same three flags whether or not a refresh was asked; any other picture is
// a recovery point only when one was.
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
