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
    : p_(std::move(parameters)), s_(std::move(services)), q_(s_.makeQueue()), loss_(p_.dropPercent, 0),
      rate_(RateController::sessionStart, RateController::sessionMin, RateController::sessionMax) {
    // 1 ... 2^64 - 1: zero never names a session.
    token_ = randomWord() % std::numeric_limits<std::uint64_t>::max() + 1;
    keyToHost_ = platform::Crypto::randomBytes(32);
    keyToClient_ = platform::Crypto::randomBytes(32);
    const std::uint64_t seed = randomWord() + 1;
    loss_ = LossSimulator(p_.dropPercent, seed <= 1 ? 1 : seed);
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
    RateController::Switches switches;
    if (prefs) {
        switches.noFEC = prefs->switches().noFEC || prefs->switches().oldRateControl;
        switches.oldRateControl = prefs->switches().oldRateControl;
    }
    rate_.apply(switches);
    rate_.setCeiling(p_.hello.bitrateLimit());
    favourSharp_ = p_.hello.favourSharp.value_or(false);
    const auto clamp = [&](std::int64_t r) { return std::clamp(r, rate_.minBitrate(), rate_.maxBitrate()); };
    const auto told = prefs ? prefs->startBitrate() : std::nullopt;
    const auto proven = prefs ? prefs->provenBitrate(p_.peerID, p_.path) : std::nullopt;
    if (told) {
        rate_.begin(clamp(*told));
        startNote_ = "as told";
    } else if (proven) {
        const bool local = ReachPath::isLocal(p_.path);
        const std::int64_t candidate = local ? std::min<std::int64_t>(*proven * 8 / 10, 20'000'000)
                                             : std::min<std::int64_t>(*proven / 2, 10'000'000);
        rate_.begin(clamp(candidate));
        startNote_ = fmt::format("it carried {:.1f} over {} last time", double(*proven) / 1e6, p_.path);
    } else {
        rate_.begin(clamp(std::max<std::int64_t>(RateController::sessionStart, rate_.minBitrate())));
    }
    graceOnEnd_ = prefs ? prefs->graceSeconds() : HostPreferences::defaultGraceSeconds;
    debugEverySecond_ = prefs && prefs->switches().verbose;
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
    return !(s_.preferences && s_.preferences->switches().noInput);
}

void HostSession::onQueue(std::function<void(HostSession&)> work) {
    platform::asyncWeak(*q_, shared_from_this(), std::move(work));
}

std::int64_t HostSession::forwardDistance(std::uint32_t earlier, std::uint32_t later) {
    const auto d = std::int32_t(later - earlier);
    return d > 0 ? d : 0;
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
    onQueue([percent](HostSession& self) { self.loss_.percent = percent; });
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
        if (capture_)
            if (auto note = capture_->restartIfSilent(lastActionMicros_)) log("capture/encode: " + *note);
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
    if (media_ && nextFrameID_ != 0 && t - lastSentMicros_ > keepAliveMicros) sendIdle();
    if (ticks_ % 10 == 0) perSecond(t);
}

void HostSession::sendIdle() {
    const auto seq = datagramSeq_++;
    if (loss_.shouldDrop()) return;
    MediaHeader header(token_, MediaKind::idle);
    header.datagramSeq = seq;
    header.frameID = nextFrameID_ - 1;
    header.hostMicros = now();
    if (!sealer_) sealer_.emplace(keyToClient_);
    transmit(sealer_->seal(header.datagram({})));
}

