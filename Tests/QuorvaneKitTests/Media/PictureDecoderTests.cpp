/*
 * Covers the pieces between a reassembled frame and the decoder: cutting parameter sets off a
 * payload, noticing that decoding has fallen behind, and counting failures that come close
 * together. split() and join() are inverses and are checked against each other, and
 * PictureFrame::from() applies the same layout to a flagged frame. DecodeBacklog and
 * RepeatedFailure keep state between calls and take times as arguments, so their sequences have to
 * be read in order.
 */
#include "QuorvaneKit/Media/PictureDecoder.hpp"

#include <gtest/gtest.h>

using namespace quorvane;

TEST(ParameterSets, Splitting) {
    struct Case {
        const char* name;
        Bytes payload;
        std::optional<ParameterSets::Split> split;
    };
    // A count byte, then for each unit a two-byte length, high byte first, and its bytes; the rest
    // is picture. The first case takes 1 + (2 + 3) + (2 + 4) = 12 bytes, the whole payload, and an
    // empty picture is accepted. A payload that ends early gives nothing, not the units read so
    // far.
    const Case cases[] = {
        {"two units, empty picture",
         {2, 0, 3, 1, 2, 3, 0, 4, 4, 5, 6, 7},
         ParameterSets::Split{{{1, 2, 3}, {4, 5, 6, 7}}, 12}},
        {"one unit and a picture", {1, 0, 1, 9, 0, 0, 0, 1, 8}, ParameterSets::Split{{{9}}, 4}},
        {"empty unit", {1, 0, 0, 7}, ParameterSets::Split{{Bytes{}}, 3}},
        {"zero count", {0, 0, 1, 9}, std::nullopt},
        {"nothing at all", {}, std::nullopt},
        {"ends inside a length", {2, 0, 1, 9, 0}, std::nullopt},
        {"ends inside a unit", {1, 0, 5, 1, 2}, std::nullopt},
        {"fewer units than counted", {3, 0, 1, 9, 0, 1, 8}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParameterSets::split(c.payload), c.split) << c.name;
}

TEST(ParameterSets, JoinIsWhatSplitReads) {
    // A length of 300 needs both length bytes, so losing the high one would show. The picture
    // starts at 1 + 4 + 302 + 3 = 310.
    std::vector<Bytes> units{{0x40, 1}, Bytes(300, 0x42), {0x44}};
    Bytes picture{0, 0, 0, 2, 0x26, 1};
    auto joined = ParameterSets::join(units, picture);
    ASSERT_TRUE(joined);
    EXPECT_EQ(ParameterSets::split(*joined), (ParameterSets::Split{units, joined->size() - picture.size()}));
    // split() refuses a count of 0, 70000 bytes exceed the 65535 a two-byte length can hold, and
    // 256 units do not fit the count byte.
    EXPECT_FALSE(ParameterSets::join({}, picture));
    EXPECT_FALSE(ParameterSets::join({Bytes(70000, 1)}, picture));
    EXPECT_FALSE(ParameterSets::join(std::vector<Bytes>(256, Bytes{1}), picture));
}

TEST(DecodeBacklog, SkipsOnTheThirdLongWaitAtMostOnceASecond) {
    DecodeBacklog backlog;
    // A wait of exactly 250 ms is long; one microsecond less is not and starts the count over.
    const std::uint64_t long_ = 250'000, short_ = 249'999;
    struct Turn {
        std::uint64_t now;
        std::uint64_t waited;
        bool skip;
    };
    // After the skip at 1'050'000, the turn at 2'040'000 is 990 ms later and still silent;
    // 2'050'000 is exactly a second later and may skip.
    const Turn turns[] = {
        {1'000'000, long_, false},
        {1'010'000, long_, false},
        {1'020'000, short_, false}, // restarts the count
        {1'030'000, long_, false},
        {1'040'000, long_, false},
        {1'050'000, long_, true},
        {1'060'000, long_, false},
        {1'070'000, long_, false},
        {1'080'000, long_, false}, // three in a row again, but within a second of the skip
        {2'040'000, long_, false},
        {2'050'000, long_, true}, // a second after the skip: the count kept going, so at once
        {2'060'000, 0, false},
    };
    for (const auto& t : turns)
        EXPECT_EQ(backlog.turn(t.now - t.waited, t.now), t.skip) << t.now;

    DecodeBacklog early; // an arrival stamped after now is no wait at all
    // Subtracting these unsigned times directly would wrap to a huge wait and skip on the third
    // turn.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(early.turn(500'000, 100'000));
    EXPECT_EQ(early.behind, 0);
}

TEST(DecodeBacklog, AClockThatWentBackDoesNotSilenceIt) {
    DecodeBacklog backlog;
    // The last skip is stamped 4 s ahead of the turn's clock. With two long waits preset, this one
    // of 5 s is the third, and the stamp must not hold it back.
    backlog.lastSpokeMicros = 9'000'000;
    backlog.behind = 2;
    EXPECT_TRUE(backlog.turn(0, 5'000'000));
}

TEST(RepeatedFailure, CountsWithinTheWindow) {
    struct Case {
        std::int64_t times;
        std::vector<std::uint64_t> failures;
        std::vector<bool> fired;
    };
    // Failures 1.6 s apart put three of them across 3.2 s, so the 3 s window holds two at most. In
    // the fourth case the third failure empties the count, and it takes three more to fire again.
    const Case cases[] = {
        {3, {0, 1'000'000, 2'999'999}, {false, false, true}},
        {3, {0, 1'600'000, 3'200'000, 4'800'000}, {false, false, false, false}},
        {3, {0, 1'000'000, 3'000'000}, {false, false, false}},                   // exactly 3 s old is outside
        {3, {10, 20, 30, 40, 50, 60}, {false, false, true, false, false, true}}, // clears when it fires
        {3, {5'000'000, 1'000, 2'000}, {false, false, false}}, // times after now are forgotten
        {0, {7}, {true}},                                      // below 1 counts as 1
    };
    for (const auto& c : cases) {
        RepeatedFailure failure(c.times, 3'000'000);
        std::vector<bool> fired;
        for (auto t : c.failures)
            fired.push_back(failure.failed(t));
        EXPECT_EQ(fired, c.fired);
    }
}

TEST(PictureFrame, FromAReassembledFrame) {
    Reassembler::Frame frame;
    frame.frameID = 7;
    frame.flags = VideoFlags{VideoFlags::keyframe, VideoFlags::parameterSets};
    // The count and two one-byte units take 1 + 3 + 3 = 7 bytes, so the picture starts at offset
    // 7.
    frame.payload = {2, 0, 1, 0x40, 0, 1, 0x42, 0, 0, 0, 1, 0x26};
    auto picture = PictureFrame::from(frame);
    ASSERT_TRUE(picture);
    EXPECT_EQ(*picture, (PictureFrame{7, true, std::vector<Bytes>{{0x40}, {0x42}}, {0, 0, 0, 1, 0x26}}));
    // The picture is the frame's own bytes, not a copy of them.
    EXPECT_EQ(picture->payload.data(), frame.payload.data() + 7);

    frame.payload = {0, 0, 0, 0, 1, 0x26}; // flagged, but a count of 0
    EXPECT_FALSE(PictureFrame::from(frame));

    frame.flags = VideoFlags::recoveryPoint; // the same bytes unflagged are all picture
    // Taken anew, because the earlier picture pointed into a payload that has since been replaced.
    picture = PictureFrame::from(frame);
    ASSERT_TRUE(picture);
    EXPECT_FALSE(picture->keyframe);
    EXPECT_FALSE(picture->parameterSets);
    EXPECT_EQ(picture->payload, frame.payload);
    EXPECT_EQ(picture->payload.data(), frame.payload.data());
}
