/*
 * Shares the clipboard with the host in both directions and types clipboard text there as
 * keystrokes. A connected session that takes this clipboard gets a watcher, whose changes hop to
 * the main queue, pass the setting, permission and echo checks and are sent. Content from the host
 * is noted by the same echo check before it is applied. Typing is a separate path: text is
 * checked, perhaps held for confirmation, cut into pieces and sent one piece per timer tick.
 * Stopping the session ends both the watcher and the typing.
 */
#include "Client/Features/Clipboard/ClipboardSharing.hpp"

#include "Client/Core/Connection.hpp"
#include "Client/Core/ModelTime.hpp"
#include "Client/Core/Notices.hpp"
#include "Client/Core/Settings.hpp"
#include "Platform/Text.hpp"
#include "QuorvaneKit/Clipboard/MacClipboard.hpp"
#include "QuorvaneKit/Protocol/Clipboard.hpp"
#include "QuorvaneKit/Protocol/InputEvent.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace quorvane::client {

namespace {

// A carriage return and line feed joined in one character count too, since the first byte is 0x0D.
// The longer prefixes are the UTF-8 bytes of U+0085, U+2028 and U+2029.
bool isLineBreak(std::string_view character) {
    // The first scalar of the character decides: U+000A to U+000D, U+0085, U+2028 and U+2029.
    if (character.empty()) return false;
    const auto c = static_cast<unsigned char>(character[0]);
    if (c >= 0x0A && c <= 0x0D) return true;
    return character.starts_with("\xC2\x85") || character.starts_with("\xE2\x80\xA8") ||
           character.starts_with("\xE2\x80\xA9");
}

// A refusal sentence as a notice: without its full stop.
std::string withoutStop(std::string sentence) {
    // The last byte goes without a look at it, so the sentence must end in a one-byte stop.
    if (!sentence.empty()) sentence.pop_back();
    return sentence;
}

} // namespace

std::shared_ptr<ClipboardSharing> ClipboardSharing::make(Setup setup) {
    auto sharing = std::shared_ptr<ClipboardSharing>(new ClipboardSharing(std::move(setup)));
    // The connection is given a shared pointer, which exists only once construction is over.
    sharing->setup_.connection->setFollower(sharing);
    return sharing;
}

ClipboardSharing::ClipboardSharing(Setup setup) : setup_(std::move(setup)), changed_(setup_.main) {}

void ClipboardSharing::notice(const std::string& text) {
    setup_.notices->showNotice(text);
}

std::string ClipboardSharing::hostWord() const {
    return HostKind::word(setup_.connection->hostKindNow());
}

// The permission tested is the one for sending to the host; getHostClipboard() tests the opposite
// direction itself.
bool ClipboardSharing::hostSharesClipboard() const {
    const auto& connection = *setup_.connection;
    return connection.connected() && connection.session() &&
           connection.session()->hostCapabilities().contains(Capabilities::clipboard) &&
           connection.hostAllows().clipboardToMac;
}

void ClipboardSharing::stopWatching() {
    // The member is emptied before the stop, so a call made from within stop() would find no
    // watcher.
    if (auto watcher = std::exchange(watcher_, nullptr)) watcher->stop();
}

void ClipboardSharing::sessionStopped() {
    stopWatching();
    endTyping();
}

std::shared_ptr<platform::Pasteboard> ClipboardSharing::pasteboard() {
    // The flag, not the pointer, records the asking: a display without a clipboard is asked and
    // logged once, not at every session.
    if (!pasteboardAsked_) {
        pasteboardAsked_ = true;
        if (setup_.pasteboard) pasteboard_ = setup_.pasteboard();
        if (!pasteboard_) log("clipboard: this display has no clipboard to share");
    }
    return pasteboard_;
}

void ClipboardSharing::sessionConnected() {
    // Each session starts with a fresh echo check, so content exchanged with an earlier host does
    // not hold anything back.
    echo_ = ClipboardEcho();
    if (!hostSharesClipboard()) return;
    if (!pasteboard()) return;
    stopWatching();
    const auto& session = setup_.connection->session();
    auto watcher =
        MacClipboard::make(pasteboard_, session->hostCapabilities().contains(Capabilities::richClipboard),
                           {setup_.watchQueue, setup_.readQueue});
    std::weak_ptr<ClipboardSharing> weak = weak_from_this();
    auto main = setup_.main;
    watcher->setOnNote([weak, main](const std::string& note) {
        main->async([weak, note] {
            if (auto self = weak.lock()) self->log("clipboard: " + note);
        });
    });
    // Weak, because a watcher owning a callback that owns the watcher would never be freed.
    std::weak_ptr<MacClipboard> weakWatcher = watcher;
    watcher->setOnChange([weak, main, weakWatcher](const ClipboardContent& content) {
        main->async([weak, weakWatcher, content] {
            auto self = weak.lock();
            // A change noticed by a watcher already replaced says nothing about this session.
            if (self && self->watcher_ && self->watcher_ == weakWatcher.lock())
                self->localClipboardChanged(content);
        });
    });
    watcher_ = watcher;
    watcher->start();
}

