// Connecting a session, its phase reports, the reconnect run and the user's disconnect.
#include "Client/Model/ClientModel.hpp"

#include "QuorvaneKit/Pairing/HostReach.hpp"
#include "QuorvaneKit/Session/Dialer.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorvane::client {

namespace {
// The phase as log text. Only an ended phase carries a reason, which is quoted so that an empty
// one still shows.
std::string describe(const ClientSession::Phase& phase) {
    switch (phase.kind) {
    case ClientSession::Phase::Case::connecting:
        return "connecting";
    case ClientSession::Phase::Case::connected:
        return "connected";
    case ClientSession::Phase::Case::ended:
        return fmt::format("ended(\"{}\")", phase.reason);
    }
    return {};
}

} // namespace

std::optional<std::string> ClientModel::connectingTo() const {
    if (sessionRevealed_ || !session_) return std::nullopt;
    return session_->hostName();
}

void ClientModel::setSecondDisplay(bool on) {
    // An unchanged value returns early, which keeps the log quiet when setSession() switches it
    // off for a session that never had it on.
    if (secondDisplay_ == on) return;
    secondDisplay_ = on;
    log(on ? "second display: on for this session" : "second display: off");
}

// With an empty session everything tied to the old one goes too: its key ID, the watch state, the
// second display, the clipboard watcher and any typing. phase_ is left as it is, so a caller that
// wants it cleared does that itself, as connect() does.
void ClientModel::setSession(std::shared_ptr<ClientSession> session, std::shared_ptr<SessionMedia> media) {
    session_ = std::move(session);
    media_ = std::move(media);
    if (!session_) {
        sessionKeyID_.reset();
        watching_->sessionGone();
        watching_->phase = Watching::Phase::none;
        if (watching_->watchOnly()) watching_->setWatchOnly(false);
        setSecondDisplay(false);
        stopClipboard();
        endTyping();
    }
}

// Looks first at what is stored for this host, then in most cases at a general default. A host
// with no frame rate of its own gets defaultFrameRate, failing that frameRate, and failing that
// 60.
void ClientModel::applyHostSettings(const std::string& host) {
    auto mode = stored::text(hostSettings_.setting(host, "pointerMode"));
    settings_.pointerMode =
        mode ? *mode : stored::text(env_.standard->value("pointerMode")).value_or("trackpad");
    // Pointer speed has no fallback here: with nothing stored for the host, the current value
    // stays. Sound and sharp text work the same way.
    if (auto v = stored::number(hostSettings_.setting(host, "pointerSpeed"))) settings_.pointerSpeed = *v;
    if (auto v = stored::boolean(hostSettings_.setting(host, "soundOn"))) settings_.soundOn = *v;
    auto rate = stored::whole(hostSettings_.setting(host, "frameRate"));
    if (!rate) rate = stored::whole(env_.standard->value("defaultFrameRate"));
    settings_.frameRate = rate.value_or(stored::whole(env_.standard->value("frameRate")).value_or(60));
    if (auto v = stored::boolean(hostSettings_.setting(host, "sharpText"))) settings_.sharpText = *v;
    // Bitrate limit, favouring sharpness and scale fall back to fixed values rather than to the
    // current ones, so a choice made for one host does not carry over to the next.
    bitrateLimit_ = stored::whole(hostSettings_.setting(host, "bitrateLimit")).value_or(0);
    favourSharp_ = stored::boolean(hostSettings_.setting(host, "favourSharp")).value_or(false);
    auto scale = hostSettings_.scalePercent(host);
    if (!scale) scale = stored::whole(env_.standard->value("defaultScalePercent"));
    scalePercent_ = scale.value_or(100);
}

