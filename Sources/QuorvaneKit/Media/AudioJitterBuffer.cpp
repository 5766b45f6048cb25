/*
 * Smooths uneven packet arrival into steady audio with a stereo ring, and wraps that ring in a
 * player that decodes packets and reports figures. AudioPlayout::packet filters a datagram by
 * sequence number, decodes it and calls packetArrived before any push, while the output thread
 * drains the ring through pull. The target level ties the steps together: pull waits for it,
 * packetArrived raises it, and takeStats drives relax and settle to bring latency back down. One
 * mutex guards the ring and counters but not the scratch buffers, so packet calls must not
 * overlap.
 */
#include "QuorvaneKit/Media/AudioJitterBuffer.hpp"

#include "QuorvaneKit/Base/Wire.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quorvane {

AudioJitterBuffer::AudioJitterBuffer(std::int64_t targetFrames, std::int64_t slackFrames,
                                     std::int64_t capacity)
    : targetFrames_(targetFrames), slackFrames_(slackFrames), capacity_(capacity) {
    if (capacity < 0) throw std::invalid_argument("jitter buffer capacity must not be negative");
    left_.assign(static_cast<std::size_t>(capacity), 0.0f);
    right_.assign(static_cast<std::size_t>(capacity), 0.0f);
}

template <class Write> void AudioJitterBuffer::append(std::int64_t frames, Write write) {
    // A capacity of 0 refuses every write here, so the modulo below never divides by zero.
    if (frames < 1 || frames > capacity_) return;
    std::int64_t at = (readIndex_ + bufferedFrames_) % capacity_;
    std::int64_t done = 0;
    while (done < frames) {
        const std::int64_t run = std::min(frames - done, capacity_ - at);
        write(static_cast<std::size_t>(at), static_cast<std::size_t>(done), static_cast<std::size_t>(run));
        done += run;
        at = (at + run) % capacity_;
    }
    bufferedFrames_ += frames;
    // The writes above may already have replaced the oldest frames, so the read index must skip
    // those before anything reads. The second trim goes right down to the target: with target 1440
    // and slack 2880, 4000 buffered plus 960 makes 4960, which is over 4320, so 3520 frames go.
    if (bufferedFrames_ > capacity_) dropOldest(bufferedFrames_ - capacity_);
    if (bufferedFrames_ > targetFrames_ + slackFrames_) dropOldest(bufferedFrames_ - targetFrames_);
}

void AudioJitterBuffer::dropOldest(std::int64_t frames) {
    if (frames <= 0 || capacity_ == 0) return;
    readIndex_ = (readIndex_ + frames) % capacity_;
    bufferedFrames_ -= frames;
    framesDropped_ += frames;
}

void AudioJitterBuffer::push(std::span<const float> left, std::span<const float> right, std::int64_t frames) {
    frames = std::min<std::int64_t>(frames, static_cast<std::int64_t>(std::min(left.size(), right.size())));
    append(frames, [&](std::size_t at, std::size_t from, std::size_t run) {
        std::copy_n(left.begin() + static_cast<std::ptrdiff_t>(from), run,
                    left_.begin() + static_cast<std::ptrdiff_t>(at));
        std::copy_n(right.begin() + static_cast<std::ptrdiff_t>(from), run,
                    right_.begin() + static_cast<std::ptrdiff_t>(at));
    });
}

void AudioJitterBuffer::pushSilence(std::int64_t frames) {
    append(frames, [&](std::size_t at, std::size_t, std::size_t run) {
        std::fill_n(left_.begin() + static_cast<std::ptrdiff_t>(at), run, 0.0f);
        std::fill_n(right_.begin() + static_cast<std::ptrdiff_t>(at), run, 0.0f);
    });
}