void ClipboardSharing::localClipboardChanged(const ClipboardContent& content) {
    if (!setup_.settings->values().clipboardAuto || !hostSharesClipboard()) return;
    if (setup_.connection->watchOnly()) return;
    // Asked last, so content that the setting or a permission holds back does not reach the echo
    // check.
    if (!echo_.shouldSend(content)) return;
    const auto& session = setup_.connection->session();
    auto out = content.forPeer(session->hostCapabilities().contains(Capabilities::richClipboard));
    log("clipboard: sent to the host (" + out.summary() + ")");
    session->send(out);
    notice("Clipboard sent to the " + hostWord());
}

void ClipboardSharing::clipboardReceived(const ClipboardContent& content) {
    // Content counts as the answer to the user's request for less than 10 seconds: asked at 100.0,
    // it counts at 109.9 but not at 110.0. An answer is taken even with automatic sharing off.
    const bool answers =
        askedForClipboardAt_ && secondsNow(*setup_.main) - *askedForClipboardAt_ < clipboardAnswerWindow;
    // One request covers one arrival; later content needs the setting or a new request.
    askedForClipboardAt_.reset();
    if (content.kind == ClipboardContent::Kind::request) return;
    if (!answers && !setup_.settings->values().clipboardAuto) return;
    if (content.data.size() > ClipboardContent::maxBytes) return;
    // Noted before it is applied, so the echo check already knows the content if the watcher
    // reports it as a local change.
    echo_.received(content);
    if (watcher_) watcher_->apply(content);
    log("clipboard: received from the host (" + content.summary() + ")");
    notice("Clipboard from the " + hostWord() + ": " + content.summary());
}

void ClipboardSharing::notSharedNotice() {
    const auto& session = setup_.connection->session();
    notice(session ? session->hostName() + " does not share its clipboard"
                   : "That " + hostWord() + " does not share its clipboard");
}

void ClipboardSharing::clipboardRefused(DevicePermissions::Kind kind) {
    notice(withoutStop(DeviceRules::sentence(kind, setup_.connection->hostKindNow())));
}

void ClipboardSharing::sendClipboardNow() {
    if (!hostSharesClipboard() || !watcher_) {
        // With nothing to read, sendOnRequest() still runs, because it picks the notice that tells
        // the user why.
        sendOnRequest(std::nullopt);
        return;
    }
    std::weak_ptr<ClipboardSharing> weak = weak_from_this();
    auto main = setup_.main;
    watcher_->current([weak, main](std::optional<ClipboardContent> content) {
        // The content comes back through a callback, and the session may have changed by then, so
        // sendOnRequest() checks the sharing again.
        main->async([weak, content = std::move(content)] {
            if (auto self = weak.lock()) self->sendOnRequest(content);
        });
    });
}

void ClipboardSharing::sendOnRequest(const std::optional<ClipboardContent>& content) {
    if (!hostSharesClipboard()) {
        // If the permission is there, something else is lacking (the connection or the host's
        // clipboard capability), so the words are about the host not sharing. Otherwise the
        // refusal names the permission.
        if (setup_.connection->hostAllows().clipboardToMac)
            notSharedNotice();
        else
            clipboardRefused(DevicePermissions::Kind::clipboardToMac);
        return;
    }
    if (content) {
        const auto& session = setup_.connection->session();
        auto out = content->forPeer(session->hostCapabilities().contains(Capabilities::richClipboard));
        // The size is measured on what would be sent, after fitting it to the host. Content that
        // is too big falls through to the last notice.
        if (out.data.size() <= ClipboardContent::maxBytes) {
            // The result is ignored on purpose: the user's own request goes out even if the echo
            // check would hold it back.
            echo_.shouldSend(out);
            log("clipboard: sent to the host on request (" + out.summary() + ")");
            session->send(out);
            notice("Clipboard sent to the " + hostWord() + ": " + out.summary());
            return;
        }
    }
    notice("Nothing to send: the clipboard has no text or image (up to 3 MB)");
}

void ClipboardSharing::getHostClipboard() {
    const auto& connection = *setup_.connection;
    if (connection.connected() && connection.session() &&
        connection.session()->hostCapabilities().contains(Capabilities::clipboard)) {
        if (!connection.hostAllows().clipboardFromMac) {
            clipboardRefused(DevicePermissions::Kind::clipboardFromMac);
            return;
        }
        // The time noted here lets clipboardReceived() accept the answer while automatic sharing
        // is off.
        askedForClipboardAt_ = secondsNow(*setup_.main);
        connection.session()->send(ClipboardContent(ClipboardContent::Kind::request, {}));
        return;
    }
    notSharedNotice();
}