// Serves both a fresh connection and the retries booked by scheduleReconnect(). A fresh one clears
// all that is left of an earlier reconnect run; a retry keeps it, since the attempt count and
// start time must live on. Either way the session is created and wired here but started in
// runStart().
void ClientModel::connect(ConnectRequest request) {
    const std::string host = request.host;
    if (!request.retry) {
        if (!request.verified) {
            const SavedHost* saved = savedHost(host, request.keyID);
            if (saved && saved->askFirst.value_or(false)) {
                // The owner check ends by calling connect() again with a copy of the request.
                // verified is set in that copy, or the question would be asked without end.
                // Nothing has been changed yet, so a refusal leaves the current session as it was.
                auto again = request;
                again.verified = true;
                checkOwner("Connect to " + host, [again](ClientModel& self) { self.connect(again); });
                return;
            }
        }
        setSecondDisplay(request.asSecondDisplay || env_.switches.secondDisplay);
        // A retry still waiting on its timer would otherwise fire later and replace the session
        // the user has just asked for.
        reconnectWork_.cancel();
        reconnecting_.reset();
        reconnectStarted_.reset();
        runWhenAnswered_.reset();
        waitingForHost_ = false;
        waitingReason_.reset();
        sessionSince_ = now();
        connectedSince_.reset();
    }
    // Cleared for retries as well. It turns true only on a connected report, and phaseChanged()
    // uses it to tell a lost connection from an attempt that never got through.
    sessionWasConnected_ = false;
    message_.reset();
    applyHostSettings(host);

    const SavedHost* found = savedHost(host, request.keyID);
    if (!found) {
        message_ = "This device is not paired with " + host + ". On " + host +
                   ", open Quorvane Host and choose Pair a Device…";
        log("not paired with " + host);
        setSession(nullptr, nullptr);
        phase_.reset();
        notify();
        return;
    }
    // Copied because the start below may run later from a timer, when the pointer into the saved
    // hosts need no longer be valid.
    SavedHost saved = *found;
    auto key = deviceKey();
    if (!key) {
        setSession(nullptr, nullptr);
        phase_.reset();
        notify();
        return;
    }

    auto made = env_.makeSession(host);
    if (!made.session) return;
    made.session->setDropPercent(dropPercent_);
    // The callbacks go in before the session starts, so no report is missed. They act only once
    // setSession() on the next line has made this session the current one.
    wire(made.session);
    setSession(made.session, made.media);
    if (!request.retry && request.handsOff) watching_->handsOffNext = host;
    watching_->prepare(SessionHandle::of(made.session), !request.retry);
    watching_->phase = Watching::Phase::connecting;
    sessionKeyID_ = saved.id();
    phase_ = Phase{};
    stats_ = ClientStats{};
    // The picture flag is reset for a fresh connection only, so a retry leaves hasPicture_ as it
    // stood before the loss.
    if (!request.retry) {
        hasPicture_ = false;
        sessionRevealed_ = true;
    }
    decodeCap_.reset();
    // Worked out before the start closure can run, because runStart() takes the frame rate it asks
    // for from sentFrameRate_.
    sentFrameRate_ = effectiveFrameRate();
    sentSharpText_ = wantedSharpText();
    sentLimitBits_ = effectiveLimitBits();
    sentFavourSharp_ = favourSharp_ || env_.switches.favourSharp;
    clearHostState();

    // Held weakly, so a start still waiting keeps neither the model nor a replaced session alive.
    std::weak_ptr<ClientSession> weakSession = made.session;
    std::weak_ptr<ClientModel> weak = weak_from_this();
    auto start = [weak, weakSession, host, saved, key = *key] {
        if (auto self = weak.lock()) self->runStart(weakSession, host, saved, key);
    };
    // A retry starts at once. A fresh connection waits until the window has its size, so that the
    // first viewport sent is the real one, but no longer than startWait in case no size ever
    // comes.
    if (request.retry) {
        start();
    } else {
        startWhenLaidOut_ = start;
        after(startWait, [](ClientModel& self) {
            // Moved out and cleared before the call. This timer and the one in windowChanged() may
            // both fire; whichever is first runs the start and the other finds nothing.
            auto pending = std::move(self.startWhenLaidOut_);
            self.startWhenLaidOut_ = nullptr;
            if (pending) pending();
        });
    }
    notify();
}

// The first size after a fresh connect() sets off the waiting start after a short pause, and
// further sizes within that pause are still stored in time for it. With no start waiting, the
// session already has its viewport and a change is reported to it instead.
void ClientModel::windowChanged(double width, double height) {
    windowWidth_ = width;
    windowHeight_ = height;
    if (!startWhenLaidOut_) {
        viewportChanged(false);
        return;
    }
    after(startAfterLayout, [](ClientModel& self) {
        auto pending = std::move(self.startWhenLaidOut_);
        self.startWhenLaidOut_ = nullptr;
        if (pending) pending();
    });
}

