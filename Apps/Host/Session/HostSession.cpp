/*
 * Runs one device's session on this computer, from the first control message to putting back what
 * the session changed. make builds the session and then its filters for input, sound, cursor,
 * clipboard and state reports; start connects the channel, the lock watcher and a repeating tick,
 * and streamBegan sets going the filters that need a picture. Work asked from other queues hops to
 * the session's queue q_, weakly through onQueue or, for an end, strongly through endLater. The
 * ways to end meet in finish, which runs once and is guarded by ended_.
 */
#include "Host/Session/HostSession.hpp"

#include "Host/Apps/WindowFiller.hpp"

#include "Host/Capture/ScreenCapturePermission.hpp"
#include "Host/Displays/DisplayManager.hpp"
#include "Host/Input/PowerKeeper.hpp"
#include "Host/Input/TextFocusWatcher.hpp"
#include "Host/Session/ClipboardForwarder.hpp"
#include "Host/Session/CursorForwarder.hpp"
#include "Host/Session/HostStateReport.hpp"
#include "Host/Session/InputGate.hpp"
#include "Host/Session/SessionInput.hpp"
#include "Host/Session/SoundForwarder.hpp"
#include "Platform/Crypto.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Net/DirectLink.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <utility>

namespace quorvane::host {

namespace {
std::uint64_t randomWord() {
    std::uint64_t word = 0;
    platform::Crypto::randomBytes(std::span(reinterpret_cast<std::uint8_t*>(&word), sizeof word));
    return word;
}

// Gathers the identity, channel, permissions and log that the filters share, so that they can ask
// for verdicts and send without knowing the session.
std::shared_ptr<const SessionPeer> peerOf(const SessionParameters& p, const SessionServices& s) {
    return std::make_shared<const SessionPeer>(
        SessionPeer{p.peerID, p.peerName, p.hello, p.secondDisplay, p.channel, s.permissions, s.log});
}
} // namespace

std::shared_ptr<HostSession> HostSession::make(SessionParameters parameters, SessionServices services) {
    auto session = std::shared_ptr<HostSession>(new HostSession(std::move(parameters), std::move(services)));
    // Kept out of the constructor because the sound filter needs weak_from_this, which is empty
    // until the shared_ptr above owns the session.
    session->makeFilters();
    return session;
}

// q_ and peer_ are built from the members p_ and s_, since the arguments have been moved from by
// then; p_ and s_ must therefore stay declared ahead of them in the class. Throws when virtual
// displays come without a main queue, which lets finish use s_.main unchecked when it releases
// them.
HostSession::HostSession(SessionParameters parameters, SessionServices services)
    : p_(std::move(parameters)), s_(std::move(services)), q_(s_.environment->sessionQueue()),
      peer_(peerOf(p_, s_)) {
    if (s_.displays && !s_.main)
        throw std::invalid_argument("a session with virtual displays needs the main queue they live on");
    // 1 ... 2^64 - 1: zero never names a session.
    token_ = randomWord() % std::numeric_limits<std::uint64_t>::max() + 1;
    // One key for each direction: the feedback gets keyToHost_, the sender keyToClient_.
    keyToHost_ = platform::Crypto::randomBytes(32);
    keyToClient_ = platform::Crypto::randomBytes(32);
    // The addition may wrap: a word of 2^64 - 1 gives 0, which is passed to the sender as 1, so
    // the seed is never zero.
    const std::uint64_t seed = randomWord() + 1;
    const auto say = [log = s_.log](const std::string& line) {
        if (log)
            log(line);
        else
            qlog(line);
    };
    // The bottleneck switch routes the media through a simulated link of that speed.
    std::optional<LinkSimulator> link;
    if (s_.preferences && s_.preferences->switches().bottleneck)
        link = LinkSimulator::bottleneck(*s_.preferences->switches().bottleneck);
    sender_ = MediaSender::make({q_, token_, keyToClient_, p_.dropPercent, seed <= 1 ? 1 : seed, say, link});
    MediaFeedback::Setup loop;
    loop.queue = q_;
    loop.token = token_;
    loop.keyToHost = keyToHost_;
    loop.preferences = s_.preferences;
    loop.peerID = p_.peerID;
    loop.path = p_.path;
    loop.clientLimit = p_.hello.bitrateLimit();
    loop.verbose = s_.preferences && s_.preferences->switches().verbose;
    loop.log = say;
    feedback_ = std::make_unique<MediaFeedback>(std::move(loop), sender_);
    dropPercent_ = p_.dropPercent;
    setEncoderPreference(p_.encoderPreference);
    // Silence is counted from the making of the session, so a client that never says anything is
    // ended by the tick as well.
    lastHeardMicros_ = now();

    const auto prefs = s_.preferences;
    favourSharp_ = p_.hello.favourSharp.value_or(false);
    // The grace starts as the preference; endings that must not wait set it to 0 before finish
    // reads it.
    graceOnEnd_ = prefs ? prefs->graceSeconds() : HostPreferences::defaultGraceSeconds;
    debugEverySecond_ = prefs && prefs->switches().verbose;
}

// The filters; the ones that send to the session take it weakly.
void HostSession::makeFilters() {
    // A feature may decline the session by opening no handler. Those that open one are kept, told
    // of the shown display in updateWindowFill and ended in finish.
    const auto& env = s_.environment;
    for (const auto& feature : env->features())
        if (auto handler = feature->open(peer_, token_)) features_.push_back(std::move(handler));
    std::shared_ptr<SessionInjector> injector = env->makeInjector();
    if (!injector) injector = std::make_shared<NoInjector>();
    // Made now, started with the stream: a click before that finds it idle.
    std::shared_ptr<TextFocusWatcher> textFocus;
    if (inputPossible()) textFocus = env->makeTextFocus();

    InputGate::Parts gate;
    gate.peer = peer_;
    // Input is handled on the control queue when there is one, apart from the session's own work;
    // without one both share q_.
    gate.queue = p_.controlQueue ? p_.controlQueue : q_;
    gate.injector = injector;
    // Rumble goes only to a client that said it takes it.
    const bool takesRumble = p_.hello.moreCaps().contains(MoreCapabilities::gameController);
    // The channel is held weakly, so the gamepads do not keep it open after the session has let go
    // of it.
    gate.gamepads = env->makeGamepads(p_.peerName, [channel = std::weak_ptr<ControlChannel>(p_.channel),
                                                    takesRumble](const Rumble& rumble) {
        if (!takesRumble) return;
        if (const auto c = channel.lock()) c->send(ControlMessage(rumble));
    });
    gate.pointerHold = env->makePointerHold();
    gate.lock = s_.lock;
    gate.power = s_.power;
    gate.actions = s_.actions;
    gate.prompt = s_.prompt;
    gate.preferences = s_.preferences;
    gate.inputPossible = inputPossible();
    if (textFocus)
        gate.afterClick = [watcher = std::weak_ptr<TextFocusWatcher>(textFocus)] {
            if (const auto w = watcher.lock()) w->checkSoon();
        };
    gate_ = InputGate::make(std::move(gate));

    report_ = HostStateReport::make({.peer = peer_,
                                     .queue = q_,
                                     .textFocus = textFocus,
                                     .injector = injector,
                                     .lock = s_.lock,
                                     .prompt = s_.prompt,
                                     .environment = env});

    SoundForwarder::Parts sound;
    sound.peer = peer_;
    sound.queue = q_;
    sound.startQueue = s_.soundStartQueue ? s_.soundStartQueue : q_;
    sound.environment = env;
    sound.speakers = s_.speakers;
    sound.preferences = s_.preferences;
    // Weak, because the session owns the sound filter. Once the session is gone the filter gets
    // false, as it does when sendBeside refuses.
    sound.sendBeside = [weak = weak_from_this()](MediaHeader header, ByteView payload) {
        const auto self = weak.lock();
        return self && self->sendBeside(header, payload);
    };
    sound_ = SoundForwarder::make(std::move(sound));

    cursor_ = std::make_shared<CursorForwarder>(CursorForwarder::Parts{.peer = peer_, .environment = env});
    clipboard_ = ClipboardForwarder::make({.peer = peer_, .queue = q_, .environment = env, .lock = s_.lock});
}

HostSession::~HostSession() {
    timer_.cancel();
}

// Microseconds on the queue's own clock. Times compared with each other, such as lastHeardMicros_
// and the tick's, have to come from this one clock.
std::uint64_t HostSession::now() const {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(q_->now()).count());
}

