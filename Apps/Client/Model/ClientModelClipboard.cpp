// The clipboard shared with the host in both directions, and text typed on the host as keystrokes.
#include "Client/Model/ClientModel.hpp"

#include "Platform/Text.hpp"
#include "QuorvaneKit/Protocol/Clipboard.hpp"
#include "QuorvaneKit/Protocol/InputEvent.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace quorvane::client {

namespace {

// Works on the UTF-8 bytes of one character. A carriage return and line feed kept together as one
// character are caught by the first byte, 0x0D.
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
    // Removes exactly one byte whatever it is, so the sentence must end in a one-byte stop. The
    // test matters because pop_back() on an empty string is undefined.
    if (!sentence.empty()) sentence.pop_back();
    return sentence;
}

} // namespace

std::string ClientModel::hostWord() const {
    return HostKind::word(watching_->hostKindNow());
}

// The watcher is neither started nor stopped here. localClipboardChanged() and clipboardReceived()
// read the setting for each change, so a switch in mid-session takes effect with the next one.
void ClientModel::setClipboardAuto(bool on) {
    settings_.clipboardAuto = on;
    env_.standard->set("clipboardAuto", on);
    notify();
}

// The choice is kept in three places: the live settings, the stored defaults and a static flag of
// MacClipboard. The flag belongs to no single watcher, so the one already running need not be
// replaced.
void ClientModel::setHoldBackSecrets(bool on) {
    settings_.holdBackSecrets = on;
    env_.standard->set("holdBackSecrets", on);
    MacClipboard::holdBackSecrets = on;
    notify();
}

// True only with a connected phase, a session, the clipboard capability and the permission
// clipboardToMac all present. Callers rely on it before they use session_ without a test of their
// own. The opposite direction has its own permission, tested in getHostClipboard().
bool ClientModel::hostSharesClipboard() const {
    return phase_ && phase_->kind == Phase::Case::connected && session_ &&
           session_->hostCapabilities().contains(Capabilities::clipboard) && hostAllows().clipboardToMac;
}

// The member is emptied before stop() runs, so a second call finds nothing to do, and a change
// still queued from the old watcher fails the comparison made in clipboardConnected().
void ClientModel::stopClipboard() {
    if (auto watcher = std::exchange(macClipboard_, nullptr)) watcher->stop();
}

// Called for every connected report, after a reconnect too, and by then phase_ must already say
// connected or hostSharesClipboard() refuses. Echo memory starts afresh for each connection, and
// any earlier watcher is replaced because the capabilities may differ this time.
void ClientModel::clipboardConnected() {
    clipboardEcho_ = ClipboardEcho();
    if (!hostSharesClipboard()) return;
    // The clipboard is asked for once in the life of the model. A display without one is therefore
    // logged a single time and not on every reconnect.
    if (!pasteboardAsked_) {
        pasteboardAsked_ = true;
        if (env_.pasteboard) pasteboard_ = env_.pasteboard();
        if (!pasteboard_) log("clipboard: this display has no clipboard to share");
    }
    if (!pasteboard_) return;
    stopClipboard();
    auto watcher =
        MacClipboard::make(pasteboard_, session_->hostCapabilities().contains(Capabilities::richClipboard),
                           env_.clipboardQueues);
    // The model owns the watcher and the watcher owns these callbacks, so a strong pointer to
    // either would form a cycle that is never freed. Both callbacks hand their work to the main
    // queue before they touch the model.
    std::weak_ptr<ClientModel> weak = weak_from_this();
    auto main = env_.main;
    watcher->setOnNote([weak, main](const std::string& note) {
        main->async([weak, note] {
            if (auto self = weak.lock()) self->log("clipboard: " + note);
        });
    });
    std::weak_ptr<MacClipboard> weakWatcher = watcher;
    watcher->setOnChange([weak, main, weakWatcher](const ClipboardContent& content) {
        main->async([weak, weakWatcher, content] {
            auto self = weak.lock();
            // A change noticed by a watcher already replaced says nothing about this session.
            if (self && self->macClipboard_ && self->macClipboard_ == weakWatcher.lock())
                self->localClipboardChanged(content);
        });
    });
    // Stored before start(), since a change is accepted only from the watcher that macClipboard_
    // points to.
    macClipboard_ = watcher;
    watcher->start();
}