void ClipboardSharing::typeClipboard() {
    if (!watcher_) {
        typeOnHost(std::nullopt);
        return;
    }
    std::weak_ptr<ClipboardSharing> weak = weak_from_this();
    auto main = setup_.main;
    watcher_->current([weak, main](std::optional<ClipboardContent> content) {
        main->async([weak, content = std::move(content)] {
            if (auto self = weak.lock()) self->typeOnHost(content ? content->text() : std::nullopt);
        });
    });
}

// The checks run from the session to the permission to the text, and the first that fails decides
// the notice. Without a session nothing is said.
void ClipboardSharing::typeOnHost(const std::optional<std::string>& text) {
    if (!setup_.connection->session()) return;
    if (!setup_.connection->hostAllows().control) {
        clipboardRefused(DevicePermissions::Kind::control);
        return;
    }
    if (!text || text->empty()) {
        notice("Nothing to type: the clipboard has no text");
        return;
    }
    // The limits count characters, not bytes: 20,000 pass and 20,001 are refused.
    const auto characters = platform::Text::characters(*text);
    if (characters.size() > typingLimit) {
        notice(fmt::format("Too long to type ({} characters)", characters.size()));
        return;
    }
    // Up to 1,000 characters without a line break are typed at once. A text of 1,001, or a short
    // one with a single line break, waits in typingToConfirm_ until it is confirmed or dropped.
    if (characters.size() > typingConfirmAbove ||
        std::any_of(characters.begin(), characters.end(), isLineBreak)) {
        typingToConfirm_ = *text;
        changed_.notify();
        return;
    }
    startTyping(*text);
}

void ClipboardSharing::startTyping(const std::string& text) {
    // Clears a run under way and any waiting question first, so two texts never mix in the queue.
    endTyping();
    if (setup_.connection->watchOnly()) {
        setup_.connection->heldBack();
        return;
    }
    const auto characters = platform::Text::characters(text);
    // Cuts on character bounds, so no character is split between pieces: 95 characters give pieces
    // of 40, 40 and 15. The count is stored because the piece's byte length may differ from it.
    for (std::size_t at = 0; at < characters.size(); at += typingPiece) {
        const std::size_t end = std::min(characters.size(), at + typingPiece);
        std::string piece;
        for (std::size_t i = at; i < end; ++i)
            piece += characters[i];
        typingQueue_.emplace_back(std::move(piece), end - at);
    }
    typingLeft_ = characters.size();
    log(fmt::format("clipboard: typing {} characters on the host", characters.size()));
    typeNextPiece();
}

// Sends one piece, then sets a timer to call itself again. For 95 characters typingLeft_ goes from
// 95 to 55, 15 and 0, and a fourth call finds the queue empty and finishes. The longest text, 500
// pieces at 0.03 seconds, takes about 15 seconds.
void ClipboardSharing::typeNextPiece() {
    if (setup_.connection->session() && setup_.connection->connected() && !typingQueue_.empty()) {
        const auto [piece, count] = typingQueue_.front();
        typingQueue_.erase(typingQueue_.begin());
        for (const auto& event : InputEvent::typingEvents(piece))
            setup_.connection->sendInput(event);
        std::size_t left = 0;
        for (const auto& rest : typingQueue_)
            left += rest.second;
        typingLeft_ = left;
        // The handle is kept so that endTyping() can cancel the next piece.
        typingWork_ = after<ClipboardSharing>(*setup_.main, typingPace, shared_from_this(),
                                              [](ClipboardSharing& self) { self.typeNextPiece(); });
        changed_.notify();
        return;
    }
    if (!typingLeft_) return;
    typingLeft_.reset();
    typingQueue_.clear();
    changed_.notify();
    notice("Typed");
}

void ClipboardSharing::stopTyping() {
    if (!typingLeft_) return;
    // Counted before endTyping() empties the queue; pieces already sent are not in it.
    std::size_t left = 0;
    for (const auto& [piece, count] : typingQueue_)
        left += count;
    endTyping();
    log(fmt::format("clipboard: typing stopped with {} characters to go", left));
    notice("Stopped typing");
}

// Drops only the question; a run under way goes on, unlike with endTyping().
void ClipboardSharing::dropTypingQuestion() {
    if (!typingToConfirm_) return;
    typingToConfirm_.reset();
    changed_.notify();
}

void ClipboardSharing::endTyping() {
    typingWork_.cancel();
    typingQueue_.clear();
    // Read before both are reset, so observers are told once, and only if there was a run or a
    // question to end.
    const bool was = typingLeft_ || typingToConfirm_;
    typingLeft_.reset();
    typingToConfirm_.reset();
    if (was) changed_.notify();
}

} // namespace quorvane::client
