/*
 * Carries clipboards between one device and this machine, with the peer's verdict asked in both
 * directions and an echo guard between them. What arrives goes from fromChannel through a mailbox
 * to fromDevice, which applies it or, for a request, reads the local clipboard. That reading and
 * local changes meet in changedHere, which hands what may go out to toDevice. The echo guard, the
 * sending state and the clipboard pointer belong to the session's queue, so callbacks from
 * elsewhere hop there first.
 */
#include "Host/Session/ClipboardForwarder.hpp"

#include "Host/Server/HostServices.hpp"
#include "QuorvaneKit/Clipboard/MacClipboard.hpp"

namespace quorvane::host {

// A shared_ptr has to own the object before start runs: without one weak_from_this is empty and
// the callbacks would do nothing.
std::shared_ptr<ClipboardForwarder> ClipboardForwarder::make(Parts parts) {
    return std::shared_ptr<ClipboardForwarder>(new ClipboardForwarder(std::move(parts)));
}

ClipboardForwarder::ClipboardForwarder(Parts parts) : parts_(std::move(parts)) {}

bool ClipboardForwarder::richToo() const {
    return parts_.peer->hello.capabilities.contains(Capabilities::richClipboard);
}

void ClipboardForwarder::start() {
    const auto& peer = *parts_.peer;
    // A second start, or one after stop, does nothing; stopped_ is never cleared.
    if (clipboard_ || stopped_ || !peer.hello.capabilities.contains(Capabilities::clipboard)) return;
    auto clipboard = parts_.environment->makeClipboard(richToo());
    if (!clipboard) return;
    const std::weak_ptr<ClipboardForwarder> weak = weak_from_this();
    // The callbacks hold the forwarder weakly, since it owns the clipboard that keeps them and a
    // strong pointer would close a cycle.
    clipboard->setOnNote([weak](const std::string& note) {
        if (const auto self = weak.lock()) self->parts_.peer->say("clipboard: " + note);
    });
    clipboard->setOnChange([weak](const ClipboardContent& content) {
        if (const auto self = weak.lock())
            platform::asyncWeak(*self->parts_.queue, self,
                                [content](ClipboardForwarder& s) { s.changedHere(content, false, 0); });
    });
    clipboard_ = clipboard;
    clipboard->start();
}

void ClipboardForwarder::stop() {
    stopped_ = true;
    if (clipboard_) clipboard_->stop();
    clipboard_.reset();
    toDevice_.reset();
}

void ClipboardForwarder::fromChannel(const ClipboardContent& content) {
    // Requests wait in a mailbox of their own, so a clipboard sent right after a request does not
    // displace it.
    auto& mailbox = content.kind == ClipboardContent::Kind::request ? askFromDevice_ : fromDevice_;
    if (!mailbox.put(content)) return;
    platform::asyncWeak(*parts_.queue, weak_from_this(), [&mailbox](ClipboardForwarder& self) {
        if (auto next = mailbox.take()) self.fromDevice(std::move(*next));
    });
}

void ClipboardForwarder::fromDevice(ClipboardContent content) {
    QUORVANE_DCHECK_ON(parts_.queue);
    if (stopped_ || !clipboard_) return;
    const auto& peer = *parts_.peer;
    const bool request = content.kind == ClipboardContent::Kind::request;
    switch (peer.verdict(request ? DeviceAct::clipboardFromMac : DeviceAct::clipboardToMac)) {
    case DeviceVerdict::notAllowed:
        return peer.say(std::string("clipboard: ignored something from the client (this device may not ") +
                        (request ? "get this computer's clipboard" : "put things on it") + ")");
    case DeviceVerdict::locked:
        return peer.say("clipboard: ignored something from the client (this computer is locked)");
    case DeviceVerdict::switchedOff:
        return peer.say("clipboard: ignored something from the client (sharing is switched off here)");
    case DeviceVerdict::allowed:
        break;
    }
    if (request) {
        // Remembered so that a change sent while the clipboard is being read can count as the
        // answer: asked at 3 sends, if the same content goes out as the fourth before the reading
        // arrives, changedHere drops the reading.
        const int askedAt = echo_.sends;
        const std::weak_ptr<ClipboardForwarder> weak = weak_from_this();
        clipboard_->current([weak, askedAt](std::optional<ClipboardContent> current) {
            if (!current) return;
            if (const auto self = weak.lock())
                platform::asyncWeak(
                    *self->parts_.queue, self,
                    [c = *current, askedAt](ClipboardForwarder& s) { s.changedHere(c, true, askedAt); });
        });
        return;
    }
    if (!content.withinLimit()) return;
    // Told to the guard before apply, because the clipboard may report the new content as a local
    // change straight away. The summary is also taken first, as apply is given the content by
    // move.
    echo_.received(content);
    const auto said = "clipboard: received from the client (" + content.summary() + ")";
    clipboard_->apply(std::move(content));
    peer.say(said);
}

void ClipboardForwarder::changedHere(const ClipboardContent& content, bool asked, int askedAt) {
    QUORVANE_DCHECK_ON(parts_.queue);
    if (stopped_) return;
    const auto& peer = *parts_.peer;
    std::optional<bool> locked;
    if (parts_.lock) locked = parts_.lock->read();
    const auto v = peer.verdict(DeviceAct::clipboardFromMac, locked);
    if (v == DeviceVerdict::locked) return peer.say("clipboard: not shared while this computer is locked");
    if (v == DeviceVerdict::switchedOff) return;
    if (v == DeviceVerdict::notAllowed) {
        if (asked) peer.say("clipboard: not sent: this device may not get this computer's clipboard");
        return;
    }
    if (asked && echo_.sentSince(askedAt, content))
        return peer.say("clipboard: the client's request was answered by the change just sent");
    // The guard is consulted for a request too, but its refusal stops only unasked changes.
    const bool send = echo_.shouldSend(content);
    if (!send && !asked) return;
    toDevice(content.forPeer(richToo()));
}

void ClipboardForwarder::toDevice(ClipboardContent payload) {
    // With A in flight, B is parked and a later C replaces it; when A is done, C goes and B is
    // never sent.
    if (sending_) {
        toDevice_ = std::move(payload);
        return;
    }
    sending_ = true;
    parts_.peer->say("clipboard: sent to the client (" + payload.summary() + ")");
    const std::weak_ptr<ClipboardForwarder> weak = weak_from_this();
    parts_.peer->send(ControlMessage(std::move(payload)), [weak] {
        if (const auto self = weak.lock())
            platform::asyncWeak(*self->parts_.queue, self, [](ClipboardForwarder& s) {
                // Cleared before the parked clipboard is sent, or toDevice would only park it
                // again.
                s.sending_ = false;
                if (auto next = std::exchange(s.toDevice_, std::nullopt); next && !s.stopped_)
                    s.toDevice(std::move(*next));
            });
    });
}

} // namespace quorvane::host
