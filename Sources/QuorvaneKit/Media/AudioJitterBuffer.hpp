#pragma once

#include "Platform/Bytes.hpp"
#include "QuorvaneKit/Media/AudioPacket.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace quorvane {

// Turns irregular packet arrival into a steady stream for the audio output. It gathers `targetFrames`
// before it plays, starts over at the target whenever it runs dry, raises the target after a dry-out that
// no loss or silence explains and lowers it again after a clean spell. Counts are sample frames.
// Not thread-safe: AudioPlayout guards it with a lock.
class AudioJitterBuffer {
public:
    static constexpr std::int64_t minTarget = 1440; // 30 ms
    static constexpr std::int64_t maxTarget = 5760; // 120 ms

    // The ring is made here at full capacity; pushing and pulling only copy samples. Throws
    // std::invalid_argument for a negative capacity.
    AudioJitterBuffer(std::int64_t targetFrames, std::int64_t slackFrames, std::int64_t capacity);

    // Appends `frames` frames; a push of no frames, or of more than the ring holds, is ignored. Never reads
    // past the end of either channel.
    void push(std::span<const float> left, std::span<const float> right, std::int64_t frames);
    void pushSilence(std::int64_t frames);
    // Fills `frames` frames of both channels (never past their ends); returns how many were real audio.
    std::int64_t pull(std::span<float> left, std::span<float> right, std::int64_t frames);
    // Before each received packet is pushed; `lostBefore` packets were missing just before it.
    void packetArrived(bool startsAfterSilence, std::int64_t lostBefore);
    // Every 5 s: a clean spell lowers the target.
    void relax();
    // Once a second: the lowest level since the last call, trimming latency that was never needed.
    std::optional<std::int64_t> settle();
    // Empties the buffer; the target and the counters stay.
    void reset();

    std::int64_t targetFrames() const { return targetFrames_; }
    std::int64_t slackFrames() const { return slackFrames_; }
    std::int64_t capacity() const { return capacity_; }
    std::int64_t bufferedFrames() const { return bufferedFrames_; }
    bool playing() const { return playing_; }
    std::int64_t gaps() const { return gaps_; }
    std::int64_t framesDropped() const { return framesDropped_; }
    std::int64_t framesPlayed() const { return framesPlayed_; }

private:
    static constexpr std::int64_t unset = std::numeric_limits<std::int64_t>::max();

    template <class Write> void append(std::int64_t frames, Write write);
    void dropOldest(std::int64_t frames);

    std::int64_t targetFrames_;
    std::int64_t slackFrames_;
    std::int64_t capacity_;
    std::vector<float> left_;
    std::vector<float> right_;
    std::int64_t readIndex_ = 0;
    std::int64_t bufferedFrames_ = 0;
    bool playing_ = false;
    bool ranDry_ = false;
    bool cleanSinceRelax_ = true;
    std::int64_t gaps_ = 0;
    std::int64_t framesDropped_ = 0;
    std::int64_t framesPlayed_ = 0;
    std::int64_t lowWater_ = unset;
};

// The player's side of the jitter buffer, short of the Opus decoder and the audio device: it takes the
// session's audio datagrams, decodes them through the given decoder, feeds the buffer under its lock, hands
// frames to the output thread and keeps the per-second figures.
class AudioPlayout {
public:
    // Decodes one Opus packet into the two channels (room for one packet's frames); returns the frames
    // written, or 0 or less when the packet cannot be decoded.
    using Decode = std::function<std::int64_t(ByteView opus, std::span<float> left, std::span<float> right)>;

    static constexpr std::int64_t targetFrames = 1440;
    static constexpr std::int64_t slackFrames = 2880;
    static constexpr std::int64_t capacity = 24000;

    explicit AudioPlayout(Decode decode);

    // On the session queue, for every audio datagram.
    void packet(std::uint32_t seq, ByteView payload, std::optional<double> transitMs);
    // On the output thread.
    std::int64_t pull(std::span<float> left, std::span<float> right, std::int64_t frames);
    // Once a second.
    AudioStats takeStats();

    // A copy of the buffer's state, taken under the lock.
    AudioJitterBuffer snapshot() const;
    // Empties the buffer (the target stays), as a fresh start of the output does.
    void resetBuffer();

private:
    Decode decode_;
    std::vector<float> scratchLeft_;
    std::vector<float> scratchRight_;

    mutable std::mutex mutex_;
    AudioJitterBuffer buffer_;
    std::optional<std::uint32_t> lastSeq_;
    std::int64_t lost_ = 0;
    std::int64_t packets_ = 0;
    std::int64_t payloadBytes_ = 0;
    double transitSum_ = 0;
    std::int64_t transitCount_ = 0;
    float peak_ = 0;
    std::int64_t statsTaken_ = 0;
};

} // namespace quorvane