void HostSession::log(const std::string& line) const {
    peer_->say(line);
}

// The preference is a single integer with -1 for none, so it can be read and set without a lock.
// This relies on no EncoderMode having a negative value.
std::optional<EncoderMode> HostSession::encoderPreference() const {
    const int v = encoderPreference_.load();
    if (v < 0) return std::nullopt;
    return EncoderMode(v);
}

void HostSession::setEncoderPreference(std::optional<EncoderMode> mode) {
    encoderPreference_ = mode ? int(*mode) : -1;
}

DeviceVerdict HostSession::verdict(DeviceAct act) const {
    return peer_->verdict(act);
}

// Input is possible unless the noInput switch is set; without preferences it is possible.
bool HostSession::inputPossible() const {
    return !(s_.preferences && s_.preferences->switches().noInput);
}

// The gate is shared with screenAnswered under endedLock_. Speakers are only applied with this
// answer, so nothing is changed on this computer before the gate allows it.
bool HostSession::screenCleared() const {
    std::lock_guard guard(endedLock_);
    return screenGate_.mayChangeTheMac();
}

// The work is dropped if the session is gone before its turn. An end must not be lost that way and
// goes through endLater instead.
void HostSession::onQueue(std::function<void(HostSession&)> work) {
    platform::asyncWeak(*q_, weak_from_this(), std::move(work));
}

