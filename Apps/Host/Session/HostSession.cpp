#include "Host/Session/HostSession.hpp"

#include "Host/Displays/DisplayManager.hpp"
#include "Platform/Crypto.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Net/DirectLink.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

namespace quorvane::host {

namespace {
std::uint64_t randomWord() {
    std::uint64_t word = 0;
    platform::Crypto::randomBytes(std::span(reinterpret_cast<std::uint8_t*>(&word), sizeof word));
    return word;
}
} // namespace

std::shared_ptr<HostSession> HostSession::make(SessionParameters parameters, SessionServices services) {
    return std::shared_ptr<HostSession>(new HostSession(std::move(parameters), std::move(services)));
}

HostSession::HostSession(SessionParameters parameters, SessionServices services)
    : p_(std::move(parameters)), s_(std::move(services)),
      q_(s_.makeQueue ? s_.makeQueue() : platform::SerialQueue::make("quorvane.session")) {
    // 1 ... 2^64 - 1: zero never names a session.
    token_ = randomWord() % std::numeric_limits<std::uint64_t>::max() + 1;
    keyToHost_ = platform::Crypto::randomBytes(32);
    keyToClient_ = platform::Crypto::randomBytes(32);
    const std::uint64_t seed = randomWord() + 1;
    const auto say = [log = s_.log](const std::string& line) {
        if (log)
            log(line);
        else
            qlog(line);
    };
    sender_ = MediaSender::make({q_, token_, keyToClient_, p_.dropPercent, seed <= 1 ? 1 : seed, say});
    MediaFeedback::Setup loop;
    loop.queue = q_;
    loop.token = token_;
    loop.keyToHost = keyToHost_;
    loop.preferences = s_.preferences;
    loop.peerID = p_.peerID;
    loop.path = p_.path;
    loop.clientLimit = p_.hello.bitrateLimit();
    loop.verbose = s_.preferences && s_.preferences->hasSwitch("--verbose");
    loop.log = say;
    feedback_ = std::make_unique<MediaFeedback>(std::move(loop), sender_);
    dropPercent_ = p_.dropPercent;
    setEncoderPreference(p_.encoderPreference);
    injector_ = s_.makeInjector ? s_.makeInjector() : std::make_shared<RecordingInjector>();
    if (s_.makePointerHold) pointerHold_ = s_.makePointerHold();
    if (s_.makeGamepads) {
        // Rumble goes only to a client that said it takes it.
        const bool takesRumble = p_.hello.moreCaps().contains(MoreCapabilities::gameController);
        std::weak_ptr<ControlChannel> channel = p_.channel;
        gamepads_ = s_.makeGamepads(p_.peerName, [channel, takesRumble](const Rumble& rumble) {
            if (!takesRumble) return;
            if (const auto c = channel.lock()) c->send(ControlMessage(rumble));
        });
    }
    lastHeardMicros_ = now();

    const auto prefs = s_.preferences;
    favourSharp_ = p_.hello.favourSharp.value_or(false);
    graceOnEnd_ = prefs ? prefs->graceSeconds() : HostPreferences::defaultGraceSeconds;
    debugEverySecond_ = prefs && prefs->hasSwitch("--verbose");
}

HostSession::~HostSession() {
    timer_.cancel();
    // A session dropped without its end still lets go of its pads.
    if (gamepads_) gamepads_->removeAll(false);
}

std::uint64_t HostSession::now() const {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(q_->now()).count());
}

void HostSession::log(const std::string& line) const {
    if (s_.log)
        s_.log(line);
    else
        qlog(line);
}

std::optional<EncoderMode> HostSession::encoderPreference() const {
    const int v = encoderPreference_.load();
    if (v < 0) return std::nullopt;
    return EncoderMode(v);
}

void HostSession::setEncoderPreference(std::optional<EncoderMode> mode) {
    encoderPreference_ = mode ? int(*mode) : -1;
}

DeviceVerdict HostSession::verdict(DeviceAct act) const {
    if (!s_.permissions) return DeviceVerdict::allowed;
    return s_.permissions->verdict(act, p_.peerID);
}

bool HostSession::inputPossible() const {
    return !(s_.preferences && s_.preferences->hasSwitch("--no-input"));
}

void HostSession::onQueue(std::function<void(HostSession&)> work) {
    platform::asyncWeak(*q_, shared_from_this(), std::move(work));
}

// MARK: start