// The automatic way out, which asks more than sendOnRequest(): the setting must be on, the device
// must not be watching only, and the echo check must agree. That check comes last, so content that
// may not go out is never shown to it.
void ClientModel::localClipboardChanged(const ClipboardContent& content) {
    if (!settings_.clipboardAuto || !hostSharesClipboard()) return;
    if (watchOnly()) return;
    if (!clipboardEcho_.shouldSend(content)) return;
    auto out = content.forPeer(session_->hostCapabilities().contains(Capabilities::richClipboard));
    log("clipboard: sent to the host (" + out.summary() + ")");
    session_->sendClipboard(out);
    showNotice("Clipboard sent to the " + hostWord());
}

void ClientModel::clipboardReceived(const ClipboardContent& content) {
    // Content counts as an answer only if getHostClipboard() asked less than clipboardAnswerWindow
    // ago. The mark is cleared by whatever message comes next, so one request admits one answer.
    // With automatic sharing off, only such an answer gets through.
    const bool answers = askedForClipboardAt_ && now() - *askedForClipboardAt_ < clipboardAnswerWindow;
    askedForClipboardAt_.reset();
    if (content.kind == ClipboardContent::Kind::request) return;
    if (!answers && !settings_.clipboardAuto) return;
    if (content.data.size() > ClipboardContent::maxBytes) return;
    // Noted before apply(), because writing to the local clipboard is itself a change that the
    // watcher can report. Without the note, localClipboardChanged() could send the host its own
    // content back.
    clipboardEcho_.received(content);
    if (macClipboard_) macClipboard_->apply(content);
    log("clipboard: received from the host (" + content.summary() + ")");
    showNotice("Clipboard from the " + hostWord() + ": " + content.summary());
}

void ClientModel::notSharedNotice() {
    showNotice(session_ ? session_->hostName() + " does not share its clipboard"
                        : "That " + hostWord() + " does not share its clipboard");
}

void ClientModel::clipboardRefused(DevicePermissions::Kind kind) {
    showNotice(withoutStop(DeviceRules::sentence(kind, watching_->hostKindNow())));
}

// Where nothing can be read, the request still goes on to sendOnRequest() with no content, so that
// one place chooses the notice. Otherwise the content arrives by callback and is passed on through
// the main queue.
void ClientModel::sendClipboardNow() {
    if (!hostSharesClipboard()) {
        sendOnRequest(std::nullopt);
        return;
    }
    if (!macClipboard_) {
        sendOnRequest(std::nullopt);
        return;
    }
    std::weak_ptr<ClientModel> weak = weak_from_this();
    auto main = env_.main;
    macClipboard_->current([weak, main](std::optional<ClipboardContent> content) {
        main->async([weak, content = std::move(content)] {
            if (auto self = weak.lock()) self->sendOnRequest(content);
        });
    });
}

void ClientModel::sendOnRequest(const std::optional<ClipboardContent>& content) {
    // Tested again although sendClipboardNow() has asked already: the connection or the permission
    // can change while the clipboard is being read. The notice tells a withdrawn permission apart
    // from a host that does not share at all.
    if (!hostSharesClipboard()) {
        if (hostAllows().clipboardToMac)
            notSharedNotice();
        else
            clipboardRefused(DevicePermissions::Kind::clipboardToMac);
        return;
    }
    if (content) {
        auto out = content->forPeer(session_->hostCapabilities().contains(Capabilities::richClipboard));
        // The limit applies to what is really sent, so it is measured after forPeer() and not on
        // the original. Content over it ends at the same notice as an empty clipboard.
        if (out.data.size() <= ClipboardContent::maxBytes) {
            // The answer is ignored on purpose here: the user asked for this send, so it goes out
            // even when the echo check would hold it back.
            clipboardEcho_.shouldSend(out);
            log("clipboard: sent to the host on request (" + out.summary() + ")");
            session_->sendClipboard(out);
            showNotice("Clipboard sent to the " + hostWord() + ": " + out.summary());
            return;
        }
    }
    showNotice("Nothing to send: the clipboard has no text or image (up to 3 MB)");
}

