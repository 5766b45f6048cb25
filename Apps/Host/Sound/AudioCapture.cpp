/*
 * Turns recorded sound into encoded packets and keeps the recording going. The platform capture's
 * handlers hop to the setup queue, where buffers pass through the packetiser to onPacket, and an
 * unexpected stop leads to a new stream after a short delay. apps_ holds the wanted choice and
 * applied_ what the current stream follows; applyLoop() brings the two together. lock_ is released
 * before calls into the stream or the owner's callbacks, and those callbacks are read without it,
 * so they must be set before start().
 */
#include "Host/Sound/AudioCapture.hpp"

#include "Host/Sound/AppSoundCapture.hpp"
#include "Platform/Audio/OpusEncoder.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace quorvane::host {

namespace {
// Shared by the whole process, so a missing sound server is flagged for reporting once, not again
// for every retry or session.
std::atomic<bool> toldNoSoundServer{false};
constexpr double restartDelaySeconds = 0.5;
} // namespace

std::shared_ptr<AudioCapture> AudioCapture::make(Setup setup) {
    // Filled in before the default capture factory below, which takes its own copy of the log
    // function.
    if (!setup.log) setup.log = [](const std::string& line) { qlog(line); };
    if (!setup.makeCapture)
        setup.makeCapture = [queue = setup.queue, record = setup.record, log = setup.log] {
            AppSoundCapture::Parts parts;
            parts.recorder = platform::makePulseSoundRecorder();
            // Stream events are handled on the capture's own queue, beside its changes of whose sound.
            parts.connectRoutes = [queue] { return platform::connectSoundRoutes(queue); };
            parts.record = record;
            parts.log = log;
            return AppSoundCapture::make(std::move(parts));
        };
    if (!setup.makeEncoder)
        setup.makeEncoder = []() -> std::unique_ptr<platform::SoundEncoder> {
            return platform::OpusEncoder::make(AudioFormat::bitrate);
        };
    auto capture = std::shared_ptr<AudioCapture>(new AudioCapture(std::move(setup)));
    return capture;
}

// The callbacks hold a plain pointer to this object, which works because the packetiser is a
// member and dies with it. Members are initialised in declaration order, so setup_ has to be
// declared before packetiser_, whose construction reads it.
AudioCapture::AudioCapture(Setup setup)
    : setup_(std::move(setup)),
      packetiser_(setup_.makeEncoder,
                  AudioPacketiser::Output{[this](AudioPacket packet, std::uint64_t micros, float peak) {
                                              {
                                                  std::lock_guard guard(lock_);
                                                  ++counters_.packets;
                                                  counters_.bytes +=
                                                      static_cast<std::int64_t>(packet.data.size());
                                                  counters_.peak = std::max(counters_.peak, peak);
                                              }
                                              // Called with the lock released, so the receiver may
                                              // call takeCounters() or follow() from here without
                                              // a deadlock.
                                              if (onPacket) onPacket(packet, micros);
                                          },
                                          [this](const std::string& text) { problem(text); },
                                          [this](std::uint64_t delivery) {
                                              std::lock_guard guard(lock_);
                                              ++counters_.buffers;
                                              counters_.deliveryMicros += delivery;
                                          }}) {}

AudioCapture::~AudioCapture() {
    std::shared_ptr<platform::SoundCapture> stream;
    {
        std::lock_guard guard(lock_);
        stream = std::move(stream_);
    }
    if (stream) stream->stop();
}

void AudioCapture::problem(const std::string& text) {
    if (onProblem) onProblem(text);
}

void AudioCapture::follow(const std::set<std::int32_t>& apps) {
    {
        std::lock_guard guard(lock_);
        if (apps == apps_) return;
        apps_ = apps;
        // Before the first stream is up, startStream() picks up apps_ by itself; while a loop
        // runs, its next round sees the new value. Setting applying_ under the same lock keeps it
        // to one loop at a time.
        if (!applied_ || applying_) return;
        applying_ = true;
    }
    std::weak_ptr<AudioCapture> weak = weak_from_this();
    setup_.queue->async([weak] {
        if (auto self = weak.lock()) self->applyLoop();
    });
}

// Waits while the platform capture starts. An empty result means success, but also that stop()
// came before or during the start.
std::optional<AudioCapture::StartError> AudioCapture::start() {
    {
        std::lock_guard guard(lock_);
        if (stopped_) return std::nullopt;
        running_ = true;
    }
    return startStream();
}

