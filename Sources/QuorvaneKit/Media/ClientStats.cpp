/*
 * Turns raw counters, clock readings and pixels into the client's per-second figures, then words
 * them for people. SecondLoss and LatencySamples keep state between takes, and taking a result
 * starts the next interval. The brightness helpers borrow a picture's planes and average plane 0
 * coarsely into 64 numbers. In StatsText one ClientStats value feeds both texts: overlay opens
 * with the verdict that reading picks, while logLine puts the figures on a single line.
 */
#include "QuorvaneKit/Media/ClientStats.hpp"

#include "Platform/Video/VideoCodec.hpp"
#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Protocol/SessionMessages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace quorvane {

namespace {

// printf's own fixed-point rounding, which the texts are defined by.
std::string fixed(double value, int decimals) {
    // The first call only measures. The extra byte is for the terminator, which resize then cuts
    // off; a negative result from snprintf ends as an empty text.
    int n = std::snprintf(nullptr, 0, "%.*f", decimals, value);
    std::string text(std::size_t(std::max(n, 0)) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
    text.resize(std::size_t(std::max(n, 0)));
    return text;
}

std::string upper(std::string text) {
    for (auto& c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

SecondLoss::Result SecondLoss::take(std::uint32_t highestSeq, std::uint32_t received) {
    Result result;
    // A highest number that has not moved forward gives 0 expected and no loss.
    result.expected = std::max<std::int64_t>(0, serialDistance(highestBase_, highestSeq));
    // Unsigned subtraction keeps the count right across a wrap. With 100 expected and 97 received
    // the loss is 3 percent; duplicates can bring in more than expected, which the clamp below
    // turns into 0.
    auto got = std::int64_t(std::uint32_t(received - receivedBase_));
    if (result.expected > 0)
        result.lossPercent = std::max(0.0, double(result.expected - got) / double(result.expected) * 100.0);
    highestBase_ = highestSeq;
    receivedBase_ = received;
    return result;
}

void LatencySamples::add(std::uint64_t localMicros, std::optional<std::int64_t> offsetMicros,
                         std::uint64_t hostMicros) {
    if (!offsetMicros) return;
    // Adding the offset puts the local time on the host's clock, so the difference is the delay.
    double ms = (double(localMicros) + double(*offsetMicros) - double(hostMicros)) / 1000.0;
    if (ms > -50 && ms < 5000) samples_.push_back(ms);
}

LatencySamples::Result LatencySamples::take() {
    Result result;
    if (!samples_.empty()) {
        std::sort(samples_.begin(), samples_.end());
        std::size_t n = samples_.size();
        // Both figures are actual samples, without interpolation. For 4 samples the median is
        // index 2, the upper of the middle two, and the 95th percentile is index 3.
        result.medianMs = samples_[n / 2];
        result.p95Ms = samples_[std::min(n * 95 / 100, n - 1)];
    }
    samples_.clear();
    return result;
}

// The result points into the image's own buffers, so the image must outlive it. The shorter of the
// plane and stride lists sets how many planes are taken.
PixelPlanes planesOf(const platform::DecodedImage& image) {
    PixelPlanes planes;
    planes.width = image.width;
    planes.height = image.height;
    for (std::size_t i = 0; i < image.planes.size() && i < image.strides.size(); ++i)
        planes.planes.push_back({image.planes[i].data(), image.strides[i]});
    return planes;
}

std::vector<std::uint8_t> brightnessGrid(const PixelPlanes& picture) {
    if (picture.planes.empty() || !picture.planes[0].base) return {};
    const auto& luma = picture.planes[0];
    const std::int64_t w = picture.width, h = picture.height;
    // With a stride below the width, a row's samples would run into the next row.
    if (w < 0 || h < 0 || luma.stride < w) return {};
    std::vector<std::uint8_t> grid;
    grid.reserve(64);
    for (std::int64_t r = 0; r < 8; ++r) {
        for (std::int64_t c = 0; c < 8; ++c) {
            std::uint64_t sum = 0, count = 0;
            // Deriving the cell edges from the full size leaves no gaps or overlaps when a side
            // does not divide by 8. Every fifth pixel each way is read: a 1920x1080 picture has
            // cells of 240x135, hence 48 x 27 = 1296 samples per cell.
            for (std::int64_t y = r * h / 8; y < (r + 1) * h / 8; y += 5)
                for (std::int64_t x = c * w / 8; x < (c + 1) * w / 8; x += 5) {
                    sum += luma.base[y * luma.stride + x];
                    count += 1;
                }
            // Cells can be empty when a side is under 8 pixels; they count as 0, so the grid keeps
            // its 64 entries.
            grid.push_back(static_cast<std::uint8_t>(count ? sum / count : 0));
        }
    }
    return grid;
}

std::string gridText(const std::vector<std::uint8_t>& grid) {
    std::string text;
    for (std::size_t i = 0; i < grid.size(); ++i) {
        if (i > 0) text += ',';
        text += std::to_string(grid[i]);
    }
    return text;
}

namespace StatsText {

std::string f(std::optional<double> value, int decimals) {
    return value ? fixed(*value, decimals) : "\u2013";
}

Reading reading(const ClientStats& s) {
    // The first match wins, so the order sets the priority. A relayed path with an 80 ms round
    // trip reads as relayed, but at 130 ms as slow. An unknown round trip skips both speed tests,
    // and idle hides even heavy loss.
    if (s.idle) return Reading::idle;
    if (s.lossPercent >= 2.0) return Reading::losingPackets;
    if (s.rttMs && *s.rttMs >= 120) return Reading::slow;
    if (s.path.find("relayed") != std::string::npos) return Reading::relayed;
    if (s.rttMs && *s.rttMs >= 60) return Reading::aLittleSlow;
    if (s.lossPercent > 0.2) return Reading::oddLoss;
    return Reading::good;
}

std::string verdict(const ClientStats& s) {
    switch (reading(s)) {
    case Reading::idle:
        return "Connection: fine (nothing is moving on screen)";
    case Reading::losingPackets:
        return "Connection: losing packets, so the picture is softer than it could be";
    case Reading::slow:
        return "Connection: slow (a long way round), expect delay";
    case Reading::relayed:
        return "Connection: relayed by Tailscale, expect some delay";
    case Reading::aLittleSlow:
        return "Connection: a little slow";
    case Reading::oddLoss:
        return "Connection: good, with the odd lost packet";
    case Reading::good:
        break;
    }
    return "Connection: good";
}

std::string overlay(const ClientStats& s) {
    std::vector<std::string> lines;
    lines.push_back(verdict(s));
    if (s.stream) {
        const auto& st = *s.stream;
        lines.push_back(fmt::format("{}\u00d7{} at {}  {}{}  {} encoder  target {} Mbps", st.width, st.height,
                                    st.fps, upper(st.codec), st.chroma444.value_or(false) ? " 4:4:4" : "",
                                    st.encoder, st.bitrate / 1'000'000));
    }
    lines.push_back(s.idle ? std::string("idle (screen is not changing)")
                           : fmt::format("{} fps   {} Mbps", s.fps, fixed(s.mbps, 1)));
    lines.push_back(fmt::format("round trip {} ms   path: {}", f(s.rttMs, 1), HelloAck::shownPath(s.path)));
    lines.push_back(fmt::format("packet loss {}%   frames lost {}", fixed(s.lossPercent, 1), s.framesLost));
    std::string counts =
        fmt::format("freezes {}   recoveries {}   keyframes {}", s.freezes, s.recoveries, s.keyframes);
    if (s.repairedFrames >= 1) counts += fmt::format("   repaired {}", s.repairedFrames);
    lines.push_back(counts);
    lines.push_back(fmt::format("host processing {} ms   decode {} ms", f(s.hostMs, 1), f(s.decodeMs, 1)));
    lines.push_back(fmt::format("end to end {} ms (95%: {})  estimate: clocks differ", f(s.latencyMs, 1),
                                f(s.latencyP95Ms, 1)));
    // Missing audio figures mean sound is off; figures without packets mean quiet, since the host
    // stops sending during silence. Lost and gaps are running totals, so they still say something
    // then.
    if (!s.audio) {
        lines.push_back("sound: off");
    } else if (s.audio->packets == 0) {
        lines.push_back(fmt::format("sound: quiet   lost {}   gaps {}", s.audio->lost, s.audio->gaps));
    } else {
        const auto& a = *s.audio;
        lines.push_back(fmt::format(
            "sound: {} kbps   in hand {} ms (least {})   arrives after {} ms   lost {}   gaps {}",
            fixed(a.kbps, 0), fixed(a.bufferMs, 0), f(a.marginMs, 0), f(a.transitMs, 0), a.lost, a.gaps));
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

std::string logLine(const ClientStats& s) {
    std::string line = "stats: ";
    line += s.idle ? std::string("IDLE") : fmt::format("{} fps", s.fps);
    line += fmt::format(" {} Mbps | rtt {} ms | loss {}% framesLost {}", fixed(s.mbps, 1), f(s.rttMs, 1),
                        fixed(s.lossPercent, 1), s.framesLost);
    line += fmt::format(" | freezes {} recoveries {} keyframes {} repaired {}", s.freezes, s.recoveries,
                        s.keyframes, s.repairedFrames);
    line += fmt::format(" | host {} ms decode {} ms", f(s.hostMs, 1), f(s.decodeMs, 1));
    // The value is a fraction, so 0.37 prints as 37%; when unknown, the field is left out.
    if (s.decodeBusy) line += fmt::format(" busy {}%", std::llround(*s.decodeBusy * 100));
    line += fmt::format(" | e2e {} ms p95 {} (est) | ", f(s.latencyMs, 1), f(s.latencyP95Ms, 1));
    if (s.stream)
        line += fmt::format("{}x{} {} target {}M", s.stream->width, s.stream->height, s.stream->encoder,
                            s.stream->bitrate / 1'000'000);
    else
        line += "no stream info";
    line += fmt::format(" | path {} | ", HelloAck::shownPath(s.path));
    if (!s.audio) {
        line += "audio off";
    } else {
        // Unlike in the overlay, a second without packets gets the full set of figures here, with
        // the buffer level set against its target.
        const auto& a = *s.audio;
        line += fmt::format(
            "audio {} pkt {} kbps buffer {}/{} ms least {} transit {} ms lost {} gaps {} dropped {} "
            "ms peak {}",
            a.packets, fixed(a.kbps, 0), fixed(a.bufferMs, 0), fixed(a.targetMs, 0), f(a.marginMs, 0),
            f(a.transitMs, 1), a.lost, a.gaps, fixed(a.droppedMs, 0), fixed(double(a.peak), 3));
    }
    return line;
}

} // namespace StatsText

} // namespace quorvane