// MARK: start

void HostSession::start() {
    // The channel, lock watcher and timer callbacks all hold the session weakly: it owns or shares
    // these objects, and a strong pointer would keep it alive through its own callbacks.
    std::weak_ptr<HostSession> weak = weak_from_this();
    if (p_.channel) {
        p_.channel->setOnMessage([weak](const ControlMessage& message) {
            if (auto self = weak.lock()) self->dispatch(message);
        });
        p_.channel->setOnClose([weak](const ChannelEnd& ended) {
            if (auto self = weak.lock()) self->end(std::nullopt, ended.text);
        });
    }
    if (s_.lock)
        s_.lock->listen([weak](bool locked) {
            auto self = weak.lock();
            if (!self) return;
            self->gate_->lockChanged(locked);
            self->report_->changed();
        });
    gate_->start();
    if (s_.windowFiller) s_.windowFiller->sessionBegan(p_.peerID, token_);
    if (inputPossible()) report_->listenToPrompt();
    // The session's address is the key here, and finish passes the same one to sessionEnded.
    if (s_.power) s_.power->sessionStarted(this);
    timer_ = q_->repeating(std::chrono::microseconds(tickMicros), [weak] {
        if (auto self = weak.lock()) self->tick();
    });
    // Asked on the session's queue, again a second apart while the program has only just started.
    const auto& env = s_.environment;
    // The answer comes later through screenAnswered, so the stream's start and this answer may
    // arrive in either order; the screen gate settles which of them starts the capture.
    ScreenCapturePermission::check([env] { return env->screenRefusal(); }, env->secondsSinceLaunch(), q_,
                                   [weak](const std::string& line) {
                                       if (const auto self = weak.lock()) self->log(line);
                                   },
                                   [weak](std::optional<std::string> refusal) {
                                       if (const auto self = weak.lock())
                                           self->screenAnswered(std::move(refusal));
                                   });
}

void HostSession::setDropPercent(double percent) {
    // The stored value changes at once, while the sender is touched only on its queue.
    dropPercent_ = percent;
    onQueue([percent](HostSession& self) { self.sender_->setDropPercent(percent); });
}