std::optional<AudioCapture::StartError> AudioCapture::startStream() {
    std::set<std::int32_t> snapshot;
    {
        std::lock_guard guard(lock_);
        // Starting can take a while and the choice may change meanwhile, so the set used is kept
        // and compared with apps_ afterwards.
        snapshot = apps_;
    }
    auto capture = setup_.makeCapture();
    std::weak_ptr<AudioCapture> weak = weak_from_this();
    // The handlers are given to the capture itself, so holding it strongly in them would keep it
    // alive forever.
    std::weak_ptr<platform::SoundCapture> weakCapture = capture;
    std::weak_ptr<platform::DispatchQueue> queue = setup_.queue;
    platform::SoundCapture::Handlers handlers;
    handlers.buffer = [weak, queue](platform::SoundBuffer buffer) {
        if (auto q = queue.lock())
            q->async([weak, buffer = std::move(buffer)] {
                if (auto self = weak.lock()) self->packetiser_.receive(buffer);
            });
    };
    handlers.stopped = [weak, queue, weakCapture](int code, const std::string&) {
        if (auto q = queue.lock())
            q->async([weak, weakCapture, code] {
                auto self = weak.lock();
                auto capture = weakCapture.lock();
                if (self && capture) self->streamStopped(capture, code);
            });
    };
    auto outcome = capture->start(snapshot, std::move(handlers));
    if (auto* failed = std::get_if<platform::SoundCapture::Error>(&outcome)) {
        capture->stop();
        // The exchange returns the earlier value: false the first time, so the error asks to be
        // reported, and true from then on, so it doesn't.
        if (failed->kind == platform::SoundCapture::Error::Kind::noServer)
            return StartError{StartError::Kind::noSoundServer,
                              "no sound server is running (" + failed->text + "); streaming without sound",
                              !toldNoSoundServer.exchange(true)};
        return StartError{StartError::Kind::failed, failed->text, true};
    }
    const auto names = std::get<platform::SoundCapture::Started>(outcome).names;
    bool keep = false, logIt = false, loop = false;
    std::shared_ptr<platform::SoundCapture> replaced;
    {
        std::lock_guard guard(lock_);
        // stop() may have run while the capture was starting, when there was no stream for it to
        // stop yet. Checking under the lock decides who stops the new one.
        if (running_) {
            keep = true;
            replaced = std::exchange(stream_, capture);
            applied_ = snapshot;
            if (snapshot != logged_) {
                logged_ = snapshot;
                logIt = true;
            }
            // If the start used {12} and the choice has since become {12, 30}, follow() may have
            // posted nothing because applied_ was still empty, so the loop is started here.
            if (apps_ != snapshot && !applying_) {
                applying_ = true;
                loop = true;
            }
        }
    }
    if (!keep) {
        // stop() came while starting.
        capture->stop();
        return std::nullopt;
    }
    // The new stream is already in stream_, so a stopped event from the old one no longer matches
    // and can't set off another restart.
    if (replaced && replaced != capture) replaced->stop();
    if (logIt) setup_.log(AppSoundCapture::logLine(snapshot, names));
    if (loop)
        setup_.queue->async([weak] {
            if (auto self = weak.lock()) self->applyLoop();
        });
    return std::nullopt;
}

// Repeats until the stream follows the latest choice, so several quick changes may collapse into
// one. applying_ is cleared under the lock that compares the sets, so a follow() right after it
// starts a new loop.
void AudioCapture::applyLoop() {
    for (;;) {
        std::set<std::int32_t> wanted;
        std::shared_ptr<platform::SoundCapture> stream;
        {
            std::lock_guard guard(lock_);
            wanted = apps_;
            stream = stream_;
            if (!stream || !applied_ || *applied_ == wanted) {
                applying_ = false;
                return;
            }
        }
        const auto outcome = stream->follow(wanted);
        std::optional<std::vector<std::string>> logNames;
        {
            std::unique_lock guard(lock_);
            // The stream was replaced or stopped during the call, so this outcome says nothing
            // about the current one. The next round looks again, and ends if no stream is left.
            if (stream != stream_) continue;
            if (const auto* failed = std::get_if<platform::SoundCapture::Error>(&outcome)) {
                // applied_ keeps its old value and there is no retry here; the next changed choice
                // starts a new loop.
                applying_ = false;
                guard.unlock();
                problem("could not change whose sound is captured: " + failed->text);
                return;
            }
            applied_ = wanted;
            // A restart with the same choice doesn't log it a second time.
            if (wanted != logged_) {
                logged_ = wanted;
                logNames = std::get<platform::SoundCapture::Started>(outcome).names;
            }
        }
        if (logNames) setup_.log(AppSoundCapture::logLine(wanted, *logNames));
    }
}

// Final: stopped_ makes later starts return at once, and clearing running_ ends a waiting restart
// or turns away a stream still starting.
void AudioCapture::stop() {
    std::shared_ptr<platform::SoundCapture> stream;
    {
        std::lock_guard guard(lock_);
        running_ = false;
        stopped_ = true;
        applied_.reset();
        stream = std::move(stream_);
    }
    if (stream) stream->stop();
}

// Reads and zeroes in one step, so each call covers the time since the one before and no buffer
// counts twice.
AudioCapture::Counters AudioCapture::takeCounters() {
    std::lock_guard guard(lock_);
    return std::exchange(counters_, Counters{});
}

void AudioCapture::streamStopped(const std::shared_ptr<platform::SoundCapture>& capture, int code) {
    {
        std::lock_guard guard(lock_);
        // Events from a stream that has been replaced or stopped on purpose are ignored.
        if (!stream_ || stream_ != capture) return;
    }
    problem("audio capture stopped (" + std::to_string(code) + "); restarting");
    restartLater();
}

// Each failed try schedules the next, so while no stream can be started there is one about every
// half second, until one succeeds or stop() clears running_.
void AudioCapture::restartLater() {
    std::weak_ptr<AudioCapture> weak = weak_from_this();
    setup_.queue->asyncAfter(platform::seconds(restartDelaySeconds), [weak] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard guard(self->lock_);
            if (!self->running_) return;
        }
        if (self->startStream()) self->restartLater();
    });
}

} // namespace quorvane::host
