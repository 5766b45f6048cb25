/*
 * Decides whether input may go to the host and words what the user is told when that changes.
 * `prepare` takes a session and brings its hands-off state and volume in line with the values kept
 * here; `permissionsReceived` then updates the host's grant, which `send` checks for each event.
 * Hands off is not checked in `send` but handed down to the session, which reports what it held
 * back through `heldBack`.
 */
#include "Client/Session/Watching.hpp"

#include "QuorvaneKit/Protocol/ControlMessage.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"

#include <cmath>

namespace quorvane::client {

namespace {

// The live session behind the handle, held weakly: the model's session goes when it ends, not when the
// rules let go of it.
class LiveSession final : public SessionHandle {
public:
    // The name is copied now, so `hostName` still answers after the session has gone, when
    // `hostKind` gives none.
    explicit LiveSession(const std::shared_ptr<ClientSession>& session)
        : session_(session), hostName_(session->hostName()) {}

    std::string hostName() const override { return hostName_; }
    KindText hostKind() const override {
        if (auto s = session_.lock()) return s->hostKind();
        return std::nullopt;
    }
    void setWatchOnly(bool on) override {
        if (auto s = session_.lock()) s->setWatchOnly(on);
    }
    void setVolume(double volume) override {
        if (auto s = session_.lock()) s->setVolume(volume);
    }
    void send(const InputEvent& event) override {
        if (auto s = session_.lock()) s->send(event);
    }
    // Takes a copy of the session's callbacks, changes one and sets them all again, since
    // installing a new set with just this handler would wipe the others.
    void onHeldBack(std::function<void()> told) override {
        auto s = session_.lock();
        if (!s) return;
        auto callbacks = s->callbacks();
        callbacks.onHeldBack = [told = std::move(told)](const ControlMessage&) {
            if (told) told();
        };
        s->setCallbacks(std::move(callbacks));
    }

private:
    const std::weak_ptr<ClientSession> session_;
    const std::string hostName_;
};

} // namespace

std::shared_ptr<SessionHandle> SessionHandle::of(const std::shared_ptr<ClientSession>& session) {
    return std::make_shared<LiveSession>(session);
}

Watching::Watching(Hooks hooks) : hooks_(std::move(hooks)) {}

KindText Watching::hostKindNow() const {
    return session_ ? session_->hostKind() : std::nullopt;
}

std::string Watching::hostWord() const {
    return HostKind::word(hostKindNow());
}

// An unchanged grant returns at once, so a repeated message brings no second log line or notice.
// The log line and the closing hooks run in any phase, the rest only while connected.
void Watching::permissionsReceived(DevicePermissions p) {
    if (p == hostAllows_) return;
    // The old grant is needed below to tell a loss from a gain. The new one is stored before the
    // hooks run, so a hook that asks `hostAllows` gets the new answer.
    const DevicePermissions old = hostAllows_;
    hostAllows_ = p;
    std::string line = "permissions: ";
    if (p == DevicePermissions::everything) {
        line += "this device may do everything";
    } else {
        line += "this device may not ";
        bool first = true;
        for (auto kind : DevicePermissions::allCases)
            if (!p[kind]) {
                line += (first ? "" : ", ") + std::string(toString(kind));
                first = false;
            }
    }
    if (hooks_.log) hooks_.log(line);
    if (!p.filesFromMac && hooks_.closeFileBrowser) hooks_.closeFileBrowser();
    if (!p.control && hooks_.stopSystemShortcutCapture) hooks_.stopSystemShortcutCapture();
    if (phase != Phase::connected) return;
    if (old.control && !p.control) {
        if (hooks_.hideControlBars) hooks_.hideControlBars();
        if (hooks_.resendViewport) hooks_.resendViewport();
    } else if (!old.control && p.control) {
        if (hooks_.resendViewport) hooks_.resendViewport();
    }
    // One notice covers the whole change. A change of control comes first, then the first kind in
    // `allCases` order that was just lost, and a gain is told only when nothing was lost: if one
    // kind is granted and another taken away together, the user reads about the loss.
    std::string notice = HostKind::subject(hostKindNow());
    if (old.control && !p.control) {
        notice += " now lets this device watch only";
    } else if (!old.control && p.control) {
        notice += " now lets this device control it";
    } else {
        std::optional<std::string> lost;
        for (auto kind : DevicePermissions::allCases)
            if (!p[kind] && old[kind]) {
                lost = DeviceRules::sentence(kind, hostKindNow());
                break;
            }
        if (lost) {
            // Drops the closing full stop, as the other notices here have none.
            if (!lost->empty() && lost->back() == '.') lost->pop_back();
            notice = *lost;
        } else {
            notice += " now lets this device do more";
        }
    }
    if (hooks_.showNotice) hooks_.showNotice(notice, noticeSeconds);
}

void Watching::setWatchOnly(bool on) {
    if (on == watchOnly_) return;
    watchOnly_ = on;
    watchOnlyChanged();
}

// Expects `watchOnly_` to hold the new value already. The keyboard is put away even without a
// session, but the notice needs a session and granted control: without control no input would
// reach the host either way.
void Watching::watchOnlyChanged() {
    if (session_) session_->setWatchOnly(watchOnly_);
    if (hooks_.log)
        hooks_.log(watchOnly_ ? "hands off: on; nothing done here goes to the host" : "hands off: off");
    if (watchOnly_) {
        if (hooks_.hideKeyboard) hooks_.hideKeyboard();
        if (hooks_.typing && hooks_.typing() && hooks_.stopTyping) hooks_.stopTyping();
    }
    if (!session_ || !hostAllows_.control) return;
    if (hooks_.showNotice)
        hooks_.showNotice(watchOnly_ ? "Hands Off: nothing you touch or type here reaches the " + hostWord()
                                     : "Hands Off ended: touches reach the " + hostWord() + " again",
                          noticeSeconds);
}

void Watching::heldBack() {
    if (hooks_.showNotice)
        hooks_.showNotice("Hands Off: that did not go to the " + hostWord(), noticeSeconds);
}

void Watching::setSoundVolume(double volume) {
    // NaN is caught first because clamp would let it through, as comparisons with it are false. So
    // NaN gives 1, 1.7 gives 1 and -0.2 gives 0.
    soundVolume_ = std::isnan(volume) ? 1 : std::clamp(volume, 0.0, 1.0);
    if (session_) session_->setVolume(soundVolume_);
}

// The session must not be null, as it is used at once. Everything counts as allowed until the host
// says otherwise, so refusals from the session before do not carry over.
void Watching::prepare(std::shared_ptr<SessionHandle> session, bool fresh) {
    session_ = std::move(session);
    hostAllows_ = DevicePermissions::everything;
    if (fresh) {
        // `handsOffNext` is used up by a fresh session even when the name does not match. If hands
        // off was on and nothing is asked for the new host, `handsOff` is false and the switch
        // goes off; a retry skips this block and keeps it as it was.
        const bool handsOff = handsOffNext && *handsOffNext == session_->hostName();
        handsOffNext.reset();
        if (handsOff != watchOnly_) {
            watchOnly_ = handsOff;
            watchOnlyChanged();
        }
    }
    // Needed even after the block above: when the switch did not change, this new session has not
    // yet heard its value.
    session_->setWatchOnly(watchOnly_);
    session_->setVolume(soundVolume_);
    // Weak, so the handler does not keep alive the handle it is installed on.
    std::weak_ptr<SessionHandle> weak = session_;
    // Only the model's current session may raise the notice; `this` outlives its sessions.
    session_->onHeldBack([this, weak] {
        auto s = weak.lock();
        if (s && s == session_) heldBack();
    });
}

// Afterwards `send` refuses input and the host kind is none, while hands off and the volume stay
// for the next `prepare`.
void Watching::sessionGone() {
    session_.reset();
}

std::optional<std::string> Watching::watchOnlyNotice() const {
    if (phase != Phase::connected) return std::nullopt;
    if (hostAllows_.control) return std::nullopt;
    return DeviceRules::sentence(DevicePermissions::Kind::control, hostKindNow());
}

// True means the event was handed to the session, not that it reached the host: it is also true
// while hands off is on.
bool Watching::send(const InputEvent& event) {
    if (!session_ || !hostAllows_.control) return false;
    session_->send(event);
    return true;
}

} // namespace quorvane::client
