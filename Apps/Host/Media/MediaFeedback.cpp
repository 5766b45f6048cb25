#include "Host/Media/MediaFeedback.hpp"

#include "QuorvaneKit/Net/DirectLink.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace quorvane::host {

MediaFeedback::MediaFeedback(Setup setup, std::shared_ptr<MediaSender> sender)
    : setup_(std::move(setup)), sender_(std::move(sender)),
      rate_(RateController::sessionStart, RateController::sessionMin, RateController::sessionMax) {
    const auto& prefs = setup_.preferences;
    RateController::Switches switches;
    if (prefs) {
        switches.noFEC = prefs->switches().noFEC || prefs->switches().oldRateControl;
        switches.oldRateControl = prefs->switches().oldRateControl;
    }
    rate_.apply(switches);
    rate_.setCeiling(setup_.clientLimit);
    const auto clamp = [&](std::int64_t r) { return std::clamp(r, rate_.minBitrate(), rate_.maxBitrate()); };
    const auto told = prefs ? prefs->startBitrate() : std::nullopt;
    const auto proven = prefs ? prefs->provenBitrate(setup_.peerID, setup_.path) : std::nullopt;
    if (told) {
        rate_.begin(clamp(*told));
        startNote_ = "as told";
    } else if (proven) {
        const bool local = ReachPath::isLocal(setup_.path);
        const std::int64_t candidate = local ? std::min<std::int64_t>(*proven * 8 / 10, 20'000'000)
                                             : std::min<std::int64_t>(*proven / 2, 10'000'000);
        rate_.begin(clamp(candidate));
        startNote_ = fmt::format("it carried {:.1f} over {} last time", double(*proven) / 1e6, setup_.path);
    } else {
        rate_.begin(clamp(std::max<std::int64_t>(RateController::sessionStart, rate_.minBitrate())));
    }
    paceSender();
}

std::uint64_t MediaFeedback::now() const {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(setup_.queue->now()).count());
}

std::int64_t MediaFeedback::forwardDistance(std::uint32_t earlier, std::uint32_t later) {
    const auto d = std::int32_t(later - earlier);
    return d > 0 ? d : 0;
}

void MediaFeedback::setPictures(std::weak_ptr<PictureControl> pictures) {
    pictures_ = std::move(pictures);
}

void MediaFeedback::paceSender() {
    sender_->setPacing(rate_.bitrate(), parityPercent());
}

int MediaFeedback::parityPercent() const {
    const int rate = int(rate_.fecPercent());
    if (!rate_.fecAllowed() || now() >= quickParityUntil_) return rate;
    return std::max(rate, quickParity_);
}

// The same share as the rate's once-a-second rule (about four times the loss plus five, in steps of five,
// 10 to 80), from the loss since a report at least a hundred datagrams back. While no parity is in force the
// first lost datagram starts it at once, sized as if the datagrams seen were a hundred: at a session's start
// the first hundred datagrams of a still or slowly moving screen can take seconds, and every picture lost
// meanwhile costs a key frame.
void MediaFeedback::judgeLossQuickly(const Feedback& report, std::uint64_t t) {
    if (report.datagramsReceived == 0) return;
    if (!quickFrom_) {
        quickFrom_ = {report.highestDatagramSeq, report.datagramsReceived};
        return;
    }
    // While an overload answered calms down, what it lost still comes in: none of it buys parity.
    if (t < calmUntil_) {
        quickFrom_ = {report.highestDatagramSeq, report.datagramsReceived};
        return;
    }
    const std::int64_t expected = forwardDistance(quickFrom_->first, report.highestDatagramSeq);
    const std::int64_t received = forwardDistance(quickFrom_->second, report.datagramsReceived);
    const std::int64_t lost = std::max<std::int64_t>(0, expected - received);
    const int before = parityPercent();
    const bool firstSign = before == 0 && lost >= 1 && rate_.fecAllowed();
    if (expected < quickLossDatagrams && !firstSign) return;
    if (expected >= quickLossDatagrams) quickFrom_ = {report.highestDatagramSeq, report.datagramsReceived};
    const double f = double(lost) / double(std::max(expected, quickLossDatagrams));
    if (!firstSign && (lost <= 1 || f < 0.002)) return;
    const int percent = std::clamp(5 * int((400 * f + 5) / 5 + 0.5), 10, int(RateController::mostRepair));
    if (percent > quickParity_ || t >= quickParityUntil_) quickParity_ = percent;
    quickParityUntil_ = t + quickParityMicros;
    paceSender();
    if (parityPercent() > before && sender_->clientTakesParity())
        setup_.log(fmt::format("repair data {}% at once: {} of the last {} datagrams were lost",
                               parityPercent(), lost, expected));
}

