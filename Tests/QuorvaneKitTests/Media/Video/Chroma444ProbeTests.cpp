#include "QuorvaneKit/Media/Video/Chroma444Probe.hpp"

#include "Platform/Video/VideoCodec.hpp"

#include <gtest/gtest.h>

using namespace quorvane;

TEST(Chroma444, ProbeDecodesARealStream) {
    const auto& stream = Chroma444::testStream();
    ASSERT_EQ(stream.parameterSets.size(), 3u);
    EXPECT_EQ(videocodec::of(stream.parameterSets), VideoCodec::hevc);
    EXPECT_TRUE(Chroma444::isRangeExtensions(stream.parameterSets));
    // Our build decodes HEVC in software; no test machine has a hardware HEVC decoder behind the library.
    EXPECT_NE(Chroma444::support(), Chroma444::Support::none);
    EXPECT_EQ(Chroma444::support(), Chroma444::probe(stream));

    // A stream of our own: a few tiny 4:4:4 pictures, the first with parameter sets.
    auto pictures = platform::encodeHEVC444(64, 48, 3);
    ASSERT_TRUE(pictures);
    Chroma444::TestStream own{pictures->front().parameterSets, pictures->front().payload};
    EXPECT_TRUE(Chroma444::decodes(own, false));

    Chroma444::TestStream broken = own;
    broken.frame.resize(broken.frame.size() / 2); // the length prefix now runs past the end
    EXPECT_FALSE(Chroma444::decodes(broken, false));
    Chroma444::TestStream noHeaders{{}, own.frame};
    EXPECT_EQ(Chroma444::probe(noHeaders), Chroma444::Support::none);
}
