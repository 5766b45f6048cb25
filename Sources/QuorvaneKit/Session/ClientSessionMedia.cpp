// The client session's media path: datagrams in, frames to the decoder, pictures to the sink, repair
// requests and feedback out, and the tick that watches the link and counts the second.

#include "QuorvaneKit/Session/ClientSessionEngine.hpp"

#include "QuorvaneKit/Base/PictureTrace.hpp"
#include "QuorvaneKit/Base/Wire.hpp"

#include <algorithm>
#include <variant>

namespace quorvane {

// The repair check runs on each beat and tick() only on every beatsPerTick-th one, so a missing
// fragment can be asked for again well before the next feedback is due.
void ClientSession::Engine::beat() {
    QUORVANE_DCHECK_ON(q_);
    requestMissingFragments();
    ++subTicks_;
    if (subTicks_ % beatsPerTick == 0) tick();
}

// Intake

void ClientSession::Engine::datagram(const Bytes& sealed, std::uint64_t arrived) {
    QUORVANE_DCHECK_ON(q_);
    if (ended_ || !opener_) return;
    const auto plaintext = opener_->open(sealed);
    // A datagram that does not open is dropped before any state changes, so it neither counts as
    // received nor puts off the silence limit.
    if (!plaintext) return;
    MediaHeader header;
    try {
        header = MediaHeader::parseHeader(*plaintext);
    } catch (const WireError&) {
        return;
    }
    // The payload stays in the opened datagram: the reassembler copies a fragment once, into its frame.
    const ByteView payload = ByteView(*plaintext).subspan(MediaHeader::size);
    if (header.token != token_) return;
    // Set before the loss_ drop below: a datagram dropped there still shows the link is alive, yet
    // it misses the tally and so shows up as loss.
    lastHeardMicros_ = now();
    if (loss_.percent > 0 && loss_.shouldDrop()) return;

    // The first counted datagram gives the loss count its starting number, so this has to come
    // before count().
    if (tally_.received() == 0) secLoss_.begin(header.datagramSeq, 0);
    tally_.count(header.datagramSeq);

    switch (header.kind) {
    case MediaKind::video:
    case MediaKind::parity: {
        // Any fragment of the awaited recovery point, parity included, restarts the quiet time
        // that requestMissingFragments() waits for.
        if (pendingID_ == header.frameID) pendingLastFragmentMicros_ = now();
        // One delay sample per frame: only fragment 0 of a frame newer than the last sampled one
        // counts, so a repeated or late fragment adds none.
        if (header.kind == MediaKind::video && header.fragmentIndex == 0 &&
            (!delaySampledFrame_ || serialLess(*delaySampledFrame_, header.frameID))) {
            delaySampledFrame_ = header.frameID;
            // Host processing time is added so that it is not taken for network delay: 1,000,000
            // plus 4,000 is compared with the arrival as 1,004,000.
            delay_.add(header.hostMicros + header.hostProcessingMicros, arrived);
            picturetrace::note("received-first", header.frameID, arrived);
        }
        if (auto complete = reassembler_.ingest(header, payload)) frame(*complete, arrived);
        break;
    }
    case MediaKind::idle:
        delay_.add(header.hostMicros, arrived);
        perform(chain_.idleBeat(header.frameID));
        break;
    case MediaKind::audio:
        if (audio_)
            audio_->packet(header.frameID, payload,
                           audioTransitMs(now(), clock_.offsetMicros(), header.hostMicros));
        break;
    // These are the kinds this side sends. Arriving here they have already been tallied and have
    // refreshed lastHeardMicros_, and nothing more is done with them.
    case MediaKind::feedback:
    case MediaKind::punch:
    case MediaKind::nack:
        break;
    }
}

void ClientSession::Engine::frame(const Reassembler::Frame& complete, std::uint64_t arrived) {
    picturetrace::note("received-last", complete.frameID, arrived);
    // The first complete frame, decodable or not, switches tick() from punching to feedback.
    gotVideo_ = true;
    perform(chain_.frameArrived(complete, arrived, now()));
    // The chain decides what the decoder gets and when, so one arrival may release no frame or
    // several.
    while (auto next = chain_.nextToHandIn()) {
        const auto picture = PictureFrame::from(*next);
        if (!picture) {
            perform(chain_.gaveNoPicture(next->frameID, now()));
            continue;
        }
        decoder_->submit(*picture);
    }
}

// Decoded pictures

void ClientSession::Engine::pictureCameOut(const std::shared_ptr<DecodedPicture>& picture) {
    // pictures_ holds one picture per frame ID. A second one, or one that comes after the end,
    // goes back to the decoder instead of replacing what is kept.
    if (ended_ || pictures_.contains(picture->frameID)) {
        decoder_->discard(picture);
        return;
    }
    // Stored before the chain hears of it, because the steps it returns may show this very frame
    // and perform() looks it up here.
    pictures_.emplace(picture->frameID, picture);
    picturetrace::note("decoded", picture->frameID, now());
    perform(chain_.pictureCameOut(picture->frameID, now()));
}

void ClientSession::Engine::perform(const PictureChain::Steps& steps) {
    for (const auto& step : steps) {
        std::visit(
            [this](const auto& s) {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, picturestep::Show> || std::is_same_v<S, picturestep::Drop>) {
                    const auto kept = pictures_.find(s.frameID);
                    // This return leaves only the current step; the loop goes on with the next
                    // one.
                    if (kept == pictures_.end()) return;
                    // The pointer is copied first because erase() destroys the map's own.
                    const auto picture = kept->second;
                    pictures_.erase(kept);
                    if constexpr (std::is_same_v<S, picturestep::Show>)
                        show(picture);
                    else
                        decoder_->discard(picture);
                } else if constexpr (std::is_same_v<S, picturestep::Shown>) {
                    secLatencies_.add(now(), clock_.offsetMicros(), s.hostMicros);
                } else if constexpr (std::is_same_v<S, picturestep::Log>) {
                    log(s.text);
                } else if constexpr (std::is_same_v<S, picturestep::DecoderBehind>) {
                    tell(&Callbacks::onDecoderBehind, s.waitedMs, s.eachMs);
                } else if constexpr (std::is_same_v<S, picturestep::SendFeedback>) {
                    sendFeedback();
                } else if constexpr (std::is_same_v<S, picturestep::ResetDecoder>) {
                    decoder_->reset();
                }
            },
            step);
    }
}