// On the server's queue, which is the control queue.
void HostSession::permissionsChanged() {
    // A device that reads them is told its new permissions at once.
    if (s_.permissions && p_.channel && p_.hello.capabilities.contains(Capabilities::devicePermissions))
        p_.channel->send(ControlMessage(s_.permissions->permissions(p_.peerID)));
    // The gate is told directly, on the caller's queue, so input follows the new permissions
    // without waiting for the session's queue.
    gate_->permissionsChanged();
    onQueue([](HostSession& self) {
        if (self.ended_) return;
        self.sound_->permissionsChanged(self.streamInfo_.has_value());
        // A device allowed less than everything does not see this program's windows.
        if (self.capture_ && self.s_.permissions) {
            const bool hide =
                self.s_.permissions->permissions(self.p_.peerID) != DevicePermissions::everything;
            // exchange stores the new choice and returns the old one, so the capture is asked only
            // when the answer really changes.
            if (std::exchange(self.ownWindowsHidden_, hide) != hide) self.capture_->hideOwnWindows(hide);
        }
        self.sound_->applySpeakers(self.screenCleared());
        self.report_->changed();
    });
}

void HostSession::applySpeakerPreference() {
    onQueue([](HostSession& self) {
        if (!self.ended_) self.sound_->applySpeakers(self.screenCleared());
    });
}

void HostSession::removeGamepadsNow() {
    gate_->removePadsNow();
}

void HostSession::stopFromHost(const std::string& detail) {
    endLater({Bye{Bye::hostStopped, detail}, std::nullopt, Ending::Grace::none});
}

// Besides dropping the grace, the last flag marks the end as made by key at this computer, which
// makes holdsBlackoutAtEnd answer no.
void HostSession::endAtTheMac() {
    endLater({Bye{Bye::endedAtMac, Bye::endedAtMacDetail}, std::nullopt, Ending::Grace::none, true});
}

// The first rule that fits wins: a second display does nothing at its end, then the host's own
// preference where the end is the host's to decide, then the client's choice. With no choice made
// the answer is nothing.
SessionEndAction HostSession::endAction() const {
    if (p_.secondDisplay) return SessionEndAction::nothing;
    if (p_.endIsHostsOwn)
        return s_.preferences && s_.preferences->lockOnEnd() ? SessionEndAction::lock
                                                             : SessionEndAction::nothing;
    if (p_.sessionChoices && p_.sessionChoices->onEnd) return *p_.sessionChoices->onEnd;
    return SessionEndAction::nothing;
}

// The blackout is held only when an end action is still to follow, and not for a takeover, a
// quitting host, a second display, or an end made on purpose or by key at this computer.
bool HostSession::holdsBlackoutAtEnd(const std::optional<Bye>& bye) const {
    if (!p_.sessionChoices) return false;
    if (bye && (bye->reason == Bye::takeover || bye->reason == Bye::hostQuit)) return false;
    return endAction() != SessionEndAction::nothing && !endedByKeyAtMac_ && !leftOnPurpose_ &&
           !p_.secondDisplay;
}

// MARK: the tick

void HostSession::tick() {
    if (ended_) return;
    ++ticks_;
    // The times are unsigned, so the difference is taken only when t is the later one. With heard
    // 5 µs ahead of t, the subtraction would wrap to nearly 2^64 and end a live session as silent.
    const auto t = now();
    // The control queue may have stamped a moment later than this tick's.
    if (const std::uint64_t heard = lastHeardMicros_; t > heard && t - heard > silenceMicros) {
        finish(Bye{Bye::clientSilent, ""}, "nothing heard from the client for 8 s");
        return;
    }
    // Ten ticks make a second: the tenth does the once-a-second work, and the fiftieth adds the
    // log lines, which verbose sessions get each second.
    if (ticks_ % 10 == 0) {
        // Catches a lock change the session manager's signal missed.
        if (s_.lock) s_.lock->recheck();
        if (capture_) capture_->restartIfSilent(gate_->lastActionMicros());
    }
    sender_->keepAlive();
    if (ticks_ % 10 == 0) perSecond(t);
    if (ticks_ % 10 == 0 && streamInfo_ && (ticks_ % 50 == 0 || debugEverySecond_))
        sound_->sayStats(debugEverySecond_ ? 1.0 : 5.0);
}