void HostSession::start() {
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
            // A locked machine takes no pad input: nothing stays held behind the lock screen.
            if (locked && self->gamepads_) self->gamepads_->releaseAll();
            self->onQueue([](HostSession& s) { s.sendHostState(); });
        });
    if (injector_) {
        injector_->setOnHotCorner([weak](HotCorners::Corner corner, std::uint64_t held) {
            if (auto self = weak.lock()) self->hotCorner(corner, held);
        });
        const auto prefs = s_.preferences;
        const auto prompt = s_.prompt;
        injector_->setTypingChecks([prefs] { return prefs && prefs->remoteUnlock(); },
                                   [prompt] { return prompt && prompt->readNow(); });
    }
    if (s_.prompt && inputPossible())
        s_.prompt->listen(this, [weak](bool) {
            if (auto self = weak.lock()) self->onQueue([](HostSession& s) { s.sendHostState(); });
        });
    startPointerHold();
    if (s_.power) s_.power->sessionStarted(this);
    timer_ = q_->repeating(std::chrono::microseconds(tickMicros), [weak] {
        if (auto self = weak.lock()) self->tick();
    });
    const auto ask = s_.screenPermission;
    onQueue([ask](HostSession& self) { self.screenAnswered(ask ? ask() : std::nullopt); });
}

void HostSession::setDropPercent(double percent) {
    dropPercent_ = percent;
    onQueue([percent](HostSession& self) { self.sender_->setDropPercent(percent); });
}

void HostSession::applySpeakerPreference() {
    onQueue([](HostSession& self) { self.speakersNow(); });
}

void HostSession::speakersNow() {
    if (ended_ || !s_.speakers) return;
    {
        std::lock_guard guard(endedLock_);
        if (screenGate_ != Gate::cleared) return;
    }
    const bool wanted = s_.preferences && s_.preferences->silenceSpeakers() && !p_.secondDisplay &&
                        verdict(DeviceAct::sound) == DeviceVerdict::allowed;
    if (wanted) {
        silencing_ = true;
        s_.speakers->silence(this);
    } else if (silencing_) {
        silencing_ = false;
        s_.speakers->release(this);
    }
}

void HostSession::removeGamepadsNow() {
    if (gamepads_) gamepads_->removeAll(true);
}

void HostSession::stopFromHost(const std::string& detail) {
    onQueue([detail](HostSession& self) {
        self.graceOnEnd_ = 0;
        self.finish(Bye{Bye::hostStopped, detail}, std::nullopt);
    });
}

void HostSession::endAtTheMac() {
    onQueue([](HostSession& self) {
        if (self.ended_) return;
        self.endedByKeyAtMac_ = true;
        self.graceOnEnd_ = 0;
        self.finish(Bye{Bye::endedAtMac, Bye::endedAtMacDetail}, std::nullopt);
    });
}

SessionEndAction HostSession::endAction() const {
    if (p_.secondDisplay) return SessionEndAction::nothing;
    if (p_.endIsHostsOwn)
        return s_.preferences && s_.preferences->lockOnEnd() ? SessionEndAction::lock
                                                             : SessionEndAction::nothing;
    if (p_.sessionChoices && p_.sessionChoices->onEnd) return *p_.sessionChoices->onEnd;
    return SessionEndAction::nothing;
}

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
    const auto t = now();
    if (t - lastHeardMicros_ > silenceMicros) {
        finish(Bye{Bye::clientSilent, ""}, "nothing heard from the client for 8 s");
        return;
    }
    if (ticks_ % 10 == 0) {
        // Catches a lock change the session manager's signal missed.
        if (s_.lock) s_.lock->recheck();
        if (capture_) capture_->restartIfSilent(lastActionMicros_);
        if (ticks_ % 50 == 0 && refusedWhileLocked_ > 0) {
            log(fmt::format(
                "input: {} events refused because this Mac is locked and unlocking from a client is "
                "switched off",
                refusedWhileLocked_));
            refusedWhileLocked_ = 0;
        }
        if (ticks_ % 50 == 0 && refusedNotAllowed_ > 0) {
            log(fmt::format("input: {} events refused because this device may only watch",
                            refusedNotAllowed_));
            refusedNotAllowed_ = 0;
        }
    }
    sender_->keepAlive();
    if (ticks_ % 10 == 0) perSecond(t);
}

