/*
 * Tests how the client's figures for one second are gathered and then put into words. The text
 * tests fill a record and compare the verdict, the overlay box and the log line with exact
 * strings, both for a busy record and for an empty one. The gathering tests feed running counters
 * and time stamps into small collectors, which hand over a result and start afresh. The last test
 * reduces a picture's brightness plane to an 8 by 8 grid.
 */
#include "QuorvaneKit/Media/ClientStats.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using StatsText::Reading;

namespace {

// Several values sit where rounding shows: 3.25 is written as 3.2, 9.5 as 10 and 40.6 as 41.
ClientStats busyStats() {
    ClientStats s;
    s.fps = 60;
    s.mbps = 12.345;
    s.rttMs = 3.25;
    s.lossPercent = 0.5;
    s.freezes = 2;
    s.hostMs = 4.04;
    s.latencyMs = 21.66;
    s.latencyP95Ms = 35;
    s.recoveries = 3;
    s.keyframes = 1;
    s.framesLost = 7;
    s.repairedFrames = 4;
    s.path = "local network";
    s.decodeMs = 2.5;
    s.decodeBusy = 0.456;
    StreamInfo info;
    info.codec = "hevc";
    info.encoder = "low-latency";
    info.width = 3024;
    info.height = 1964;
    info.fps = 60;
    // Shown as 45 in both texts: the target is cut to whole megabits, not rounded.
    info.bitrate = 45'900'000;
    info.chroma444 = true;
    s.stream = info;
    AudioStats audio;
    audio.packets = 100;
    audio.kbps = 128.4;
    audio.lost = 1;
    audio.gaps = 2;
    audio.bufferMs = 40.6;
    audio.marginMs = 9.5;
    audio.targetMs = 40;
    audio.droppedMs = 0;
    audio.transitMs = 3.25;
    audio.peak = 0.5f;
    s.audio = audio;
    return s;
}

} // namespace

TEST(StatsText, Readings) {
    struct Case {
        double loss;
        std::optional<double> rtt;
        std::string path;
        bool idle;
        Reading reading;
    };
    // The cases fix the order of the checks: idle wins over loss, loss from 2% over a slow round
    // trip, and a round trip from 120 ms over being relayed. A round trip from 60 ms is a little
    // slow, and loss counts as odd only above 0.2%. A missing round trip does not count as slow.
    const Case cases[] = {
        {2.0, 200, "", false, Reading::losingPackets},
        {50, 200, "", true, Reading::idle},
        {1.9, 120, "", false, Reading::slow},
        {1.9, 119.9, "Tailscale, relayed", false, Reading::relayed},
        {0, 130, "Tailscale, relayed", false, Reading::slow},
        {0, 60, "local network", false, Reading::aLittleSlow},
        {0.2, std::nullopt, "", false, Reading::good},
        {0.21, std::nullopt, "", false, Reading::oddLoss},
        {0.21, 59.9, "", false, Reading::oddLoss},
    };
    for (const auto& c : cases) {
        ClientStats s;
        s.lossPercent = c.loss;
        s.rttMs = c.rtt;
        s.path = c.path;
        s.idle = c.idle;
        EXPECT_EQ(StatsText::reading(s), c.reading) << c.loss << " " << c.path;
    }
    ClientStats s;
    s.lossPercent = 3;
    EXPECT_EQ(StatsText::verdict(s), "Connection: losing packets, so the picture is softer than it could be");
    s.lossPercent = 0;
    s.path = "Tailscale, relayed";
    EXPECT_EQ(StatsText::verdict(s), "Connection: relayed by Tailscale, expect some delay");
}

TEST(StatsText, NumbersAsPrintfWritesThem) {
    // A missing value is written as an en dash, so it cannot be taken for a measured zero.
    EXPECT_EQ(StatsText::f(std::nullopt, 1), "\u2013");
    EXPECT_EQ(StatsText::f(12.345, 1), "12.3");
    EXPECT_EQ(StatsText::f(2.5, 0), "2"); // printf rounds an exact half to even
    // The sign survives although the digits round to zero.
    EXPECT_EQ(StatsText::f(-0.04, 1), "-0.0");
}