bool HostSession::sendBeside(MediaHeader header, ByteView payload) {
    // Refused after the end and until the sender can seal, so nothing goes out unsealed. The
    // caller's token is overwritten with the session's.
    if (ended_ || !sender_->sealing()) return false;
    header.token = token_;
    sender_->sendUnpaced(header, payload);
    return true;
}

void HostSession::perSecond(std::uint64_t t) {
    if (!streamInfo_) return;
    const auto sent = sender_->takeSecond();
    // A true answer means the rate has moved, and the client is sent the whole stream description
    // again with the new bitrate.
    if (feedback_->second(t, sent)) {
        streamInfo_->bitrate = feedback_->rate().bitrate();
        if (p_.channel) p_.channel->send(ControlMessage(*streamInfo_));
    }
    // Skipped while a reconfiguration is under way, since keepSharp may ask for another one.
    if (favourSharp_ && !reconfiguring_) keepSharp();
    if (p_.onStats)
        p_.onStats(fmt::format("{}x{} {}", streamInfo_->width, streamInfo_->height, streamInfo_->encoder),
                   double(sent.frames), double(sent.frameBytes) * 8 / 1e6);
    if (capture_) {
        const auto c = capture_->takeCounters();
        if (ticks_ % 50 == 0 || debugEverySecond_) {
            // At least 1, so a second without an encoded picture prints averages of 0 rather than
            // dividing by zero. For example, 240000 µs over 60 pictures prints as 4.0 ms.
            const auto n = std::max<std::int64_t>(c.encoded, 1);
            std::string line = fmt::format(
                "encoder: capture calls {}, delivered {}, over-rate {}, replaced before encode {}, encoded "
                "{}, "
                "dropped by encoder {}; encode avg {:.1f} ms max {:.1f} ms; wait before encode avg {:.1f} ms",
                c.callbacks, c.delivered, c.throttled, c.replaced, c.encoded, c.dropped,
                double(std::int64_t(c.encodeMicros) / n) / 1000, double(c.maxEncodeMicros) / 1000,
                double(std::int64_t(c.waitMicros) / n) / 1000);
            if (c.convertMicros > 0)
                line += fmt::format("; convert to 4:4:4 avg {:.1f} ms",
                                    double(std::int64_t(c.convertMicros) / n) / 1000);
            log(line);
            if (c.heldForLink > 0)
                log(fmt::format("encoder: the newest picture waited {} times for the link to take what went "
                                "before",
                                c.heldForLink));
            // What sharpening a still screen cost: its pictures' bits and the encoder's time on them.
            if (const auto r = capture_->takeRefineStats(); r.frames > 0)
                log(fmt::format("sharpening while still: {} repeat frames, {} kbit, {:.1f} ms encoding",
                                r.frames, r.bytes / 125, double(r.micros) / 1000));
        }
    }
    if (ticks_ % 50 == 0 || debugEverySecond_) log(feedback_->statsLine(sent));
}

// The sharpness limit can only lower the rate: with 60 requested, a limit of 45 gives 45 and one
// of 72 leaves 60. It counts only when the client favours sharp pictures.
int HostSession::effectiveFPS() const {
    const auto limit = sharpness_.limit();
    if (favourSharp_ && limit && *limit < requestedFPS_) return int(*limit);
    return requestedFPS_;
}

// Once a second while the client prefers sharp pictures: the frame rate gives way when the encoder's bitrate
// is too small for sharp pictures at this size and rate, and comes back when there is clearly room.
void HostSession::keepSharp() {
    // Read before and after the update, because update changes the limit that effectiveFPS looks
    // at. Only a changed result is logged and leads to a new configuration.
    const int before = effectiveFPS();
    const auto videoRate = feedback_->rate().encoderBitrate();
    const std::int64_t pixels = streamInfo_->width * streamInfo_->height;
    sharpness_.update(videoRate, pixels, requestedFPS_, fps_);
    const int after = effectiveFPS();
    if (after == before) return;
    log(fmt::format("the bitrate ({:.1f} Mbps for the picture) is {} {} fps at {}x{}: {} fps, to keep each "
                    "picture sharp",
                    double(videoRate) / 1e6, after < before ? "short for" : "enough again for more than",
                    before, streamInfo_->width, streamInfo_->height, after));
    reapplyViewport();
}

