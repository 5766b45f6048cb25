#pragma once

#include "Client/Session/MediaSwitches.hpp"
#include "Platform/Dispatch.hpp"
#include "Platform/Playback/SoundOutput.hpp"
#include "QuorvaneKit/Media/AudioJitterBuffer.hpp"
#include "QuorvaneKit/Media/AudioPacket.hpp"

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace quorvane::client {

// Plays the host's sound: Opus packets decoded into the jitter buffer, pulled by the sound output on its
// own thread, with the user's volume applied as a ramp so that changes do not click.
class AudioPlayer final : public SoundSink, public std::enable_shared_from_this<AudioPlayer> {
public:
    using MakeOutput = std::function<std::unique_ptr<platform::SoundOutput>()>;
    using Log = std::function<void(std::string_view)>;

    // `work`: where start and stop run ("quorvane.audio.engine" in the viewer); `makeOutput` none:
    // PulseAudio. `cannotPlay` runs on `work` when the output does not start (no sound server here).
    static std::shared_ptr<AudioPlayer> make(MediaSwitches switches, Log log, MakeOutput makeOutput,
                                             std::shared_ptr<platform::DispatchQueue> work,
                                             std::function<void()> cannotPlay = {});
    ~AudioPlayer() override;

    double volume() const override { return volume_.load(); }
    void setVolume(double volume) override;
    void start() override;
    void stop() override;
    void packet(std::uint32_t seq, ByteView payload, std::optional<double> transitMs) override;
    AudioStats takeStats() override;

    // The output's render callback; public so that a test can pull as the device would.
    std::int64_t render(std::span<float> left, std::span<float> right);
    AudioJitterBuffer buffer() const { return playout_.snapshot(); }
    bool running() const { return running_.load(); }

private:
    AudioPlayer(MediaSwitches switches, Log log, MakeOutput makeOutput,
                std::shared_ptr<platform::DispatchQueue> work, std::function<void()> cannotPlay);
    std::int64_t decode(ByteView opus, std::span<float> left, std::span<float> right);
    void startOnWork();
    bool startOutput();
    void outputLost(std::uint64_t generation);
    void retryOutput(std::uint64_t generation);
    void stopOnWork();
    void openDump();
    void closeDump();

    const MediaSwitches switches_;
    const Log log_;
    const MakeOutput makeOutput_;
    const std::shared_ptr<platform::DispatchQueue> work_;
    const std::function<void()> cannotPlay_;
    AudioPlayout playout_;
    std::unique_ptr<platform::SoundOutput> output_;
    // On the work queue: which output is the current one (a loss or a retry of an earlier one is stale), and
    // the tries to start one again since the last was lost.
    std::uint64_t outputs_ = 0;
    int retries_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<double> volume_{1.0};
    std::atomic<float> gain_{1.0f};
    // Touched only by the render callback: the gain the last block ended on.
    float playedGain_ = 1.0f;
    std::unique_ptr<platform::OpusDecoder> opus_;
    // The dump file is opened, written and closed under one lock: start and stop run on the work queue while
    // packets arrive on the session queue.
    std::mutex dumpLock_;
    std::FILE* dump_ = nullptr;
    std::uint64_t dumpFrames_ = 0;
};

} // namespace quorvane::client
