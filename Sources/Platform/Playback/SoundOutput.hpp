#pragma once

#include "Platform/Bytes.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace quorvane::platform {

// A sound device that pulls 48 kHz stereo float samples from its owner on its own audio thread.
class SoundOutput {
public:
    // Fills up to left.size() frames of both channels and answers how many it had; the output fills the rest
    // with silence. Runs on the audio thread: no allocation, short locks only.
    using Render = std::function<std::int64_t(std::span<float> left, std::span<float> right)>;

    static constexpr int sampleRate = 48000;
    static constexpr int channels = 2;

    virtual ~SoundOutput() = default;
    // False when the device could not start; `error()` then says why. May be called again after a failure.
    // `lost`, when given, runs once (on the output's own thread, so it must only hand work on) when the
    // device goes away after starting: the sound server ended or its stream failed. Stop the output then.
    virtual bool start(Render render, std::function<void()> lost = {}) = 0;
    // Returns once no render runs and none will: it waits for one under way. Never called from a render.
    virtual void stop() = 0;
    virtual bool running() const = 0;
    // Zero output level without stopping (a test mode).
    virtual void setMuted(bool muted) = 0;
    virtual std::string error() const = 0;
    virtual std::string name() const = 0;
};

// PulseAudio playback through libpulse, one stream of its own; `appName` names the client to the server.
std::unique_ptr<SoundOutput> makePulseOutput(std::string appName);
// Takes nothing and plays nothing, for machines without a sound server.
std::unique_ptr<SoundOutput> makeNullOutput();

// Opus decoding of 48 kHz stereo packets.
class OpusDecoder {
public:
    static constexpr int maxFrames = 5760; // 120 ms, the longest Opus packet

    ~OpusDecoder();
    OpusDecoder(const OpusDecoder&) = delete;
    OpusDecoder& operator=(const OpusDecoder&) = delete;
    // Nothing when libopus refuses the format.
    static std::unique_ptr<OpusDecoder> make();
    // Decodes one packet into the two channels; answers the frames written (at most the spans' size), 0 or
    // less on an error.
    std::int64_t decode(ByteView packet, std::span<float> left, std::span<float> right);

private:
    OpusDecoder() = default;
    struct State;
    std::unique_ptr<State> state_;
};

// Encodes 20 ms stereo packets (for tests and measurements); nothing when libopus refuses.
class OpusTestEncoder {
public:
    ~OpusTestEncoder();
    static std::unique_ptr<OpusTestEncoder> make();
    // 960 interleaved stereo frames in, one packet out.
    Bytes encode(std::span<const float> interleaved);

private:
    OpusTestEncoder() = default;
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace quorvane::platform