// Two sizes are kept: shownSize_ follows pictures the sink accepted and drives the callbacks,
// while lastShownSize_ follows each picture offered and only serves the log line.
void ClientSession::Engine::show(const std::shared_ptr<DecodedPicture>& picture) {
    const Size size{picture->width, picture->height};
    picturetrace::note("shown", picture->frameID, now());
    const bool accepted = sink_->show(picture);
    if (accepted) {
        if (size != shownSize_) {
            // Going from 0x0 to the first real size is not a resize; going on from 1920x1080 to
            // 1280x720 is.
            const bool resized = shownSize_ != Size{0, 0};
            shownSize_ = size;
            if (resized) tell(&Callbacks::onPictureResized);
        }
        if (!shownAPicture_) {
            shownAPicture_ = true;
            tell(&Callbacks::onFirstPicture);
        }
    }
    if (size != lastShownSize_ && lastShownSize_ != Size{0, 0}) {
        std::string line = "picture is now " + std::to_string(size.first) + "x" + std::to_string(size.second);
        // Zero means no resize was asked for, so the line then ends after the new size.
        if (resizeAskedMicros_ != 0)
            line += ", " + std::to_string((now() - resizeAskedMicros_) / 1000) + " ms after asking for " +
                    std::to_string(resizeAskedFor_.first) + "x" + std::to_string(resizeAskedFor_.second);
        log(line);
    }
    lastShownSize_ = size;
    if (afterShown_) afterShown_(picture, token_);
}

// Asking again for what is missing of a recovery point

void ClientSession::Engine::requestMissingFragments() {
    // Forgetting the pending frame here makes the next one start with fresh timers.
    if (ended_ || !media_) {
        pendingID_.reset();
        return;
    }
    const auto pending = reassembler_.pendingRecoveryPoint();
    if (!pending) {
        pendingID_.reset();
        return;
    }
    const std::uint64_t at = now();
    // A different recovery point starts its own clocks. With lastNackMicros_ at zero the spacing
    // test does not hold back the first request; only the quiet time does.
    if (pendingID_ != pending->frameID) {
        pendingID_ = pending->frameID;
        pendingSinceMicros_ = at;
        pendingLastFragmentMicros_ = at;
        lastNackMicros_ = 0;
    }
    // Patience runs from when the frame was first seen pending, so a trickle of fragments cannot
    // stretch it. Within it, a request needs both a quiet spell and enough distance from the last
    // request.
    if (at - pendingSinceMicros_ <= recoveryPatienceMicros) {
        if (at - pendingLastFragmentMicros_ >= fragmentQuietMicros &&
            at - lastNackMicros_ >= nackSpacingMicros) {
            lastNackMicros_ = at;
            sendMedia(Nack(pending->frameID, pending->missing).datagram(token_));
        }
        return;
    }
    // Given up: the picture chain's own recovery takes over.
    reassembler_.abandonRecoveryPoint(pending->frameID);
    pendingID_.reset();
}

void ClientSession::Engine::sendFeedback() {
    // A zero token counts as having none yet, so no feedback is built.
    if (!media_ || token_ == 0) return;
    Feedback feedback = chain_.feedback(reassembler_.pendingRecoveryPoint().has_value());
    feedback.datagramsReceived = tally_.received();
    feedback.highestDatagramSeq = tally_.highest();
    feedback.delayMicros = delay_.recentMinimum(now());
    feedback.repairedFragments = static_cast<std::uint32_t>(reassembler_.repairedFragments());
    sendMedia(feedback.datagram(token_));
}