// Does not use hostSharesClipboard(), which tests the permission for the other direction. Fetching
// needs clipboardFromMac, and the automatic setting plays no part.
void ClientModel::getHostClipboard() {
    if (phase_ && phase_->kind == Phase::Case::connected && session_ &&
        session_->hostCapabilities().contains(Capabilities::clipboard)) {
        if (!hostAllows().clipboardFromMac) {
            clipboardRefused(DevicePermissions::Kind::clipboardFromMac);
            return;
        }
        // Marked before the request leaves, so that clipboardReceived() can recognise the answer
        // even when automatic sharing is off.
        askedForClipboardAt_ = now();
        session_->sendClipboard(ClipboardContent(ClipboardContent::Kind::request, {}));
        return;
    }
    notSharedNotice();
}

void ClientModel::typeClipboard() {
    if (!macClipboard_) {
        typeOnHost(std::nullopt);
        return;
    }
    std::weak_ptr<ClientModel> weak = weak_from_this();
    auto main = env_.main;
    macClipboard_->current([weak, main](std::optional<ClipboardContent> content) {
        main->async([weak, content = std::move(content)] {
            if (auto self = weak.lock()) self->typeOnHost(content ? content->text() : std::nullopt);
        });
    });
}

// The checks run from outside in: session, permission to control, text present, length, then
// confirmation. Too long is refused outright. Text above typingConfirmAbove, or with a single line
// break in it, is parked in typingToConfirm_ and nothing is typed yet.
void ClientModel::typeOnHost(const std::optional<std::string>& text) {
    if (!session_) return;
    if (!hostAllows().control) {
        clipboardRefused(DevicePermissions::Kind::control);
        return;
    }
    if (!text || text->empty()) {
        showNotice("Nothing to type: the clipboard has no text");
        return;
    }
    // Lengths are counted in characters and not in bytes, so accented letters or emoji do not use
    // up the limit faster than plain ones.
    const auto characters = platform::Text::characters(*text);
    if (characters.size() > typingLimit) {
        showNotice(fmt::format("Too long to type ({} characters)", characters.size()));
        return;
    }
    if (characters.size() > typingConfirmAbove ||
        std::any_of(characters.begin(), characters.end(), isLineBreak)) {
        typingToConfirm_ = *text;
        notify();
        return;
    }
    startTyping(*text);
}

void ClientModel::startTyping(const std::string& text) {
    // Ends an earlier run and drops a text waiting for confirmation, so two runs never mix in the
    // queue. As this resets typingToConfirm_ before text is read, callers must pass a string that
    // does not live in that member.
    endTyping();
    if (watchOnly()) {
        heldBack();
        return;
    }
    const auto characters = platform::Text::characters(text);
    // Cuts the text between whole characters. With a piece size of 20, a text of 45 characters
    // gives pieces of 20, 20 and 5. Each is stored with its character count, which the byte length
    // of the string would not give.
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

// Sends one piece per timer tick and books the next tick itself. After the last piece typingLeft_
// holds 0 but is still set, and that is how the following tick, finding the queue empty, knows to
// say "Typed". For 45 characters in pieces of 20 the count runs 45, 25, 5, 0.
void ClientModel::typeNextPiece() {
    if (session_ && phase_ && phase_->kind == Phase::Case::connected && !typingQueue_.empty()) {
        const auto [piece, count] = typingQueue_.front();
        typingQueue_.erase(typingQueue_.begin());
        for (const auto& event : InputEvent::typingEvents(piece))
            sendInput(event);
        std::size_t left = 0;
        for (const auto& rest : typingQueue_)
            left += rest.second;
        typingLeft_ = left;
        typingWork_ = after(typingPace, [](ClientModel& self) { self.typeNextPiece(); });
        notify();
        return;
    }
    if (!typingLeft_) return;
    typingLeft_.reset();
    typingQueue_.clear();
    showNotice("Typed");
}

void ClientModel::stopTyping() {
    if (!typingLeft_) return;
    // Added up before endTyping() empties the queue; afterwards the log line could only report 0.
    std::size_t left = 0;
    for (const auto& [piece, count] : typingQueue_)
        left += count;
    endTyping();
    log(fmt::format("clipboard: typing stopped with {} characters to go", left));
    showNotice("Stopped typing");
}

void ClientModel::endTyping() {
    typingWork_.cancel();
    typingQueue_.clear();
    // Read before the two resets, so that observers hear of it only if something was typing or
    // waiting. Session changes call this whether or not any typing is going on.
    const bool was = typingLeft_ || typingToConfirm_;
    typingLeft_.reset();
    typingToConfirm_.reset();
    if (was) notify();
}

} // namespace quorvane::client