std::int64_t AudioJitterBuffer::pull(std::span<float> left, std::span<float> right, std::int64_t frames) {
    frames =
        std::clamp<std::int64_t>(frames, 0, static_cast<std::int64_t>(std::min(left.size(), right.size())));
    const auto out = static_cast<std::size_t>(frames);
    if (!playing_) {
        // These silent frames count neither as played nor toward the low-water mark.
        if (bufferedFrames_ < targetFrames_) {
            std::fill_n(left.begin(), out, 0.0f);
            std::fill_n(right.begin(), out, 0.0f);
            return 0;
        }
        playing_ = true;
    }
    const std::int64_t before = bufferedFrames_;
    const std::int64_t n = std::min(bufferedFrames_, frames);
    std::int64_t done = 0;
    while (done < n) {
        const std::int64_t run = std::min(n - done, capacity_ - readIndex_);
        const auto from = static_cast<std::ptrdiff_t>(readIndex_);
        std::copy_n(left_.begin() + from, run, left.begin() + static_cast<std::ptrdiff_t>(done));
        std::copy_n(right_.begin() + from, run, right.begin() + static_cast<std::ptrdiff_t>(done));
        done += run;
        readIndex_ = (readIndex_ + run) % capacity_;
    }
    bufferedFrames_ -= n;
    framesPlayed_ += n;
    lowWater_ = std::min(lowWater_, bufferedFrames_);
    // A pull that takes exactly the last frame already counts as running dry. With 960 buffered, a
    // pull of 960 returns 960 real frames and still sends playback back to gathering a full
    // target.
    if (frames >= before) {
        playing_ = false;
        ranDry_ = true;
    }
    std::fill(left.begin() + static_cast<std::ptrdiff_t>(n), left.begin() + static_cast<std::ptrdiff_t>(out),
              0.0f);
    std::fill(right.begin() + static_cast<std::ptrdiff_t>(n),
              right.begin() + static_cast<std::ptrdiff_t>(out), 0.0f);
    return n;
}

void AudioJitterBuffer::packetArrived(bool startsAfterSilence, std::int64_t lostBefore) {
    // Running dry is a gap only when this packet directly follows its predecessor. The flag is
    // cleared either way, so one dry-out raises the target at most once, by 480 frames (10 ms).
    if (ranDry_ && !startsAfterSilence && lostBefore == 0) {
        ++gaps_;
        cleanSinceRelax_ = false;
        targetFrames_ = std::min(targetFrames_ + 480, maxTarget);
    }
    ranDry_ = false;
}

void AudioJitterBuffer::relax() {
    // A period with a gap skips one lowering. After that, undoing a single raise from 1440 to 1920
    // takes five clean calls of 96 frames each.
    if (cleanSinceRelax_) targetFrames_ = std::max(targetFrames_ - 96, minTarget);
    cleanSinceRelax_ = true;
}

std::optional<std::int64_t> AudioJitterBuffer::settle() {
    if (lowWater_ == unset) return std::nullopt;
    const std::int64_t low = lowWater_;
    lowWater_ = unset;
    // Half the target is kept beneath the lowest point: with target 1440 and a low of 2000, 1280
    // frames go, which would have left 720 at that point.
    if (playing_ && low > targetFrames_) dropOldest(std::min(low - targetFrames_ / 2, bufferedFrames_));
    return low;
}

void AudioJitterBuffer::reset() {
    readIndex_ = 0;
    bufferedFrames_ = 0;
    playing_ = false;
    ranDry_ = false;
    lowWater_ = unset;
}

AudioPlayout::AudioPlayout(Decode decode)
    : decode_(std::move(decode)), scratchLeft_(AudioFormat::framesPerPacket),
      scratchRight_(AudioFormat::framesPerPacket), buffer_(targetFrames, slackFrames, capacity) {}