void ClientModel::runStart(const std::weak_ptr<ClientSession>& weakSession, const std::string& host,
                           const SavedHost& saved, const DeviceKey& key) {
    auto session = weakSession.lock();
    // The start may come from a timer, and by then another connection can have taken over. Only
    // the session that is still current may go on.
    if (!session || session != session_) return;
    auto view = viewport();
    auto keyID = saved.id();
    std::vector<std::string> addresses = saved.addresses;
    // A test address replaces all the saved ones instead of joining them, so no other saved
    // address is tried. An empty list of routes does not stop the start; the log then says that no
    // address is known.
    if (testAddress_) addresses = {*testAddress_};
    auto routes = Dialer::routes(std::nullopt, addresses, saved.port, LinkJudge::system());
    std::vector<std::string> labels;
    for (const auto& r : routes)
        labels.push_back(r.label);
    log(fmt::format("connecting to {} (key ID {}) by {}, viewport {}x{} px @{}x, scale setting {}%", host,
                    keyID,
                    labels.empty() ? std::string("nothing: no address known")
                                   : fmt::format("{}", fmt::join(labels, ", ")),
                    view.width, view.height, seconds(view.scale), scalePercent_));
    if (secondDisplay_) log(fmt::format("connecting to {} as a second display", host));

    // Remembers the viewport that goes out inside the start message, as no separate one is sent at
    // this point.
    lastSentViewport_ = view;
    ClientSession::Start start;
    start.routes = std::move(routes);
    start.deviceKey = key;
    start.hostKey = saved.key;
    start.clientName = env_.clientName;
    start.viewportWidth = view.width;
    start.viewportHeight = view.height;
    start.scale = view.scale;
    start.fps = sentFrameRate_;
    start.scalePercent = scalePercent_;
    start.cursorInVideo = settings_.cursorInVideo;
    start.audio = settings_.soundOn;
    start.chroma444 = wantedSharpText();
    start.maxBitrate = effectiveLimitBits();
    start.favourSharp = favourSharp_ || env_.switches.favourSharp;
    start.secondDisplay = secondDisplay_;
    session->start(std::move(start));
}

// Ties the session's reports to the model. The session keeps these callbacks and the model keeps
// the session, so both are captured weakly to avoid a cycle.
void ClientModel::wire(const std::shared_ptr<ClientSession>& session) {
    std::weak_ptr<ClientModel> weak = weak_from_this();
    std::weak_ptr<ClientSession> weakSession = session;
    // Every report acts only while its session is still the model's.
    auto live = [weak,
                 weakSession]() -> std::pair<std::shared_ptr<ClientModel>, std::shared_ptr<ClientSession>> {
        // Returns strong pointers, which the handler holds until it is done. That matters for an
        // ended phase: the handler may drop the model's own pointer while it is still reading from
        // the session.
        auto self = weak.lock();
        auto s = weakSession.lock();
        if (!self || !s || self->session_ != s) return {};
        return {self, s};
    };
    // Begins with the callbacks the session already has, so those not set below stay in place.
    ClientSession::Callbacks c = session->callbacks();
    c.onPhase = [live](const Phase& phase) {
        if (auto [self, s] = live(); self) self->phaseChanged(s, phase);
    };
    c.onStats = [live](const ClientStats& stats) {
        if (auto [self, s] = live(); self) {
            self->stats_ = stats;
            self->notify();
        }
    };
    c.onFirstPicture = [live] {
        // Only the first picture counts. hasPicture_ survives a retry, so the first picture after
        // a reconnect causes no new notification if one was seen before.
        if (auto [self, s] = live(); self && !self->hasPicture_) {
            self->hasPicture_ = true;
            self->notify();
        }
    };
    c.onLocked = [live](bool locked) {
        if (auto [self, s] = live(); self) self->lockReported(locked);
    };
    c.onAdminWindowBlocks = [live](bool blocks) {
        if (auto [self, s] = live(); self && self->adminWindowBlocks_ != blocks) {
            self->adminWindowBlocks_ = blocks;
            self->notify();
        }
    };
    c.onTextFocus = [live](const TextFocusTap::Report& report) {
        if (auto [self, s] = live(); self) {
            self->hostTextFocused_ = report.focused;
            self->hostSecureText_ = report.secure;
            self->notify();
        }
    };
    c.onPermissions = [live](const DevicePermissions& permissions) {
        if (auto [self, s] = live(); self) {
            self->watching_->permissionsReceived(permissions);
            self->notify();
        }
    };
    c.onClipboard = [live](const ClipboardContent& content) {
        if (auto [self, s] = live(); self) self->clipboardReceived(content);
    };
    c.onPointerHeld = [live](bool held) {
        if (auto [self, s] = live(); self) {
            self->hostHoldsPointer_ = held;
            if (self->pointerHeld) self->pointerHeld(held);
            self->notify();
        }
    };
    // Passed straight to the hook. The model stores nothing of it, so there is no change to
    // notify.
    c.onRumble = [live](const Rumble& rumble) {
        if (auto [self, s] = live(); self && self->rumble) self->rumble(rumble);
    };
    session->setCallbacks(std::move(c));
}

