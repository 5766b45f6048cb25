// What a session forwards besides pictures: this machine's sound as sealed datagrams next to the video, the
// pointer's place and shape as control messages, and the clipboard both ways behind the echo guard.

#include "Host/Session/HostSession.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace quorvane::host {

// MARK: sound

void HostSession::startAudio() {
    // A held audio_ marks sound as started, so a second call does nothing until stopForwarding has
    // cleared it.
    if (audio_ || ended_ || p_.secondDisplay || !s_.makeAudio) return;
    if (verdict(DeviceAct::sound) != DeviceVerdict::allowed)
        return log("audio: not captured: this device may not hear this Mac's sound");
    auto audio = s_.makeAudio();
    if (!audio) return;
    // The session owns the capture through audio_, so the callbacks hold the session weakly; a
    // strong pointer here would make a cycle that keeps both alive.
    std::weak_ptr<HostSession> weak = weak_from_this();
    // The packet is copied into the task and sent from the session's queue, so the capture's
    // callback never touches the sequence numbers or counters itself.
    audio->onPacket = [weak](const AudioPacket& packet, std::uint64_t capturedAt) {
        if (auto self = weak.lock())
            self->onQueue([packet, capturedAt](HostSession& s) { s.sendAudio(packet, capturedAt); });
    };
    audio->onProblem = [weak](const std::string& text) {
        if (auto self = weak.lock()) self->log("audio: " + text);
    };
    audio->follow({});
    // Stored before the start has run, because sendAudio drops packets while audio_ is empty and
    // the first ones may come before start returns.
    audio_ = audio;
    const auto asked = std::chrono::steady_clock::now();
    // Starting a sound capture waits for the sound server; that wait never sits on the session's queue.
    s_.soundStartQueue->async([weak, audio, asked] {
        // The task holds the capture strongly, so it outlives this call even if the session lets
        // go of it meanwhile. The session is locked only afterwards, so a slow start does not
        // prolong its life.
        const auto error = audio->start();
        auto self = weak.lock();
        if (!self) return;
        std::string line;
        if (!error) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - asked)
                                .count();
            line = fmt::format("audio: capturing after {} ms, Opus 96 kbps in 20 ms packets", ms);
        } else if (error->report) {
            line = "audio: capture failed to start: " + error->description;
        }
        // An error that is not marked for report leaves the line empty, and then nothing is
        // logged.
        if (!line.empty()) self->onQueue([line](HostSession& s) { s.log(line); });
    });
}

void HostSession::sendAudio(const AudioPacket& packet, std::uint64_t capturedAt) {
    // Tasks queued before sound ended or was no longer wanted still arrive here, so the state is
    // looked at again for each packet.
    if (ended_ || !audioWanted_ || !audio_ || !media_ || !sealer_) return;
    // Both numbers and the counters move on before the drop below, so a packet dropped on purpose
    // leaves a gap in the sequence just as one lost on the way would.
    const auto frameID = audioSeq_++;
    const auto seq = datagramSeq_++;
    const auto payload = packet.encoded();
    ++audioPackets_;
    audioBytes_ += std::int64_t(payload.size());
    if (loss_.shouldDrop()) return;
    MediaHeader header(token_, MediaKind::audio);
    header.fragmentIndex = 0;
    header.fragmentCount = 1;
    header.datagramSeq = seq;
    header.frameID = frameID;
    header.hostMicros = capturedAt;
    const auto t = now();
    // The subtraction is unsigned, so a capture time ahead of the clock is taken as 0 instead of
    // wrapping to a huge value, and the result is capped to fit 32 bits. Captured at 1000000 and
    // sent at 1004500 gives 4500 microseconds.
    header.hostProcessingMicros =
        std::uint32_t(std::min<std::uint64_t>(t > capturedAt ? t - capturedAt : 0, 0xFFFFFFFFu));
    // Sound skips the outbox: never paced, never kept for a resend.
    transmit(sealer_->seal(header.datagram(payload)));
}

// MARK: cursor

void HostSession::startCursorTracking() {
    if (cursorTracker_ || ended_ || !s_.makeCursorTracker) return;
    auto tracker = s_.makeCursorTracker();
    if (!tracker) return;
    const auto channel = p_.channel;
    std::weak_ptr<HostSession> weak = weak_from_this();
    // Positions go straight to the channel without a hop through the session's queue. The lock
    // only asks whether the session still lives; the channel is a copy taken at the start, so no
    // member is read here.
    tracker->onPosition = [weak, channel](const CursorPosition& position) {
        if (weak.lock() && channel) channel->send(ControlMessage(position));
    };
    tracker->onShape = [weak, channel](const CursorShape& shape) {
        if (weak.lock() && channel) channel->send(ControlMessage(shape));
    };
    const auto bounds = s_.displayBounds;
    const auto display = plan_ ? shownDisplay_ : std::nullopt;
    // The planned display comes first, then the main one, then 0. Without a plan shownDisplay_ is
    // not consulted, and anyDisplay then permits the whole screen as a last resort.
    const std::uint32_t shown = display.value_or(s_.mainDisplay ? s_.mainDisplay().first : 0u);
    const bool anyDisplay = !display;
    cursorTracker_ = tracker;
    // Works on copies alone, so it reads no session state whenever the tracker calls it. The
    // display is fixed at this point: a later change of shownDisplay_ takes effect only after the
    // tracker is stopped and started again.
    tracker->start([bounds, shown, anyDisplay]() -> platform::ScreenRect {
        if (!bounds) return {};
        if (auto area = bounds(shown)) return *area;
        // The shared display may have no output of its own (a bare X screen): the whole screen then.
        if (anyDisplay)
            if (auto area = bounds(0)) return *area;
        return {};
    });
}