// A viewport still queued is newer than the last one applied and must win, or the picture would go
// back to an outdated size. With neither there is nothing to apply.
void HostSession::reapplyViewport() {
    if (queuedViewport_)
        viewportChanged(*queuedViewport_);
    else if (lastViewport_)
        viewportChanged(*lastViewport_);
}

void HostSession::screenAnswered(std::optional<std::string> failure) {
    if (ended_) return;
    // Media is ready but no capture runs or is being started: the stream has been waiting for this
    // answer.
    const bool mediaWaiting = sender_->hasMedia() && !capture_ && !starting_;
    // The steps are decided under the lock and carried out after it is released, because finish
    // takes endedLock_ too and would deadlock on a plain mutex.
    std::vector<ScreenCaptureGate::Step> steps;
    {
        std::lock_guard guard(endedLock_);
        steps = screenGate_.answered(!failure, mediaWaiting);
    }
    if (failure && !steps.empty()) {
        log("screen capture is not allowed for Quorvane Host (" + *failure +
            "); ending before anything on this computer is changed");
        // Nothing has been changed yet, so there is nothing to keep for a returning client.
        graceOnEnd_ = 0;
        const char* display = std::getenv("DISPLAY");
        return finish(
            Bye{Bye::noScreenPermission, ScreenCapturePermission::advice(*failure, display ? display : "")},
            std::nullopt);
    }
    for (const auto step : steps)
        if (step == ScreenCaptureGate::Step::startCapture) startCapture();
}

// MARK: the end

void HostSession::end(std::optional<Bye> bye, std::optional<std::string> why) {
    endLater({std::move(bye), std::move(why)});
}

void HostSession::endBeforeQuitting(const Bye& bye) {
    // The goodbye is sent from the caller's queue, ahead of the queued end. exchange lets only one
    // caller send it, so finish sees byeSent_ set and neither repeats it nor closes the channel
    // again.
    if (p_.channel && !byeSent_.exchange(true)) p_.channel->sendAndClose(ControlMessage(bye), bye.reason);
    end(bye, std::nullopt);
}

// Every end asked from another queue comes through here. The task holds the session: whoever asked may
// drop it at once (a takeover does), and the end must still run, so that its bye reaches the device before
// the channel closes and what the session holds is put back.
void HostSession::endLater(Ending ending) {
    auto keep = weak_from_this().lock();
    if (!keep) return;
    q_->async([keep = std::move(keep), ending = std::move(ending)] {
        HostSession& self = *keep;
        if (ending.keyAtMac) {
            // An end that has already run keeps its own cause; the mark must not be added
            // afterwards.
            if (self.ended_) return;
            self.endedByKeyAtMac_ = true;
        }
        if (ending.grace == Ending::Grace::none) self.graceOnEnd_ = 0;
        self.finish(ending.bye, ending.why);
    });
}