// The rate control steps once a second; an overload can come sooner and harder than that: the start rate (10
// Mbit/s, or what this device proved before) is a guess, and a screen that starts to scroll can ask for
// several times what the link takes. On a link of 2 Mbit/s either fills the link's queue within a tenth of a
// second and loses most of the rest of the second, the pictures with it. So when the reports of the last
// half second show heavy loss over a hundred datagrams or more, with a queue building (or before the rate
// control's first step, when no delay is known yet), the rate starts again at once from nine tenths of what
// reached the client, at most once in two seconds; the rate control takes it from there.
void MediaFeedback::answerOverload(const Feedback& report, std::uint64_t t) {
    if (report.datagramsReceived == 0) return;
    if (report.delayMicros)
        leastDelay_ = leastDelay_ ? std::min(*leastDelay_, *report.delayMicros) : *report.delayMicros;
    if (!window_ || t - window_->at > overloadWindowMicros) {
        window_ = Report{t, report.highestDatagramSeq, report.datagramsReceived};
        return;
    }
    const std::int64_t expected = forwardDistance(window_->highest, report.highestDatagramSeq);
    const std::int64_t received = forwardDistance(window_->received, report.datagramsReceived);
    if (expected < quickLossDatagrams || t <= window_->at || t < calmUntil_) return;
    const double lost = 1 - double(received) / double(expected);
    const bool queued = report.delayMicros && leastDelay_ &&
                        double(*report.delayMicros - *leastDelay_) >= RateController::congestedOverMs * 1000;
    if (lost <= RateController::heavyLoss || !(queued || !stepped_)) return;
    const double seconds = double(t - window_->at) / 1e6;
    const auto through = std::int64_t(double(received) * sender_->averageDatagramBits() / seconds);
    window_.reset();
    calmUntil_ = t + overloadCalmMicros;
    const auto before = rate_.bitrate();
    const auto videoBefore = rate_.encoderBitrate();
    rate_.beginAgain(double(t) / 1e6, std::min(before, through * 9 / 10), through);
    // The overload's loss was of our own making: no quick parity for it either.
    quickParityUntil_ = 0;
    paceSender();
    if (rate_.encoderBitrate() != videoBefore)
        if (const auto pictures = pictures_.lock()) pictures->setBitrate(rate_.encoderBitrate());
    if (rate_.bitrate() >= before) return;
    setup_.log(fmt::format("bitrate {:.1f} to {:.1f} Mbps at once: {:.0f}% of the last {} datagrams were "
                           "lost, {:.1f} Mbps reached the client",
                           double(before) / 1e6, double(rate_.bitrate()) / 1e6, lost * 100, expected,
                           double(through) / 1e6));
}

// MARK: datagrams in

