/*
 * Decides whether one client gets the host's sound, owns the capture while it does, and sends each
 * captured packet as a datagram of a single fragment. The client's wish, from its hello or a later
 * request, lands in wanted_; startCapture() then checks the permission verdict, builds the capture
 * and leaves its slow start to the start queue. Packets hop back to the session queue, where
 * packet() checks the state again before sending. stop() is final, because stopped_ is never
 * cleared and later starts return early.
 */
#include "Host/Session/SoundForwarder.hpp"

#include "Host/Input/SpeakerSilencer.hpp"
#include "Host/Server/HostPreferences.hpp"
#include "Host/Sound/AudioCapture.hpp"
#include "QuorvaneKit/Media/AudioPacket.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace quorvane::host {

std::shared_ptr<SoundForwarder> SoundForwarder::make(Parts parts) {
    return std::shared_ptr<SoundForwarder>(new SoundForwarder(std::move(parts)));
}

SoundForwarder::SoundForwarder(Parts parts)
    : peer_(std::move(parts.peer)), queue_(std::move(parts.queue)), startQueue_(std::move(parts.startQueue)),
      environment_(std::move(parts.environment)), speakers_(std::move(parts.speakers)),
      preferences_(std::move(parts.preferences)), sendBeside_(std::move(parts.sendBeside)) {}

// packet() subtracts capture times from this, so captures must stamp their packets in microseconds
// on the same clock as the queue's.
std::uint64_t SoundForwarder::now() const {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(queue_->now()).count());
}

void SoundForwarder::streamBegan() {
    QUORVANE_DCHECK_ON(queue_);
    const auto& hello = peer_->hello;
    // A hello that leaves its audio field out counts as a yes, but the audio capability is needed
    // either way.
    wanted_ = !peer_->secondDisplay && hello.capabilities.contains(Capabilities::audio) &&
              hello.audio.value_or(true);
    if (wanted_) startCapture();
}

void SoundForwarder::clientAsked(bool on, bool streaming) {
    QUORVANE_DCHECK_ON(queue_);
    const bool wanted =
        on && !peer_->secondDisplay && peer_->hello.capabilities.contains(Capabilities::audio);
    if (wanted == wanted_) return;
    wanted_ = wanted;
    peer_->say(std::string("audio: client turned sound ") + (wanted ? "on" : "off"));
    if (wanted && streaming) startCapture();
    // Nothing is captured that nobody hears.
    if (!wanted) stopCapture();
}

void SoundForwarder::permissionsChanged(bool streaming) {
    QUORVANE_DCHECK_ON(queue_);
    if (stopped_) return;
    if (peer_->verdict(DeviceAct::sound) != DeviceVerdict::allowed) {
        // Only the capture goes; wanted_ stays as it was, so the other branch can resume once
        // permission returns without the client asking again.
        if (!audio_) return;
        peer_->say("audio: stopped: this device may no longer hear this computer's sound");
        stopCapture();
    } else if (wanted_ && streaming) {
        startCapture();
    }
}

void SoundForwarder::stopCapture() {
    // Taking the capture out of audio_ makes capturing() false at once, and the task's copy keeps
    // the object alive until its stop has run on the start queue.
    if (auto audio = std::move(audio_)) {
        audio_.reset();
        startQueue_->async([audio] { audio->stop(); });
    }
}

void SoundForwarder::chooseApps(const std::vector<std::int32_t>& processes) {
    QUORVANE_DCHECK_ON(queue_);
    // A peer's list: a sane number of real process ids.
    constexpr std::size_t most = 64;
    // The set drops repeats and order, so equal choices compare equal below: 7, 0, 7, -1, 3
    // becomes {3, 7}.
    std::set<std::int32_t> apps;
    for (const auto pid : processes)
        if (pid > 0 && apps.size() < most) apps.insert(pid);
    if (apps == apps_) return;
    apps_ = std::move(apps);
    peer_->say(apps_.empty()
                   ? std::string("audio: the client wants the whole sound")
                   : fmt::format("audio: the client wants the sound of {} app(s) only", apps_.size()));
    // Without a capture the choice just waits in apps_, and startCapture() hands it to the next
    // one.
    if (audio_) audio_->follow(apps_);
}