void HostSession::stopCursorTracking() {
    if (!cursorTracker_) return;
    // Clearing the pointer after the stop is what lets startCursorTracking build a new tracker.
    cursorTracker_->stop();
    cursorTracker_.reset();
}

// MARK: clipboard

void HostSession::startClipboard() {
    if (clipboard_ || ended_ || !s_.makeClipboard || !p_.hello.capabilities.contains(Capabilities::clipboard))
        return;
    auto clipboard = s_.makeClipboard(p_.hello.capabilities.contains(Capabilities::richClipboard));
    if (!clipboard) return;
    std::weak_ptr<HostSession> weak = weak_from_this();
    clipboard->setOnNote([weak](const std::string& note) {
        if (auto self = weak.lock()) self->log("clipboard: " + note);
    });
    // A change made on this machine was not asked for, so the last argument is a mere filler:
    // clipboardChanged reads it only for requests.
    clipboard->setOnChange([weak](const ClipboardContent& content) {
        if (auto self = weak.lock())
            self->onQueue([content](HostSession& s) { s.clipboardChanged(content, false, 0); });
    });
    clipboard_ = clipboard;
    clipboard->start();
}

void HostSession::clipboardIn(const ClipboardContent& content) {
    if (ended_ || !clipboard_) return;
    const bool request = content.kind == ClipboardContent::Kind::request;
    // A request takes this machine's clipboard out and other content writes to it, so each
    // direction is judged by its own permission.
    const auto v = verdict(request ? DeviceAct::clipboardFromMac : DeviceAct::clipboardToMac);
    switch (v) {
    case DeviceVerdict::notAllowed:
        return log(std::string("clipboard: ignored something from the client (this device may not ") +
                   (request ? "get this Mac's clipboard" : "put things on it") + ")");
    case DeviceVerdict::locked:
        return log("clipboard: ignored something from the client (this Mac is locked)");
    case DeviceVerdict::switchedOff:
        return log("clipboard: ignored something from the client (sharing is switched off here)");
    case DeviceVerdict::allowed:
        break;
    }
    if (request) {
        // The read below answers later. The count of sends taken now lets clipboardChanged tell
        // whether the same content already went out while the read was under way.
        const int askedAt = clipboardEcho_.sends;
        std::weak_ptr<HostSession> weak = weak_from_this();
        clipboard_->current([weak, askedAt](std::optional<ClipboardContent> current) {
            if (!current) return;
            if (auto self = weak.lock())
                self->onQueue(
                    [c = *current, askedAt](HostSession& s) { s.clipboardChanged(c, true, askedAt); });
        });
        return;
    }
    if (!content.withinLimit()) return;
    // The guard must know the content before it is applied: if the watcher reports our own write
    // as a change, clipboardChanged would otherwise send it back to the client.
    clipboardEcho_.received(content);
    clipboard_->apply(content);
    log("clipboard: received from the client (" + content.summary() + ")");
}

// Both the watcher's changes and the answers to requests end here, and permission is judged at
// this moment, so a lock or a withdrawn permission since the request still counts.
void HostSession::clipboardChanged(const ClipboardContent& content, bool asked, int askedAt) {
    if (ended_) return;
    // Without a lock source this stays empty, which hands the verdict an unknown state and not a
    // claim that the machine is unlocked.
    std::optional<bool> locked;
    if (s_.lock) locked = s_.lock->read();
    const auto v = s_.permissions ? s_.permissions->verdict(DeviceAct::clipboardFromMac, p_.peerID, locked)
                                  : DeviceVerdict::allowed;
    if (v == DeviceVerdict::locked) return log("clipboard: not shared while this Mac is locked");
    if (v == DeviceVerdict::switchedOff) return;
    if (v == DeviceVerdict::notAllowed) {
        // Said only for a request; otherwise each local copy would add a line to the log for a
        // device that may not have it.
        if (asked) log("clipboard: not sent: this device may not get this Mac's clipboard");
        return;
    }
    if (asked && clipboardEcho_.sentSince(askedAt, content))
        return log("clipboard: the client's request was answered by the change just sent");
    // The guard is consulted for a request too, but its no holds back only unasked changes: a
    // client that asks gets the content even if the guard would not repeat it.
    const bool send = clipboardEcho_.shouldSend(content);
    if (!send && !asked) return;
    const auto payload = content.forPeer(p_.hello.capabilities.contains(Capabilities::richClipboard));
    log("clipboard: sent to the client (" + payload.summary() + ")");
    if (p_.channel) p_.channel->send(ControlMessage(payload));
}

// MARK: the end

void HostSession::stopForwarding() {
    stopCursorTracking();
    if (clipboard_) clipboard_->stop();
    clipboard_.reset();
    // Moving the capture out empties audio_ at once, so packets still waiting on the queue are
    // dropped by sendAudio.
    if (auto audio = std::move(audio_)) {
        audio_.reset();
        // Stopping goes through the queue that starting used, so it is placed behind a start asked
        // for earlier, and the task keeps the capture alive until it has stopped.
        s_.soundStartQueue->async([audio] { audio->stop(); });
    }
}

} // namespace quorvane::host
