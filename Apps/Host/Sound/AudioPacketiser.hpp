#pragma once

// Cuts captured sound into packets of 960 stereo frames (20 ms at 48 kHz), stamps each with the capture time
// of its first frame, drops long silences and encodes the rest. Not thread-safe: one queue feeds it.

#include "Platform/Audio/SoundCapture.hpp"
#include "QuorvaneKit/Media/AudioPacket.hpp"

#include <array>
#include <functional>
#include <memory>
#include <string>

namespace quorvane::host {

class AudioPacketiser {
public:
    static constexpr float quietPeak = 0.0001f;
    static constexpr int quietAllowance = 15;
    static constexpr std::uint64_t gapMicros = 150'000;
    static constexpr double trustedPresentationMicros = 500'000;

    using EncoderFactory = std::function<std::unique_ptr<platform::SoundEncoder>()>;
    struct Output {
        std::function<void(AudioPacket packet, std::uint64_t captureMicros, float peak)> packet;
        std::function<void(const std::string& text)> problem;
        // A buffer was accepted; how long after its first frame's capture it arrived.
        std::function<void(std::uint64_t deliveryMicros)> accepted;
    };

    AudioPacketiser(EncoderFactory makeEncoder, Output output);

    void receive(const platform::SoundBuffer& buffer);

private:
    bool makeEncoder();
    void encodePacket();

    EncoderFactory factory_;
    Output output_;
    std::unique_ptr<platform::SoundEncoder> encoder_;
    std::array<float, AudioFormat::framesPerPacket> left_{};
    std::array<float, AudioFormat::framesPerPacket> right_{};
    int filled_ = 0;
    std::uint64_t packetMicros_ = 0;
    std::uint64_t lastBufferMicros_ = 0;
    int quietPackets_ = 1000;
    bool sending_ = false;
    bool describedFormat_ = false;
};

} // namespace quorvane::host