TEST(StatsText, OverlayOfAnEmptyRecord) {
    // With no stream there is no line for picture size and codec, and a repaired count of zero is
    // left out, though the log line still writes it.
    EXPECT_EQ(StatsText::overlay(ClientStats{}),
              "Connection: good\n"
              "0 fps   0.0 Mbps\n"
              "round trip \u2013 ms   path: \n"
              "packet loss 0.0%   frames lost 0\n"
              "freezes 0   recoveries 0   keyframes 0\n"
              "host processing \u2013 ms   decode \u2013 ms\n"
              "end to end \u2013 ms (95%: \u2013)  estimate: clocks differ\n"
              "sound: off");
    // A session on the host's own machine: the host's word for it is a Mac's.
    ClientStats here;
    here.path = "this Mac";
    EXPECT_NE(StatsText::overlay(here).find("path: this computer\n"), std::string::npos);
}

TEST(StatsText, OverlayAndLogLineOfABusySecond) {
    auto s = busyStats();
    EXPECT_EQ(StatsText::overlay(s),
              "Connection: good, with the odd lost packet\n"
              "3024\u00d71964 at 60  HEVC 4:4:4  low-latency encoder  target 45 Mbps\n"
              "60 fps   12.3 Mbps\n"
              "round trip 3.2 ms   path: local network\n"
              "packet loss 0.5%   frames lost 7\n"
              "freezes 2   recoveries 3   keyframes 1   repaired 4\n"
              "host processing 4.0 ms   decode 2.5 ms\n"
              "end to end 21.7 ms (95%: 35.0)  estimate: clocks differ\n"
              "sound: 128 kbps   in hand 41 ms (least 10)   arrives after 3 ms   lost 1   gaps 2");
    // Carries more than the overlay: how busy the decoder is, the buffer beside its target (41/40
    // ms), the dropped time and the peak.
    EXPECT_EQ(
        StatsText::logLine(s),
        "stats: 60 fps 12.3 Mbps | rtt 3.2 ms | loss 0.5% framesLost 7 | freezes 2 recoveries 3 keyframes 1 "
        "repaired 4 | host 4.0 ms decode 2.5 ms busy 46% | e2e 21.7 ms p95 35.0 (est) | 3024x1964 "
        "low-latency "
        "target 45M | path local network | audio 100 pkt 128 kbps buffer 41/40 ms least 10 transit 3.2 ms "
        "lost "
        "1 gaps 2 dropped 0 ms peak 0.500");

    // A host on this very machine says "this Mac" on the wire; the box and the log say it as this system
    // does.
    auto here = s;
    here.path = "this Mac";
    EXPECT_NE(StatsText::overlay(here).find("path: this computer\n"), std::string::npos);
    EXPECT_NE(StatsText::logLine(here).find(" | path this computer | "), std::string::npos);

    // The record is changed only after both exact comparisons above, which need the busy values.
    s.idle = true;
    // No packets in this second reads as quiet, not off, and the losses and gaps are still shown.
    s.audio->packets = 0;
    // Makes the chroma unknown rather than false, so nothing follows the codec name.
    s.stream->chroma444.reset();
    auto overlay = StatsText::overlay(s);
    EXPECT_NE(overlay.find("\nidle (screen is not changing)\n"), std::string::npos);
    EXPECT_NE(overlay.find("  HEVC  low-latency"), std::string::npos);
    EXPECT_TRUE(overlay.ends_with("\nsound: quiet   lost 1   gaps 2"));
    EXPECT_TRUE(StatsText::logLine(s).starts_with("stats: IDLE 12.3 Mbps"));

    ClientStats empty;
    // The two blanks after "path" come from the empty path, and the busy share is left out because
    // it was never measured.
    EXPECT_EQ(
        StatsText::logLine(empty),
        "stats: 0 fps 0.0 Mbps | rtt \u2013 ms | loss 0.0% framesLost 0 | freezes 0 recoveries 0 keyframes 0 "
        "repaired 0 | host \u2013 ms decode \u2013 ms | e2e \u2013 ms p95 \u2013 (est) | no stream info | "
        "path  | "
        "audio off");
}

