#include "Client/Session/AudioPlayer.hpp"

#include "QuorvaneKit/Desktop/OwnVolume.hpp"

#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <vector>

namespace quorvane::client {

namespace {

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(v >> (8 * i));
}

// A 32-bit float, 48 kHz, stereo WAVE header for `frames` frames.
std::array<std::uint8_t, 44> waveHeader(std::uint64_t frames) {
    std::array<std::uint8_t, 44> h{};
    const std::uint32_t data = std::uint32_t(std::min<std::uint64_t>(frames * 8, 0xFFFFFFF0u));
    std::memcpy(h.data(), "RIFF", 4);
    put32(h.data() + 4, 36 + data);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    put32(h.data() + 16, 16);
    h[20] = 3; // IEEE float
    h[22] = 2;
    put32(h.data() + 24, 48000);
    put32(h.data() + 28, 48000 * 8);
    h[32] = 8;
    h[34] = 32;
    std::memcpy(h.data() + 36, "data", 4);
    put32(h.data() + 40, data);
    return h;
}

} // namespace

std::shared_ptr<AudioPlayer> AudioPlayer::make(MediaSwitches switches, Log log, MakeOutput makeOutput,
                                               std::shared_ptr<platform::DispatchQueue> work,
                                               std::function<void()> cannotPlay) {
    if (!makeOutput) makeOutput = [] { return platform::makePulseOutput("Quorvane"); };
    return std::shared_ptr<AudioPlayer>(new AudioPlayer(
        std::move(switches), std::move(log), std::move(makeOutput), std::move(work), std::move(cannotPlay)));
}

AudioPlayer::AudioPlayer(MediaSwitches switches, Log log, MakeOutput makeOutput,
                         std::shared_ptr<platform::DispatchQueue> work, std::function<void()> cannotPlay)
    : switches_(std::move(switches)), log_(std::move(log)), makeOutput_(std::move(makeOutput)),
      work_(std::move(work)), cannotPlay_(std::move(cannotPlay)),
      playout_([this](ByteView opus, std::span<float> l, std::span<float> r) { return decode(opus, l, r); }) {
}

AudioPlayer::~AudioPlayer() {
    if (output_) output_->stop();
    closeDump();
}

void AudioPlayer::setVolume(double volume) {
    volume_ = volume;
    gain_ = OwnVolume::gain(volume);
}

void AudioPlayer::start() {
    std::weak_ptr<AudioPlayer> weak = shared_from_this();
    work_->async([weak] {
        if (auto self = weak.lock()) self->startOnWork();
    });
}

void AudioPlayer::stop() {
    std::weak_ptr<AudioPlayer> weak = shared_from_this();
    work_->async([weak] {
        if (auto self = weak.lock()) self->stopOnWork();
    });
}

void AudioPlayer::startOnWork() {
    if (running_) return;
    running_ = true;
    openDump();
    playout_.resetBuffer();
    if (startOutput()) {
        log_(fmt::format("audio: playing (start); output {} Hz, {} channel(s){}",
                         platform::SoundOutput::sampleRate, platform::SoundOutput::channels,
                         switches_.audioSilent ? ", SILENT test mode" : ""));
    } else {
        log_("audio: could not start playback (start): " + output_->error());
        // Without a sound server the session goes on without sound.
        output_ = platform::makeNullOutput();
        output_->start({});
        if (cannotPlay_) cannotPlay_();
    }
}

bool AudioPlayer::startOutput() {
    output_ = makeOutput_();
    output_->setMuted(switches_.audioSilent);
    const auto generation = ++outputs_;
    std::weak_ptr<AudioPlayer> weak = weak_from_this();
    // The render callback borrows the player and never owns it, so the player never ends on the output's
    // thread (a sound library cannot stop its own thread from inside it). Whoever drops the player stops the
    // output first (the destructor, or stop on the work queue), which waits for a render under way. The
    // output's loss is handed to the work queue for the same reason.
    return output_->start(
        [this](std::span<float> left, std::span<float> right) -> std::int64_t { return render(left, right); },
        [weak, work = work_, generation] {
            work->async([weak, generation] {
                if (const auto self = weak.lock()) self->outputLost(generation);
            });
        });
}

