/*
 * Turns captured buffers of varying size into fixed packets of encoded stereo. A buffer passes a
 * format check, gets a capture time for its first frame and is copied into the packet being
 * filled, which may span several buffers. Each full packet is measured for loudness, then encoded
 * and handed out, or dropped once silence has lasted.
 */
#include "Host/Sound/AudioPacketiser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace quorvane::host {

AudioPacketiser::AudioPacketiser(EncoderFactory makeEncoder, Output output)
    : factory_(std::move(makeEncoder)), output_(std::move(output)) {}

void AudioPacketiser::receive(const platform::SoundBuffer& buffer) {
    using Sample = platform::SoundBuffer::Sample;
    if (buffer.frames < 1) return;
    // Described before the format check, so that a buffer about to be refused still gets its
    // format reported.
    if (!describedFormat_) {
        describedFormat_ = true;
        if (output_.problem)
            output_.problem(fmt::format(
                "audio capture format: {} Hz, {} channel(s), {}, {}, {} frames per buffer", buffer.rate,
                buffer.channels, buffer.sample == Sample::float32 ? "float" : "NOT float",
                buffer.planar ? "planar" : "interleaved", buffer.frames));
    }
    if (buffer.sample != Sample::float32 || buffer.rate != AudioFormat::sampleRate || buffer.channels < 1)
        return;

    const std::uint64_t arrival = buffer.arrivalMicros;
    const std::uint64_t duration =
        static_cast<std::uint64_t>(buffer.frames) * 1'000'000 / AudioFormat::sampleRate;
    // Counted back from the arrival: 480 frames last 10,000 µs. The buffer's own time replaces
    // this only if it is finite, positive, not after the arrival and less than half a second
    // before it.
    std::uint64_t first = duration < arrival ? arrival - duration : arrival;
    if (const auto pts = buffer.presentationMicros;
        pts && std::isfinite(*pts) && *pts > 0 && *pts <= static_cast<double>(arrival) &&
        static_cast<double>(arrival) - *pts < trustedPresentationMicros)
        first = static_cast<std::uint64_t>(*pts);

    // After a gap the part-filled packet is thrown away; otherwise its old samples would be joined
    // to much later sound under the old time.
    if (lastBufferMicros_ != 0 && arrival > lastBufferMicros_ + gapMicros) {
        filled_ = 0;
        sending_ = false;
    }
    lastBufferMicros_ = arrival;
    if (output_.accepted) output_.accepted(arrival - first);

    // Where each channel's samples are, and the step between frames.
    const std::size_t frames = static_cast<std::size_t>(buffer.frames);
    const std::size_t channels = static_cast<std::size_t>(buffer.channels);
    if (buffer.planes.empty() || buffer.planes[0].empty()) return;
    const float* left = buffer.planes[0].data();
    // Mono, or planar sound without a full second plane, puts the left channel on both sides. In
    // interleaved sound of six channels, frame i has left at 6i and right at 6i + 1.
    const float* right = left;
    std::size_t step = 1;
    std::size_t rightOffset = 0;
    if (!buffer.planar) {
        if (buffer.planes[0].size() < frames * channels) return;
        step = channels;
        rightOffset = channels > 1 ? 1 : 0;
    } else {
        if (buffer.planes[0].size() < frames) return;
        if (channels >= 2 && buffer.planes.size() >= 2 && buffer.planes[1].size() >= frames)
            right = buffer.planes[1].data();
    }
    if (!makeEncoder()) return;

    std::size_t index = 0;
    while (index < frames) {
        // With 700 frames held, a buffer of 480 gives 260 to finish that packet, which keeps its
        // earlier time; the other 220 start one stamped first + 5,416 µs.
        if (filled_ == 0)
            packetMicros_ = first + static_cast<std::uint64_t>(index) * 1'000'000 / AudioFormat::sampleRate;
        const std::size_t n =
            std::min(frames - index, static_cast<std::size_t>(AudioFormat::framesPerPacket - filled_));
        for (std::size_t i = 0; i < n; ++i) {
            left_[static_cast<std::size_t>(filled_) + i] = left[(index + i) * step];
            right_[static_cast<std::size_t>(filled_) + i] = right[(index + i) * step + rightOffset];
        }
        filled_ += static_cast<int>(n);
        index += n;
        if (filled_ == AudioFormat::framesPerPacket) {
            filled_ = 0;
            encodePacket();
        }
    }
}

bool AudioPacketiser::makeEncoder() {
    if (encoder_) return true;
    encoder_ = factory_ ? factory_() : nullptr;
    if (!encoder_) {
        if (output_.problem) output_.problem("no Opus encoder on this computer");
        return false;
    }
    return true;
}

void AudioPacketiser::encodePacket() {
    if (!encoder_) return;
    float peak = 0;
    for (std::size_t i = 0; i < left_.size(); ++i)
        peak = std::max({peak, std::abs(left_[i]), std::abs(right_[i])});
    if (peak < quietPeak) {
        // Capped so that a silence of any length never wraps the count.
        quietPackets_ = std::min(quietPackets_ + 1, 1 << 20);
        // The first 15 quiet packets after sound (300 ms) are still sent and the 16th is dropped.
        // The count starts at 1000, so silence before the first sound is not sent.
        if (quietPackets_ > quietAllowance) {
            sending_ = false;
            return;
        }
    } else {
        quietPackets_ = 0;
    }
    auto bytes = encoder_->encode(left_.data(), right_.data(), AudioFormat::framesPerPacket);
    // A failed encode leaves sending_ alone, so the mark for a start after silence passes to the
    // next packet sent.
    if (!bytes || bytes->empty()) return;
    const bool wasSending = std::exchange(sending_, true);
    AudioPacket packet;
    packet.format = AudioFormat::opus48kStereo20ms;
    packet.startsAfterSilence = !wasSending;
    packet.data = std::move(*bytes);
    if (output_.packet) output_.packet(std::move(packet), packetMicros_, peak);
}

} // namespace quorvane::host