TEST(ClientStatsGathering, LossOfTheSecondAcrossTheWrap) {
    SecondLoss loss;
    // Takes the highest number seen and the count received, both running totals. The first call
    // measures from zero: 990 of 1000 came, so 1% was lost.
    auto first = loss.take(1000, 990);
    EXPECT_EQ(first.expected, 1000);
    EXPECT_DOUBLE_EQ(first.lossPercent, 1.0);
    // Unchanged counters mean nothing was expected, and the loss is then zero instead of a
    // division by zero.
    auto nothing = loss.take(1000, 990);
    EXPECT_EQ(nothing.expected, 0);
    EXPECT_EQ(nothing.lossPercent, 0);

    SecondLoss wrapping;
    // Only sets the starting point just below the wrap; its result is not needed.
    wrapping.take(0xFFFFFF00u, 0xFFFFFFF0u);
    // 0x100 - 0xFFFFFF00 wraps to 512 and 0x1D0 - 0xFFFFFFF0 to 480, so 32 of 512 are missing, or
    // 6.25%.
    auto across = wrapping.take(0x00000100u, 0x000001D0u); // both counters wrapped: 512 expected, 480 came
    EXPECT_EQ(across.expected, 512);
    EXPECT_DOUBLE_EQ(across.lossPercent, 6.25);
    // The highest number grew by 16 while 48 packets came.
    auto late =
        wrapping.take(0x00000110u, 0x00000200u); // more arrived than the highest grew: no negative loss
    EXPECT_EQ(late.lossPercent, 0);
    // The highest number steps back by 16, which must not be read as a huge unsigned growth.
    auto backwards = wrapping.take(0x00000100u, 0x00000200u);
    EXPECT_EQ(backwards.expected, 0);
}

TEST(ClientStatsGathering, LatencySamples) {
    LatencySamples samples;
    samples.add(1'000'000, std::nullopt, 0); // no clock offset yet
    EXPECT_EQ(samples.count(), 0u);
    // Latency is the first time plus the offset minus the last, so this gives -50 ms. Both limits
    // are excluded.
    samples.add(100'000, 0, 150'000);     // -50 ms: outside
    samples.add(6'000'000, 0, 1'000'000); // 5000 ms: outside
    for (int ms = 1; ms <= 20; ++ms)
        samples.add(std::uint64_t(ms) * 1000 + 500'000, 500'000, 1'000'000);
    auto result = samples.take();
    // The samples are 1 to 20 ms. With an even count the upper of the two middle values, 11, is
    // the median.
    EXPECT_EQ(result.medianMs, 11.0);
    EXPECT_EQ(result.p95Ms, 20.0);
    // Taking the result also empties the collection.
    EXPECT_EQ(samples.take().medianMs, std::nullopt);
}

TEST(BrightnessGrid, PlanesAndBands) {
    std::vector<std::uint8_t> flat(16 * 16, 100);
    // The second number of a plane is its row length in bytes, equal to the width here.
    PixelPlanes picture{16, 16, {{flat.data(), 16}}};
    EXPECT_EQ(brightnessGrid(picture), std::vector<std::uint8_t>(64, 100));
    EXPECT_TRUE(brightnessGrid(PixelPlanes{16, 16, {}}).empty()); // packed BGRA has no planes
    EXPECT_TRUE(brightnessGrid(PixelPlanes{16, 16, {{nullptr, 16}}}).empty());

    // Each band samples every fifth row and column from its first: 0 and 5 of a 10-pixel band.
    std::vector<std::uint8_t> ramp(80 * 4);
    // Each pixel holds its own column number, so a cell's value tells which columns were sampled.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 80; ++x)
            ramp[std::size_t(y * 80 + x)] = std::uint8_t(x);
    auto grid = brightnessGrid(PixelPlanes{80, 4, {{ramp.data(), 80}}});
    ASSERT_EQ(grid.size(), 64u);
    EXPECT_EQ(grid[0], 0);      // 4 rows in 8 bands: the first band has no rows
    // Index 8 + 3 is the second row of cells, fourth column. The mean of 30 and 35 is 32.5, cut to
    // 32.
    EXPECT_EQ(grid[8 + 3], 32); // row band 1 holds row 0; columns 30 and 35
    EXPECT_EQ(gridText({1, 22, 255}), "1,22,255");
    EXPECT_EQ(gridText({}), "");
}