// The sound server went away under the output (it ended, or was started again): the output is let go and
// made again as soon as a server answers, so sound comes back without a new session.
void AudioPlayer::outputLost(std::uint64_t generation) {
    if (!running_ || generation != outputs_) return;
    log_("audio: the sound server went away; playing again as soon as it is back");
    if (output_) output_->stop();
    output_.reset();
    retries_ = 0;
    retryOutput(generation);
}

void AudioPlayer::retryOutput(std::uint64_t generation) {
    if (!running_ || generation != outputs_ || output_) return;
    if (startOutput()) {
        log_("audio: playing again (the sound server is back)");
        return;
    }
    output_.reset();
    const auto tried = outputs_;
    // Each second for the first ten tries, then every five.
    const double wait = ++retries_ < 10 ? 1.0 : 5.0;
    std::weak_ptr<AudioPlayer> weak = weak_from_this();
    work_->asyncAfter(platform::seconds(wait), [weak, tried] {
        if (const auto self = weak.lock()) self->retryOutput(tried);
    });
}

void AudioPlayer::stopOnWork() {
    if (!running_) return;
    running_ = false;
    ++outputs_;
    if (output_) output_->stop();
    output_.reset();
    closeDump();
}

void AudioPlayer::openDump() {
    if (!switches_.audioDump) return;
    std::lock_guard lock(dumpLock_);
    if (dump_) return;
    dump_ = std::fopen(switches_.audioDump->c_str(), "wb");
    dumpFrames_ = 0;
    if (dump_) {
        const auto header = waveHeader(0);
        std::fwrite(header.data(), 1, header.size(), dump_);
    }
}

void AudioPlayer::closeDump() {
    std::lock_guard lock(dumpLock_);
    if (!dump_) return;
    const auto header = waveHeader(dumpFrames_);
    if (std::fseek(dump_, 0, SEEK_SET) == 0) std::fwrite(header.data(), 1, header.size(), dump_);
    std::fclose(dump_);
    dump_ = nullptr;
}

std::int64_t AudioPlayer::decode(ByteView opus, std::span<float> left, std::span<float> right) {
    if (!opus_) {
        opus_ = platform::OpusDecoder::make();
        if (!opus_) {
            log_("audio: no Opus decoder on this device");
            return 0;
        }
    }
    const std::int64_t frames = opus_->decode(opus, left, right);
    if (frames <= 0) return frames;
    std::lock_guard lock(dumpLock_);
    if (dump_) {
        float pair[2];
        for (std::int64_t i = 0; i < frames; ++i) {
            pair[0] = left[std::size_t(i)];
            pair[1] = right[std::size_t(i)];
            if (std::fwrite(pair, sizeof pair, 1, dump_) != 1) break;
            ++dumpFrames_;
        }
    }
    return frames;
}

void AudioPlayer::packet(std::uint32_t seq, ByteView payload, std::optional<double> transitMs) {
    playout_.packet(seq, payload, transitMs);
}

AudioStats AudioPlayer::takeStats() {
    return playout_.takeStats();
}

std::int64_t AudioPlayer::render(std::span<float> left, std::span<float> right) {
    const std::int64_t frames = std::int64_t(std::min(left.size(), right.size()));
    const std::int64_t pulled =
        playout_.pull(left.first(std::size_t(frames)), right.first(std::size_t(frames)), frames);
    const float gain = gain_.load();
    if (pulled > 0) {
        OwnVolume::scale(left.data(), pulled, playedGain_, gain);
        OwnVolume::scale(right.data(), pulled, playedGain_, gain);
    }
    playedGain_ = gain;
    return pulled;
}

} // namespace quorvane::client
