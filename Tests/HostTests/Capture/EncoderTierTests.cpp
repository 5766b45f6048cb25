/*
 * Checks which encoder tiers are offered, in what order, which one a client gets and in which mode
 * it runs. A fake factory is told which backends work and records each probe, so the tests can
 * tell a remembered answer from a fresh one. The order of the available tiers decides the choice,
 * since a client gets the first it can decode unless sharp text calls for HEVC.
 */
#include "Host/Capture/EncoderTier.hpp"

#include "Support/FakeVideoEncoder.hpp"

#include <gtest/gtest.h>

namespace quorvane::host {
namespace {

using platform::EncoderBackend;

// Tests set the working backends on the factory, then make the tiers; probing waits until the
// tiers are asked for.
struct Tiers : ::testing::Test {
    std::shared_ptr<platform::FakeVideoEncoderFactory> encoders =
        std::make_shared<platform::FakeVideoEncoderFactory>();
    std::vector<std::string> logs;
    EncoderTiers make(std::optional<EncoderTier> forced = std::nullopt) {
        return EncoderTiers(encoders, forced, [this](const std::string& l) { logs.push_back(l); });
    }
};

TEST_F(Tiers, AWorkingHevcTierIsProbedOnceAndLoggedOnce) {
    encoders->working = {EncoderBackend::hevcVaapi, EncoderBackend::h264X264ZeroLatency,
                         EncoderBackend::h264X264};
    auto tiers = make();
    const std::vector<EncoderTier> all{EncoderTier::hevc, EncoderTier::h264, EncoderTier::h264Software};
    EXPECT_EQ(tiers.available(), all);
    // The count is taken after the first call, so an unchanged count shows that the second call
    // was answered from memory.
    const auto probes = encoders->probed.size();
    EXPECT_EQ(tiers.available(), all);
    EXPECT_EQ(encoders->probed.size(), probes);
    EXPECT_EQ(logs, std::vector<std::string>{"encoders: hevc, h264, h264-software"});
    EXPECT_EQ(tiers.backend(EncoderTier::h264), EncoderBackend::h264X264ZeroLatency);
    EXPECT_EQ(tiers.backend(EncoderTier::hevc), EncoderBackend::hevcVaapi);
}

// The fake's default backends are used, where HEVC comes from software. It then ranks below the
// h264 tier but above h264-software, so a client that decodes both codecs gets H.264.
TEST_F(Tiers, SoftwareHevcGoesAfterTheH264TierButStillServesHevcOnlyClients) {
    auto tiers = make();
    EXPECT_EQ(tiers.available(),
              (std::vector<EncoderTier>{EncoderTier::h264, EncoderTier::hevc, EncoderTier::h264Software}));
    const auto probes = encoders->probed.size();
    tiers.available();
    EXPECT_EQ(encoders->probed.size(), probes) << "a working HEVC tier is probed once";
    EXPECT_EQ(tiers.choose(Capabilities::hevc | Capabilities::h264), EncoderTier::h264);
    EXPECT_EQ(tiers.choose(Capabilities::hevc), EncoderTier::hevc);
    // Sharp text asked for, by a client that decodes 4:4:4: HEVC, the one codec that carries it.
    const auto sharp = Capabilities::hevc | Capabilities::h264 | Capabilities::chroma444;
    // The flag moves HEVC ahead of the listed order only together with the client's 4:4:4
    // capability; either one alone leaves H.264 in front.
    EXPECT_EQ(tiers.choose(sharp, true), EncoderTier::hevc);
    EXPECT_EQ(tiers.choose(sharp, false), EncoderTier::h264);
    EXPECT_EQ(tiers.choose(Capabilities::hevc | Capabilities::h264, true), EncoderTier::h264)
        << "a client that cannot decode 4:4:4 is not given HEVC for it";
}

// While HEVC is missing the answer is not kept, so a backend that appears or goes away later is
// noticed. Three calls give two log lines, because the second call found the same tiers as the
// first.
TEST_F(Tiers, WithoutHevcEveryCallProbesAgainAndLogsOnlyChanges) {
    encoders->working = {EncoderBackend::h264X264};
    auto tiers = make();
    EXPECT_EQ(tiers.available(), std::vector<EncoderTier>{EncoderTier::h264Software});
    const auto probes = encoders->probed.size();
    tiers.available();
    EXPECT_GT(encoders->probed.size(), probes);
    // Takes away the last working backend between calls; the result is an empty list with a log
    // line of its own, and no tier can be chosen.
    encoders->working = {};
    EXPECT_TRUE(tiers.available().empty());
    EXPECT_EQ(logs, (std::vector<std::string>{"encoders: h264-software", "encoders: none could be made"}));
    EXPECT_EQ(tiers.choose(Capabilities::h264), std::nullopt);
}

TEST_F(Tiers, HardwareEncodersArePreferredWithinATier) {
    // The software backend is named first, so picking the hardware one shows that the order of
    // this list does not matter.
    encoders->working = {EncoderBackend::hevcX265, EncoderBackend::hevcNvenc, EncoderBackend::h264X264};
    auto tiers = make();
    tiers.available();
    EXPECT_EQ(tiers.backend(EncoderTier::hevc), EncoderBackend::hevcNvenc);
}

// A forced tier is taken at its word: the factory is not asked and nothing is logged.
TEST_F(Tiers, TheCodecSwitchForcesOneTierWithoutProbing) {
    auto tiers = make(EncoderTier::h264Software);
    EXPECT_EQ(tiers.available(), std::vector<EncoderTier>{EncoderTier::h264Software});
    EXPECT_TRUE(encoders->probed.empty());
    EXPECT_TRUE(logs.empty());
}

TEST_F(Tiers, TheClientGetsTheFirstTierOfTheFirstCodecItDecodes) {
    encoders->working = {EncoderBackend::hevcX265, EncoderBackend::h264X264};
    auto tiers = make();
    // With no h264 tier working, HEVC from software comes first, ahead of h264-software.
    EXPECT_EQ(tiers.choose(Capabilities::hevc | Capabilities::h264), EncoderTier::hevc);
    EXPECT_EQ(tiers.choose(Capabilities::h264), EncoderTier::h264Software);
    // This capability names no codec, so there is nothing the client could decode.
    EXPECT_EQ(tiers.choose(Capabilities::ltrRecovery), std::nullopt);
    // Two tiers share H.264; the codec is listed once, at the place of its first tier.
    EXPECT_EQ(encodertier::codecs({EncoderTier::h264, EncoderTier::hevc, EncoderTier::h264Software}),
              (std::vector<VideoCodec>{VideoCodec::h264, VideoCodec::hevc}));
}

TEST(EncoderModes, ChosenFromTierCapabilitiesPreferenceAndPixelRate) {
    const auto ltr = Capabilities::hevc | Capabilities::ltrRecovery;
    using encodertier::chooseMode;
    // With "auto" the pixel rate decides: 1920 x 1080 x 60 is about 124 million a second and 3840
    // x 2160 x 30 about 249 million, both still low latency, while 3840 x 2160 x 60 at about 498
    // million is not.
    EXPECT_EQ(chooseMode(EncoderTier::hevc, ltr, "auto", 1920, 1080, 60), EncoderMode::lowLatency);
    EXPECT_EQ(chooseMode(EncoderTier::hevc, ltr, "auto", 3840, 2160, 30), EncoderMode::lowLatency);
    EXPECT_EQ(chooseMode(EncoderTier::hevc, ltr, "", 3840, 2160, 60), EncoderMode::normal);
    EXPECT_EQ(chooseMode(EncoderTier::hevc, ltr, "normal", 1280, 720, 30), EncoderMode::normal);
    // An explicit wish overrides the pixel rate, but not the two conditions checked next: the
    // client must have the recovery capability, and the h264-software tier stays in normal mode.
    EXPECT_EQ(chooseMode(EncoderTier::hevc, ltr, "low-latency", 3840, 2160, 60), EncoderMode::lowLatency);
    EXPECT_EQ(chooseMode(EncoderTier::hevc, Capabilities::hevc, "low-latency", 1280, 720, 30),
              EncoderMode::normal);
    EXPECT_EQ(chooseMode(EncoderTier::h264Software, ltr, "low-latency", 1280, 720, 30), EncoderMode::normal);
    EncoderMode m;
    EXPECT_TRUE(parse("low-latency", m));
    EXPECT_EQ(toString(EncoderMode::normal), "normal");
    EncoderTier t;
    // "auto" is a mode preference and not the name of a tier, so parsing it as one fails.
    EXPECT_FALSE(parse("auto", t));
}

} // namespace
} // namespace quorvane::host