// The hook keeps nothing when the session has no picture to give; an ended session also says whether any
// media came at all.
void ClientModel::keepLastScreenOf(const std::shared_ptr<ClientSession>& s) {
    if (!keepLastScreen || !s || s->isSecondDisplay()) return;
    // The lookup uses sessionKeyID_, which setSession() clears along with the session, so this has
    // to run first. A session serving as a second display is never kept.
    const SavedHost* host = savedHost(s->hostName(), sessionKeyID_);
    if (host) keepLastScreen(s, host->id());
}

// For a session that is still running. One that has ended is handled in phaseChanged(), before its
// key ID is cleared.
void ClientModel::keepLastScreenNow() {
    if (session_ && phase_ && phase_->kind == Phase::Case::connected) keepLastScreenOf(session_);
}

// Decides what follows each report. Connecting only updates the state; connected closes a
// reconnect run and brings the extras up; ended either books another attempt or closes the session
// for good. phase_ is stored first because clipboardConnected() and others test it.
void ClientModel::phaseChanged(const std::shared_ptr<ClientSession>& s, const Phase& phase) {
    phase_ = phase;
    log("phase: " + describe(phase));
    watching_->phase = phase.kind == Phase::Case::connected ? Watching::Phase::connected
                       : phase.kind == Phase::Case::ended   ? Watching::Phase::ended
                                                            : Watching::Phase::connecting;
    if (phase.kind == Phase::Case::connecting) {
        notify();
        return;
    }
    if (phase.kind == Phase::Case::connected) {
        // Set by the first connection and kept through reconnects, so it tells since when the user
        // has been connected. A fresh connect() clears it.
        if (!connectedSince_) connectedSince_ = now();
        if (sessionKeyID_) learn(s->hostKind(), s->hostAddresses(), *sessionKeyID_);
        if (reconnecting_) log(fmt::format("reconnected to {} on attempt {}", s->hostName(), *reconnecting_));
        // The host had the last word: the session came up as an ordinary one although a second
        // display was asked for. The flag is taken back so that later retries do not ask again.
        if (secondDisplay_ && !s->isSecondDisplay()) {
            setSecondDisplay(false);
            bool pc = HostKind::isPC(s->hostKind());
            showNotice(fmt::format("That {} cannot make this device a second display. Connected as usual.",
                                   pc ? "PC" : "Mac"));
        }
        // An answer alone does not prove the reconnect worked, so the run is put aside with its
        // attempt number and start time before both are cleared. If this connection ends without
        // any media, the ended branch takes the run up again.
        if (reconnecting_) {
            double since = reconnectStarted_.value_or(now());
            runWhenAnswered_ = ReconnectPolicy::Run(
                *reconnecting_, ReconnectPolicy::Clock::time_point(
                                    std::chrono::duration_cast<ReconnectPolicy::Clock::duration>(
                                        std::chrono::duration<double>(since))));
        } else {
            runWhenAnswered_.reset();
        }
        sessionWasConnected_ = true;
        reconnecting_.reset();
        reconnectStarted_.reset();
        waitingForHost_ = false;
        waitingReason_.reset();
        keepAwake(true);
        viewportChanged(false);
        sendQuality();
        applyHotCorners();
        clipboardConnected();
        notify();
        return;
    }

    const std::string& reason = phase.reason;
    // The last picture is saved before anything below can drop the session and its key ID.
    if (s->receivedMedia()) keepLastScreenOf(s);
    stopClipboard();
    endTyping();
    // Continues the run that was put aside. If attempt 3 connected but brought no media,
    // reconnecting_ becomes 3 again and the next attempt is 4, measured from the original start.
    // Without this each such answer would begin a new run, and the time limit would never be
    // reached.
    if (!s->receivedMedia() && runWhenAnswered_) {
        reconnecting_ = runWhenAnswered_->attempt;
        reconnectStarted_ = std::chrono::duration<double>(runWhenAnswered_->since.time_since_epoch()).count();
    }
    runWhenAnswered_.reset();
    bool over = true;
    if (s->endKind() == ClientSession::EndKind::lost) {
        // A retry that never got through means the host itself is not answering, which gives the
        // run waitingWindow in place of reconnectWindow.
        if (!sessionWasConnected_ && reconnecting_) waitingForHost_ = true;
        // Only a lost connection is tried again, and only if it had been up or a run is already
        // going. A first attempt that fails ends at once with its reason as the message.
        if (sessionWasConnected_ || reconnecting_) {
            if (scheduleReconnect(s->hostName(), reason)) {
                // The reason is kept only when it says that the host program is not running. Any
                // other one clears what an earlier attempt left there.
                waitingReason_ = reason == HostReach::notRunning(s->hostName())
                                     ? std::optional<std::string>(reason)
                                     : std::nullopt;
                over = false;
            }
        }
    }
    if (over) sessionOver(*s, reason);
    // Asked after the decision above: the device stays awake while another attempt is booked and
    // may sleep once sessionOver() has cleared the run.
    keepAwake(reconnecting_.has_value());
    notify();
}