void ClientSession::Engine::sendMedia(const Bytes& plaintext) {
    if (!media_ || !sealer_) return;
    Bytes sealed;
    try {
        sealed = sealer_->seal(plaintext);
    } catch (const CounterExhausted&) {
        // Never reuse a nonce: a session that has sealed 2^64 datagrams sends no more.
        return;
    }
    media_->send(std::move(sealed));
}

// The tick

void ClientSession::Engine::tick() {
    if (ended_ || !media_) return;
    ++ticks_;
    const std::uint64_t at = now();
    // Zero means nothing has been heard so far; that case is left to the noPictureTick test below.
    if (lastHeardMicros_ != 0 && at - lastHeardMicros_ > silenceLimitMicros) {
        finish("Lost the connection to " + hostName_ + ".", EndKind::lost);
        return;
    }
    if (gotVideo_) {
        sendFeedback();
    } else {
        sendMedia(MediaHeader(token_, MediaKind::punch).datagram({}));
        // Equality makes this a single check: if anything was tallied by that tick, this branch
        // does not end the session later.
        if (ticks_ == noPictureTick && tally_.received() == 0) {
            finish(HostKind::noPicture(hostName_, saidHostKind_), EndKind::lost);
            return;
        }
    }
    perform(chain_.timePassed(now()));
    ping();
    if (ticks_ % ticksPerSecond == 0) sendStatistics();
}

void ClientSession::Engine::ping() {
    // Pings go out at ticks 5, 10 and so on up to 60, then at 80, 100 and every 20th after that.
    const std::int64_t interval = ticks_ < 60 ? 5 : 20;
    if (ticks_ % interval != 0) return;
    ++pingSeq_;
    const std::uint64_t at = now();
    pings_[pingSeq_] = at;
    // Unanswered pings would otherwise pile up. With a limit of 10 and pingSeq_ at 25, entries up
    // to 15 go and 16 to 25 stay.
    if (pings_.size() > mostOutstandingPings)
        std::erase_if(pings_, [this](const auto& entry) {
            return std::uint64_t(entry.first) + mostOutstandingPings <= pingSeq_;
        });
    post(Ping{pingSeq_, at});
}

void ClientSession::Engine::sendStatistics() {
    const std::uint64_t at = now();
    // A reference, not a copy: startSecond() must stay behind the last use of it.
    const PictureChain::Second& second = chain_.second;
    ClientStats stats;
    stats.fps = second.frames;
    // Taken as one second's worth: 2,500,000 bytes give 20 Mbit/s.
    stats.mbps = double(second.bytes) * 8 / 1'000'000;
    if (const auto rtt = clock_.latestRTTMicros()) stats.rttMs = double(*rtt) / 1000;
    const auto loss = secLoss_.take(tally_.highest(), tally_.received());
    stats.lossPercent = loss.lossPercent;
    stats.datagramsExpected = loss.expected;
    stats.freezes = chain_.freezes;
    stats.recoveries = chain_.recoveries;
    stats.keyframes = chain_.keyframes;
    stats.framesLost = chain_.framesLost;
    // Averages per frame, skipped without frames to avoid dividing by zero: 240,000 µs of decoding
    // over 30 frames is 8 ms.
    if (second.frames > 0) {
        stats.hostMs = double(second.hostMicros) / double(second.frames) / 1000;
        stats.decodeMs = double(second.decodeMicros) / double(second.frames) / 1000;
    }
    const auto latency = secLatencies_.take();
    stats.latencyMs = latency.medianMs;
    stats.latencyP95Ms = latency.p95Ms;
    stats.repairedFragments = reassembler_.repairedFragments();
    stats.repairedFrames = reassembler_.repairedFrames();
    // A second without frames counts as idle only if the host is idle and the chain is intact, so
    // a stall is not reported as idleness.
    stats.idle = second.frames == 0 && chain_.hostIdle && !chain_.chainBroken;
    stats.stream = stream_;
    stats.path = path_;
    // Measured against the real time since the last report, not a nominal second: 600,000 µs of
    // decoding in 1,000,000 µs is 0.6. The first report has no earlier time to compare with and
    // leaves the field alone.
    if (lastStatsMicros_ != 0 && lastStatsMicros_ < at)
        stats.decodeBusy = std::min(1.0, double(second.decodeMicros) / double(at - lastStatsMicros_));
    if (audio_) stats.audio = audio_->takeStats();
    stats.delayMicros = delay_.recentMinimum(at);

    lastStatsMicros_ = at;
    chain_.startSecond();
    tell(&Callbacks::onStats, stats);
}

} // namespace quorvane