void HostSession::perSecond(std::uint64_t t) {
    if (!streamInfo_) return;
    const auto sent = sender_->takeSecond();
    if (feedback_->second(t, sent)) {
        streamInfo_->bitrate = feedback_->rate().bitrate();
        if (p_.channel) p_.channel->send(ControlMessage(*streamInfo_));
    }
    if (onStats)
        onStats(fmt::format("{}x{} {}", streamInfo_->width, streamInfo_->height, streamInfo_->encoder),
                double(sent.frames), double(sent.frameBytes) * 8 / 1e6);
    if (capture_) {
        const auto c = capture_->takeCounters();
        if (ticks_ % 50 == 0 || debugEverySecond_) {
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
        }
    }
    if (audio_ && (ticks_ % 50 == 0 || debugEverySecond_)) logAudioStats(debugEverySecond_ ? 1.0 : 5.0);
    if (ticks_ % 50 == 0 || debugEverySecond_) log(feedback_->statsLine(sent));
}

void HostSession::logAudioStats(double seconds) {
    // Packets and bytes are what this session sent; buffers, peak and delay are the capture's own.
    const auto c = audio_->takeCounters();
    const auto packets = audioPackets_ - std::exchange(audioPacketsLogged_, audioPackets_);
    const auto bytes = audioBytes_ - std::exchange(audioBytesLogged_, audioBytes_);
    const std::string handedOver =
        c.buffers > 0 ? fmt::format("{:.1f}", double(c.deliveryMicros) / double(c.buffers) / 1000) : "-";
    log(fmt::format(
        "audio: {:.0f} packets/s, {:.0f} kbps, peak level {:.3f}, capture buffers {:.0f}/s handed "
        "over {} ms after capture",
        double(packets) / seconds, double(bytes) * 8 / 1000 / seconds, c.peak, double(c.buffers) / seconds,
        handedOver));
}

void HostSession::screenAnswered(std::optional<std::string> failure) {
    if (ended_) return;
    const bool mediaWaiting = sender_->hasMedia() && !capture_ && !starting_;
    {
        std::lock_guard guard(endedLock_);
        screenGate_ = failure ? Gate::refused : Gate::cleared;
    }
    if (failure) {
        log("screen capture is not allowed for Quorvane Host (" + *failure +
            "); ending before anything on this Mac is changed");
        graceOnEnd_ = 0;
        const auto detail = "Quorvane Host could not capture that Mac's screen (" + *failure +
                            "). On that Mac, check Screen Recording for Quorvane Host in System Settings.";
        onQueue([detail](HostSession& self) {
            self.finish(Bye{Bye::noScreenPermission, detail}, std::nullopt);
        });
        return;
    }
    if (mediaWaiting) startCapture();
}

// MARK: the end

void HostSession::end(std::optional<Bye> bye, std::optional<std::string> why) {
    onQueue([bye, why](HostSession& self) { self.finish(bye, why); });
}

void HostSession::finish(std::optional<Bye> bye, std::optional<std::string> why) {
    if (ended_) return;
    ended_ = true;
    {
        std::lock_guard guard(endedLock_);
        endedForDock_ = true;
    }
    if (feedback_->rate().proven() && s_.preferences)
        s_.preferences->setProvenBitrate(*feedback_->rate().proven(), p_.peerID, p_.path);
    if (injector_) injector_->releaseAll(true);
    if (gamepads_) gamepads_->removeAll(false);
    if (injector_) injector_->setOnMove(nullptr);
    if (pointerHold_) {
        const auto say = s_.log;
        pointerHold_->stop([say] {
            const std::string line = "pointer lock: let go (the session ended)";
            if (say)
                say(line);
            else
                qlog(line);
        });
    }
    if (textFocus_) textFocus_->stop();
    textFocus_.reset();
    if (s_.prompt) s_.prompt->forget(this);
    if (silencing_ && s_.speakers) s_.speakers->release(this);
    silencing_ = false;
    if (s_.power) s_.power->sessionEnded(this);
    stopForwarding();
    timer_.cancel();
    if (p_.channel) {
        if (bye)
            p_.channel->sendAndClose(ControlMessage(*bye), bye->reason);
        else
            p_.channel->close(why.value_or("ended"));
    }
    sender_->end();
    const auto capture = std::move(capture_);
    capture_.reset();
    const bool release = (plan_ || starting_) && (p_.secondDisplay || !p_.hello.ownDisplay.value_or(false));
    const double grace = bye && bye->reason == Bye::hostQuit ? 0 : graceOnEnd_;
    endingBye_ = bye;
    const bool holdBlackout = holdsBlackoutAtEnd(bye);
    if (capture) capture->stop();
    if (release && s_.displays) {
        const auto displays = s_.displays;
        const void* owner = this;
        platform::mainQueue()->async(
            [displays, grace, owner, holdBlackout] { displays->release(grace, owner, holdBlackout); });
    }
    const std::string reason = why ? *why : bye ? bye->reason : std::string("ended");
    if (onEnded) onEnded(reason);
}

} // namespace quorvane::host