// The end for good, with no attempt left to come. An end the user chose leaves no message, any
// other shows its reason. The caller must hold its own pointer to s, because the last line lets go
// of the model's.
void ClientModel::sessionOver(const ClientSession& s, const std::string& reason) {
    reconnectWork_.cancel();
    reconnecting_.reset();
    reconnectStarted_.reset();
    waitingForHost_ = false;
    waitingReason_.reset();
    if (s.endKind() == ClientSession::EndKind::user)
        message_.reset();
    else
        message_ = reason;
    setSession(nullptr, nullptr);
}

// Books the next attempt, or returns false once ReconnectPolicy gives no further delay. The start
// time is set by the first loss and kept, so the limit covers the whole run: lost at 100 s with a
// further failure at 112 s, the policy is told 12 s. On false the caller has to close the session.
bool ClientModel::scheduleReconnect(const std::string& host, const std::string& reason) {
    double since = reconnectStarted_.value_or(now());
    int attempt = reconnecting_.value_or(0) + 1;
    double within = waitingForHost_ ? waitingWindow : reconnectWindow;
    // In stage mode the time limit is lifted.
    if (env_.switches.stage) within = std::numeric_limits<double>::infinity();
    auto delay = ReconnectPolicy::delay(attempt, now() - since, within);
    if (!delay) {
        log(fmt::format("giving up on {} after {} attempts", host, attempt - 1));
        return false;
    }
    reconnectStarted_ = since;
    reconnecting_ = attempt;
    sessionWasConnected_ = false;
    log(fmt::format("connection lost ({}); reconnecting to {}, attempt {} in {} s", reason, host, attempt,
                    seconds(*delay)));
    // Copied now, because by the time the timer fires the member may belong to another session or
    // be empty. It makes the retry look for the same saved host and not just for the same name.
    auto keyID = sessionKeyID_;
    reconnectWork_ = after(*delay, [host, keyID](ClientModel& self) {
        ConnectRequest request(host);
        request.keyID = keyID;
        request.retry = true;
        self.connect(request);
    });
    return true;
}

// During a reconnect run there are two cases. Between attempts the last session has already ended
// and no further report will come, so it is dropped here. In the middle of an attempt the session
// is still live and is stopped like any other, and with the run cleared its end is not tried
// again.
void ClientModel::disconnect() {
    if (reconnecting_) {
        reconnectWork_.cancel();
        reconnecting_.reset();
        reconnectStarted_.reset();
        waitingForHost_ = false;
        waitingReason_.reset();
        log("reconnecting cancelled");
        if (phase_ && phase_->kind == Phase::Case::ended) {
            setSession(nullptr, nullptr);
            keepAwake(false);
            notify();
            return;
        }
    }
    // Only asks the session to stop. The cleaning up follows from its ended report, in
    // phaseChanged().
    if (session_) session_->stop("client-quit");
    notify();
}

} // namespace quorvane::client