std::optional<MediaDatagram> MediaFeedback::open(ByteView sealed) {
    if (!opener_) opener_.emplace(setup_.keyToHost);
    const auto plain = opener_->open(sealed);
    if (!plain) return std::nullopt;
    try {
        auto datagram = MediaHeader::parse(*plain);
        if (datagram.header.token != setup_.token) return std::nullopt;
        return datagram;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool MediaFeedback::admits(ByteView first) {
    return open(first).has_value();
}

bool MediaFeedback::receive(ByteView sealed) {
    const auto datagram = open(sealed);
    if (!datagram) return false;
    try {
        if (datagram->header.kind == MediaKind::feedback) {
            feedback(Feedback::decode(datagram->payload));
        } else if (datagram->header.kind == MediaKind::nack) {
            const auto report = Nack::decode(datagram->payload);
            sender_->resend(report.frameID, report.missing);
        }
    } catch (const std::exception&) {
        // A report that does not decode is dropped like any bad datagram.
    }
    return true;
}

void MediaFeedback::feedback(const Feedback& report) {
    const auto t = now();
    lastFeedback_ = report;
    lastFeedbackMicros_ = t;
    if (report.delayMicros) rate_.observe(*report.delayMicros);
    judgeLossQuickly(report, t);
    answerOverload(report, t);
    const auto pictures = pictures_.lock();
    if (report.lastDecodedFrame != Feedback::none && pictures)
        if (const auto token = sender_->tokenOf(report.lastDecodedFrame)) pictures->acknowledge(*token);
    // A recovery point still on its way answers the request already.
    if (!report.needsRecovery || sender_->outboxHoldsRecovery()) return;
    if (handledRecoverySeq_ == report.recoverySeq && t - lastRecoveryMicros_ <= repeatRecoveryMicros) return;
    handledRecoverySeq_ = report.recoverySeq;
    lastRecoveryMicros_ = t;
    ++recoveries_;
    if (!pictures) return;
    if (report.needsKeyframe)
        pictures->requestKeyframe();
    else
        pictures->requestRecovery();
}

// MARK: the rate

bool MediaFeedback::limitTo(std::int64_t maxBitrate) {
    const auto before = rate_.bitrate();
    rate_.setCeiling(maxBitrate);
    paceSender();
    if (rate_.bitrate() == before) return false;
    if (const auto pictures = pictures_.lock()) pictures->setBitrate(rate_.encoderBitrate());
    return true;
}

bool MediaFeedback::second(std::uint64_t t, const MediaSender::Second& sent) {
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
    const auto fecBefore = parityPercent();
    const auto videoBefore = rate_.encoderBitrate();
    if (f.datagramsReceived != 0) {
        RateController::Second second;
        second.expected = expected;
        second.lost = lost;
        second.encodedBits = sent.frameBytes * 8;
        if (t - lastFeedbackMicros_ <= 1'499'999) second.delayMicros = f.delayMicros;
        second.sentBits = sent.sentBytes * 8;
        rate_.update(double(t) / 1e6, second);
        stepped_ = true;
        paceSender();
    }
    if (rate_.encoderBitrate() != videoBefore)
        if (const auto pictures = pictures_.lock()) pictures->setBitrate(rate_.encoderBitrate());
    if (rate_.burstNote())
        setup_.log(fmt::format("bitrate stays at {:.1f} Mbps: {}", double(rate_.bitrate()) / 1e6,
                               *rate_.burstNote()));
    const bool fecSwitched = (fecBefore == 0) != (parityPercent() == 0);
    if (rate_.bitrate() < bitrateBefore || fecSwitched ||
        (setup_.verbose && rate_.bitrate() != bitrateBefore)) {
        const std::string repair = sender_->clientTakesParity()
                                       ? fmt::format("{}%", parityPercent())
                                       : std::string("not understood by this client");
        const std::string reason = rate_.bitrate() != bitrateBefore ? rate_.reason()
                                   : parityPercent() == 0           ? "no loss for ten seconds"
                                                                    : "datagrams are being lost";
        setup_.log(fmt::format("bitrate {:.1f} to {:.1f} Mbps, repair data {}: {}",
                               double(bitrateBefore) / 1e6, double(rate_.bitrate()) / 1e6, repair, reason));
    }
    return rate_.bitrate() != bitrateBefore;
}

std::string MediaFeedback::statsLine(const MediaSender::Second& sent) const {
    std::string line = fmt::format("host: {} fps, {:.1f} Mbps sent, target {:.1f} Mbps", sent.frames,
                                   double(sent.frameBytes) * 8 / 1e6, double(rate_.bitrate()) / 1e6);
    if (parityPercent() >= 1 && sender_->clientTakesParity())
        line += fmt::format(" of which repair data {}% ({} datagrams made in {:.1f} ms)", parityPercent(),
                            sent.parityDatagrams, double(sent.parityMicros) / 1000);
    line += fmt::format(
        ", loss {:.1f}% over 10 s, standing delay {:.0f} ms, recoveries {}, fragments resent {}, "
        "client lost {} datagrams in total",
        rate_.recentLoss() * 100, rate_.standingDelayMs(), recoveries_, sender_->resent(), lostAtLastCheck_);
    if (sender_->simulatesLink()) line += fmt::format(", simulated link dropped {}", sender_->linkDropped());
    return line;
}

} // namespace quorvane::host