void SoundForwarder::startCapture() {
    if (audio_ || stopped_ || peer_->secondDisplay) return;
    if (peer_->verdict(DeviceAct::sound) != DeviceVerdict::allowed)
        return peer_->say("audio: not captured: this device may not hear this computer's sound");
    auto audio = environment_->makeAudioCapture();
    if (!audio) return;
    // The forwarder owns the capture and the capture owns these callbacks, so a strong pointer in
    // them would keep both alive forever.
    const std::weak_ptr<SoundForwarder> weak = weak_from_this();
    audio->onPacket = [weak](const AudioPacket& packet, std::uint64_t capturedAt) {
        if (const auto self = weak.lock())
            platform::asyncWeak(*self->queue_, self,
                                [packet, capturedAt](SoundForwarder& s) { s.packet(packet, capturedAt); });
    };
    audio->onProblem = [weak](const std::string& text) {
        if (const auto self = weak.lock()) self->peer_->say("audio: " + text);
    };
    // Set before the start, so that the first sound recorded already follows the client's choice.
    audio->follow(apps_);
    audio_ = audio;
    const auto asked = std::chrono::steady_clock::now();
    // The task owns the capture but not the forwarder: if the session goes away during the wait,
    // the start still finishes and only its log line is dropped.
    startQueue_->async([weak, audio, asked] {
        const auto error = audio->start();
        const auto self = weak.lock();
        if (!self) return;
        if (!error) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - asked)
                                .count();
            self->peer_->say(fmt::format("audio: capturing after {} ms, Opus 96 kbps in 20 ms packets", ms));
        } else if (error->report) {
            self->peer_->say("audio: capture failed to start: " + error->description);
        }
    });
}

void SoundForwarder::packet(const AudioPacket& packet, std::uint64_t capturedAt) {
    QUORVANE_DCHECK_ON(queue_);
    // A packet may already have been on its way to this queue when the sound was turned off, so
    // the state is checked again here.
    if (stopped_ || !wanted_ || !audio_) return;
    const auto payload = packet.encoded();
    MediaHeader header(0, MediaKind::audio);
    header.fragmentIndex = 0;
    header.fragmentCount = 1;
    header.frameID = seq_;
    header.hostMicros = capturedAt;
    const auto t = now();
    // The times are unsigned, so a capture time ahead of the clock gives 0 instead of wrapping to
    // a huge number. Captured at 1,000,000 and handled at 1,004,500 gives 4500; the cap keeps long
    // delays within 32 bits.
    header.hostProcessingMicros =
        std::uint32_t(std::min<std::uint64_t>(t > capturedAt ? t - capturedAt : 0, 0xFFFFFFFFu));
    // A packet that can't be sent is dropped without using up a frame number or entering the
    // totals.
    if (!sendBeside_ || !sendBeside_(header, payload)) return;
    ++seq_;
    ++packets_;
    bytes_ += std::int64_t(payload.size());
}

void SoundForwarder::sayStats(double seconds) {
    if (!audio_) return;
    // Packets and bytes are what this session sent; buffers, peak and delay are the capture's own.
    const auto c = audio_->takeCounters();
    // The exchange stores the new total and returns the old one: 750 sent with 500 already told
    // leaves 250, which over 5 seconds prints as 50 packets/s.
    const auto packets = packets_ - std::exchange(packetsSaid_, packets_);
    const auto bytes = bytes_ - std::exchange(bytesSaid_, bytes_);
    // The mean delay per buffer in milliseconds: 45,000 µs over 10 buffers prints 4.5. With no
    // buffers a dash avoids dividing by zero.
    const std::string handedOver =
        c.buffers > 0 ? fmt::format("{:.1f}", double(c.deliveryMicros) / double(c.buffers) / 1000) : "-";
    peer_->say(fmt::format(
        "audio: {:.0f} packets/s, {:.0f} kbps, peak level {:.3f}, capture buffers {:.0f}/s handed "
        "over {} ms after capture",
        double(packets) / seconds, double(bytes) * 8 / 1000 / seconds, c.peak, double(c.buffers) / seconds,
        handedOver));
}

void SoundForwarder::applySpeakers(bool screenCleared) {
    if (stopped_ || !speakers_ || !screenCleared) return;
    const bool wanted = preferences_ && preferences_->silenceSpeakers() && !peer_->secondDisplay &&
                        peer_->verdict(DeviceAct::sound) == DeviceVerdict::allowed;
    if (wanted) {
        // Remembers that this session holds the speakers silent, so release() is called only after
        // a silence() of its own.
        silencing_ = true;
        speakers_->silence(this);
    } else if (silencing_) {
        silencing_ = false;
        speakers_->release(this);
    }
}

void SoundForwarder::stop() {
    stopped_ = true;
    if (silencing_ && speakers_) speakers_->release(this);
    silencing_ = false;
    stopCapture();
}

} // namespace quorvane::host