void HostSession::finish(std::optional<Bye> bye, std::optional<std::string> why) {
    // Called on the session's queue. Ends may be asked for several times, for instance by a
    // goodbye and then by the channel closing; the first one decides the reason and the rest
    // return here.
    if (ended_) return;
    ended_ = true;
    {
        std::lock_guard guard(endedLock_);
        endedForDock_ = true;
    }
    // Saved under the same peer and path that the feedback was given, so a later session of this
    // device on this path can begin from it. Without a proven rate the stored one stays.
    if (feedback_->rate().proven() && s_.preferences)
        s_.preferences->setProvenBitrate(*feedback_->rate().proven(), p_.peerID, p_.path);
    // The filters stop before the channel closes and the sender ends, so none of them is still
    // producing for either.
    gate_->close();
    report_->stop();
    sound_->stop();
    if (s_.power) s_.power->sessionEnded(this);
    cursor_->close();
    clipboard_->stop();
    for (const auto& feature : features_)
        feature->end();
    timer_.cancel();
    if (p_.channel) {
        if (bye && !byeSent_.exchange(true))
            p_.channel->sendAndClose(ControlMessage(*bye), bye->reason);
        else if (!bye)
            p_.channel->close(why.value_or("ended"));
    }
    sender_->end();
    // Moved out first, so that code looking at capture_ from here on sees no capture, and stopped
    // further down before the release of its display is queued.
    const auto capture = std::move(capture_);
    capture_.reset();
    // A display is released only if one was planned or being started, and not for a main session
    // whose client said ownDisplay. A second display is released either way.
    const bool release = (plan_ || starting_) && (p_.secondDisplay || !p_.hello.ownDisplay.value_or(false));
    const double grace = bye && bye->reason == Bye::hostQuit ? 0 : graceOnEnd_;
    endingBye_ = bye;
    const bool holdBlackout = holdsBlackoutAtEnd(bye);
    if (capture) capture->stop();
    if (release && s_.displays) {
        const auto displays = s_.displays;
        // The address serves only to tell the owner apart. The session may be gone when the task
        // runs, so the pointer must not be dereferenced there.
        const void* owner = this;
        s_.main->async(
            [displays, grace, owner, holdBlackout] { displays->release(grace, owner, holdBlackout); });
    }
    if (s_.windowFiller) s_.windowFiller->sessionEnded(p_.peerID, token_, grace, {});
    // An explicit cause wins over the goodbye's reason: a silent client is reported as "nothing
    // heard from the client for 8 s", not by its code.
    const std::string reason = why ? *why : bye ? bye->reason : std::string("ended");
    if (p_.onEnded) p_.onEnded(reason);
}

// MARK: the filters at a stream's start

std::optional<std::uint32_t> HostSession::virtualDisplayShown() const {
    // Without a plan the session shows an existing display, and none is returned even though
    // shownDisplay_ may be set; the cursor then follows the main display.
    return plan_ ? shownDisplay_ : std::nullopt;
}

void HostSession::streamBegan(std::uint32_t displayID, bool onVirtualDisplay) {
    // An empty value tells the gate that no virtual display is in use.
    gate_->pointAt(onVirtualDisplay ? std::optional<std::uint32_t>(displayID) : std::nullopt);
    // When the cursor is already drawn into the video, forwarding it as well would show two.
    if (!cursorInVideo_) cursor_->follow(virtualDisplayShown());
    sound_->applySpeakers(screenCleared());
    sound_->streamBegan();
    clipboard_->start();
    report_->streamBegan(shownDisplay_);
    if (s_.windowFiller) s_.windowFiller->sessionTakesDisplay(p_.peerID, token_, p_.secondDisplay);
    updateWindowFill(true);
}

// The display shown, its area and the device's view, told to the features (window asks fill to it).
void HostSession::updateWindowFill(bool displayMoved) {
    // Without a feature, a shown display or its bounds there is nothing to tell, and the features
    // keep what they last heard.
    if (features_.empty() || !shownDisplay_) return;
    const auto bounds = s_.environment->displayBounds(*shownDisplay_);
    if (!bounds) return;
    SessionView view;
    view.display = *shownDisplay_;
    view.area = {double(bounds->x), double(bounds->y), double(bounds->width), double(bounds->height)};
    view.madeDisplay = plan_.has_value();
    // The device's size is left out for a second display and for a viewport under 1 in either
    // direction, so a feature never gets an empty view to fill.
    if (!p_.secondDisplay && lastViewport_ && lastViewport_->width >= 1 && lastViewport_->height >= 1)
        view.view = std::make_pair(double(lastViewport_->width), double(lastViewport_->height));
    view.displayMoved = displayMoved;
    for (const auto& feature : features_)
        feature->shows(view);
}

} // namespace quorvane::host