void HostSession::perSecond(std::uint64_t t) {
    if (!streamInfo_) return;
    // Counters of the client wrap: their growth is a serial distance, and loss never goes below zero.
    const auto& f = lastFeedback_;
    std::int64_t expected = 0;
    std::int64_t lost = 0;
    if (f.datagramsReceived != 0) {
        if (checkedOnce_) {
            expected = forwardDistance(highestAtLastCheck_, f.highestDatagramSeq);
            const std::int64_t received = forwardDistance(receivedAtLastCheck_, f.datagramsReceived);
            lost = std::max<std::int64_t>(0, expected - received);
        } else {
            expected = std::int64_t(f.highestDatagramSeq) + 1;
            lost = std::max<std::int64_t>(0, expected - std::int64_t(f.datagramsReceived));
        }
        highestAtLastCheck_ = f.highestDatagramSeq;
        receivedAtLastCheck_ = f.datagramsReceived;
        checkedOnce_ = true;
        lostAtLastCheck_ += lost;
    }
    lastSecondLost_ = lost;
    lastSecondExpected_ = expected;
    const auto bitrateBefore = rate_.bitrate();
    const auto fecBefore = rate_.fecPercent();
    const auto videoBefore = rate_.encoderBitrate();
    if (f.datagramsReceived != 0) {
        RateController::Second second;
        second.expected = expected;
        second.lost = lost;
        second.encodedBits = bytesThisSecond_ * 8;
        if (t - lastFeedbackMicros_ <= 1'499'999) second.delayMicros = f.delayMicros;
        second.sentBits = sentBytesThisSecond_ * 8;
        rate_.update(double(t) / 1e6, second);
    }
    if (rate_.encoderBitrate() != videoBefore && capture_) capture_->setBitrate(rate_.encoderBitrate());
    if (rate_.bitrate() != bitrateBefore) {
        streamInfo_->bitrate = rate_.bitrate();
        if (p_.channel) p_.channel->send(ControlMessage(*streamInfo_));
    }
    if (rate_.burstNote())
        log(fmt::format("bitrate stays at {:.1f} Mbps: {}", double(rate_.bitrate()) / 1e6,
                        *rate_.burstNote()));
    const bool fecSwitched = (fecBefore == 0) != (rate_.fecPercent() == 0);
    if (rate_.bitrate() < bitrateBefore || fecSwitched ||
        (debugEverySecond_ && rate_.bitrate() != bitrateBefore)) {
        const std::string repair = clientFEC_ ? fmt::format("{}%", rate_.fecPercent())
                                              : std::string("not understood by this client");
        const std::string reason = rate_.bitrate() != bitrateBefore ? rate_.reason()
                                   : rate_.fecPercent() == 0        ? "no loss for ten seconds"
                                                                    : "datagrams are being lost";
        log(fmt::format("bitrate {:.1f} to {:.1f} Mbps, repair data {}: {}", double(bitrateBefore) / 1e6,
                        double(rate_.bitrate()) / 1e6, repair, reason));
    }
    if (onStats)
        onStats(fmt::format("{}x{} {}", streamInfo_->width, streamInfo_->height, streamInfo_->encoder),
                double(framesThisSecond_), double(bytesThisSecond_) * 8 / 1e6);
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
    if (ticks_ % 50 == 0 || debugEverySecond_) {
        std::string line =
            fmt::format("host: {} fps, {:.1f} Mbps sent, target {:.1f} Mbps", framesThisSecond_,
                        double(bytesThisSecond_) * 8 / 1e6, double(rate_.bitrate()) / 1e6);
        if (rate_.fecPercent() >= 1 && clientFEC_)
            line +=
                fmt::format(" of which repair data {}% ({} datagrams made in {:.1f} ms)", rate_.fecPercent(),
                            parityDatagramsThisSecond_, double(parityMicrosThisSecond_) / 1000);
        line += fmt::format(
            ", loss {:.1f}% over 10 s, standing delay {:.0f} ms, recoveries {}, fragments resent {}, "
            "client lost {} datagrams in total",
            rate_.recentLoss() * 100, rate_.standingDelayMs(), recoveries_, resent_, lostAtLastCheck_);
        log(line);
    }
    framesThisSecond_ = 0;
    bytesThisSecond_ = 0;
    parityDatagramsThisSecond_ = 0;
    parityMicrosThisSecond_ = 0;
    sentBytesThisSecond_ = 0;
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
    const bool mediaWaiting = media_ && !capture_ && !starting_;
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
    if (rate_.proven() && s_.preferences)
        s_.preferences->setProvenBitrate(*rate_.proven(), p_.peerID, p_.path);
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
    if (media_) media_->cancel();
    media_.reset();
    const auto capture = std::move(capture_);
    capture_.reset();
    const bool release = (plan_ || starting_) && (p_.secondDisplay || !p_.hello.ownDisplay.value_or(false));
    const double grace = bye && bye->reason == Bye::hostQuit ? 0 : graceOnEnd_;
    endingBye_ = bye;
    const bool holdBlackout = holdsBlackoutAtEnd(bye);
    outbox_.clear();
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
