#pragma once

#include "QuorvaneKit/Media/AudioPacket.hpp"
#include "QuorvaneKit/Protocol/StreamMessages.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

namespace platform {
struct DecodedImage;
}

// One second of the client's media path, gathered by the session and handed to its owner.
struct ClientStats {
    std::int64_t fps = 0;
    double mbps = 0;
    std::optional<double> rttMs;
    double lossPercent = 0;
    std::int64_t freezes = 0;
    std::optional<double> hostMs;
    std::optional<double> latencyMs;
    std::optional<double> latencyP95Ms;
    std::int64_t recoveries = 0;
    std::int64_t keyframes = 0;
    std::int64_t framesLost = 0;
    std::int64_t repairedFragments = 0;
    std::int64_t repairedFrames = 0;
    bool idle = false;
    std::optional<StreamInfo> stream;
    std::string path;
    std::optional<double> decodeMs;
    std::optional<double> decodeBusy;
    std::optional<AudioStats> audio;
    std::optional<std::int32_t> delayMicros;
    std::int64_t datagramsExpected = 0;

    bool operator==(const ClientStats&) const = default;
};

// Datagram loss from one statistics to the next. The highest sequence number wraps, so its growth is a
// serial distance.
class SecondLoss {
public:
    struct Result {
        double lossPercent = 0;
        std::int64_t expected = 0;
    };
    // `highestSeq`: highest datagram sequence number seen so far; `received`: the running count of datagrams.
    Result take(std::uint32_t highestSeq, std::uint32_t received);
    // The first datagram of a session: it counts as expected, so the first second's loss is not one short.
    void begin(std::uint32_t firstSeq, std::uint32_t receivedBefore) {
        highestBase_ = firstSeq - 1;
        receivedBase_ = receivedBefore;
    }

private:
    std::uint32_t highestBase_ = 0;
    std::uint32_t receivedBase_ = 0;
};

// End-to-end latency samples of one second, from the picture chain's shown steps.
class LatencySamples {
public:
    // Kept only when the clock offset is known and the sample lies strictly between -50 and 5000 ms.
    void add(std::uint64_t localMicros, std::optional<std::int64_t> offsetMicros, std::uint64_t hostMicros);
    struct Result {
        std::optional<double> medianMs;
        std::optional<double> p95Ms;
    };
    // The second's median and 95th percentile; the samples start afresh.
    Result take();
    std::size_t count() const { return samples_.size(); }

private:
    std::vector<double> samples_;
};

// A decoded or captured picture's planes as the brightness check reads them (plane 0 is luma).
struct PixelPlanes {
    struct Plane {
        const std::uint8_t* base = nullptr;
        std::int64_t stride = 0;
    };
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<Plane> planes; // empty for packed formats such as BGRA
};
PixelPlanes planesOf(const platform::DecodedImage& image);

// 64 mean brightness values over an 8×8 grid of plane 0, row by row; empty without planes.
std::vector<std::uint8_t> brightnessGrid(const PixelPlanes& picture);
std::string gridText(const std::vector<std::uint8_t>& grid);

namespace StatsText {
enum class Reading { idle, losingPackets, slow, relayed, aLittleSlow, oddLoss, good };

Reading reading(const ClientStats& stats);
std::string verdict(const ClientStats& stats);
std::string overlay(const ClientStats& stats);
std::string logLine(const ClientStats& stats);
// "–" for none, else printf's "%.<decimals>f".
std::string f(std::optional<double> value, int decimals);
} // namespace StatsText

} // namespace quorvane