void AudioPlayout::packet(std::uint32_t seq, ByteView payload, std::optional<double> transitMs) {
    AudioPacket packet;
    try {
        packet = AudioPacket::decode(payload);
    } catch (const WireError&) {
        return;
    }
    if (packet.format != AudioFormat::opus48kStereo20ms || packet.data.empty()) return;

    std::int64_t lostBefore = 0;
    {
        std::lock_guard lock(mutex_);
        // Audio sequence numbers wrap like every other counter: "newer" is a serial comparison.
        if (lastSeq_) {
            // With 10 as the last number, 13 means two lost packets, while 10 again or 9 is
            // dropped. A late packet therefore stays counted as lost.
            const std::int32_t ahead = serialDistance(*lastSeq_, seq);
            if (ahead < 1) return;
            lostBefore = ahead - 1;
        }
        lastSeq_ = seq;
        lost_ += lostBefore;
        ++packets_;
        payloadBytes_ += static_cast<std::int64_t>(payload.size());
        if (transitMs) {
            transitSum_ += *transitMs;
            ++transitCount_;
        }
    }

    // Decoding is the slow part; it runs outside the lock the output thread waits on.
    const std::int64_t frames = std::min<std::int64_t>(decode_(packet.data, scratchLeft_, scratchRight_),
                                                       AudioFormat::framesPerPacket);
    float peak = 0;
    for (std::int64_t i = 0; i < frames; ++i) {
        peak = std::max(peak, std::fabs(scratchLeft_[static_cast<std::size_t>(i)]));
        peak = std::max(peak, std::fabs(scratchRight_[static_cast<std::size_t>(i)]));
    }

    std::lock_guard lock(mutex_);
    peak_ = std::max(peak_, peak);
    // This runs even when decoding yielded nothing, so arrival alone clears the dry flag.
    buffer_.packetArrived(packet.startsAfterSilence, lostBefore);
    if (frames < 1) return;
    // One to three lost packets become silence of equal length, pushed first so that the new audio
    // keeps its place in time; two lost give 1920 frames. Longer losses add nothing.
    if (lostBefore >= 1 && lostBefore <= 3 && !packet.startsAfterSilence)
        buffer_.pushSilence(AudioFormat::framesPerPacket * lostBefore);
    buffer_.push(scratchLeft_, scratchRight_, frames);
}

std::int64_t AudioPlayout::pull(std::span<float> left, std::span<float> right, std::int64_t frames) {
    std::lock_guard lock(mutex_);
    return buffer_.pull(left, right, frames);
}

AudioStats AudioPlayout::takeStats() {
    std::lock_guard lock(mutex_);
    // Relaxing first lets settle trim against the lowered target. The margin is the low level
    // before that trim, whereas bufferMs is read after it.
    if (++statsTaken_ % 5 == 0) buffer_.relax();
    const auto margin = buffer_.settle();
    AudioStats stats;
    stats.packets = packets_;
    stats.kbps = static_cast<double>(payloadBytes_) * 8 / 1000;
    stats.lost = lost_;
    stats.gaps = buffer_.gaps();
    stats.bufferMs = static_cast<double>(buffer_.bufferedFrames()) / 48;
    if (margin) stats.marginMs = static_cast<double>(*margin) / 48;
    stats.targetMs = static_cast<double>(buffer_.targetFrames()) / 48;
    stats.droppedMs = static_cast<double>(buffer_.framesDropped()) / 48;
    if (transitCount_ > 0) stats.transitMs = transitSum_ / static_cast<double>(transitCount_);
    stats.peak = peak_;
    // Only the per-interval figures start over; lost, gaps and dropped frames are running totals.
    packets_ = 0;
    payloadBytes_ = 0;
    transitSum_ = 0;
    transitCount_ = 0;
    peak_ = 0;
    return stats;
}

void AudioPlayout::resetBuffer() {
    std::lock_guard lock(mutex_);
    buffer_.reset();
}

AudioJitterBuffer AudioPlayout::snapshot() const {
    std::lock_guard lock(mutex_);
    return buffer_;
}

} // namespace quorvane
