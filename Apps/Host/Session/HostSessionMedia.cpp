// The media path of a session: datagrams from the client in, encoded pictures out under pacing.

#include "Host/Session/HostSession.hpp"

#include "QuorvaneKit/Media/FEC.hpp"
#include "QuorvaneKit/Media/Fragmenter.hpp"

#include <algorithm>
#include <set>

namespace quorvane::host {

// MARK: media in

void HostSession::offerMedia(std::shared_ptr<DatagramTransport> connection, Bytes first) {
    onQueue([connection, first = std::move(first)](HostSession& self) { self.adopt(connection, first); });
}

void HostSession::adopt(std::shared_ptr<DatagramTransport> connection, const Bytes& first) {
    if (ended_) return connection->cancel();
    if (!opener_) opener_.emplace(keyToHost_);
    const auto plain = opener_->open(first);
    if (!plain) return connection->cancel();
    try {
        if (MediaHeader::parse(*plain).header.token != token_) return connection->cancel();
    } catch (const std::exception&) {
        return connection->cancel();
    }
    if (media_) media_->cancel();
    media_ = std::move(connection);
    if (capture_) {
        capture_->requestKeyframe();
        return;
    }
    if (starting_) return;
    bool cleared;
    {
        std::lock_guard guard(endedLock_);
        cleared = screenGate_ == Gate::cleared;
    }
    if (cleared) startCapture();
}

void HostSession::receive(Bytes sealed, std::uint64_t) {
    onQueue([sealed = std::move(sealed)](HostSession& self) { self.handle(sealed); });
}

void HostSession::handle(const Bytes& sealed) {
    if (ended_) return;
    if (!opener_) opener_.emplace(keyToHost_);
    const auto plain = opener_->open(sealed);
    if (!plain) return;
    MediaDatagram datagram;
    try {
        datagram = MediaHeader::parse(*plain);
    } catch (const std::exception&) {
        return;
    }
    if (datagram.header.token != token_) return;
    lastHeardMicros_ = now();
    try {
        if (datagram.header.kind == MediaKind::feedback)
            feedback(Feedback::decode(datagram.payload));
        else if (datagram.header.kind == MediaKind::nack)
            nack(Nack::decode(datagram.payload));
    } catch (const std::exception&) {
        // A report that does not decode is dropped like any bad datagram.
    }
}

void HostSession::feedback(const Feedback& report) {
    const auto t = now();
    lastFeedback_ = report;
    lastFeedbackMicros_ = t;
    if (report.delayMicros) rate_.observe(*report.delayMicros);
    if (report.lastDecodedFrame != Feedback::none && capture_)
        if (const auto it = ltrTokens_.find(report.lastDecodedFrame); it != ltrTokens_.end())
            capture_->acknowledge(it->second);
    if (!report.needsRecovery || outboxHoldsRecovery_) return;
    if (handledRecoverySeq_ == report.recoverySeq && t - lastRecoveryMicros_ <= repeatRecoveryMicros) return;
    handledRecoverySeq_ = report.recoverySeq;
    lastRecoveryMicros_ = t;
    ++recoveries_;
    if (!capture_) return;
    if (report.needsKeyframe)
        capture_->requestKeyframe();
    else
        capture_->requestRecovery();
}

void HostSession::nack(const Nack& report) {
    if (!retained_ || retained_->frameID != report.frameID) return;
    // An index is resent once per report, only when the retained frame has it, and no more than the frame
    // holds: a report cannot make the host send more than the frame itself.
    std::set<std::uint16_t> seen;
    const auto count = retained_->datagrams.size();
    for (const auto index : report.missing) {
        if (index >= count || !seen.insert(index).second) continue;
        if (seen.size() > std::min<std::size_t>(count, Nack::maxFragments)) break;
        Bytes copy = retained_->datagrams[index];
        MediaHeader::renumber(copy, datagramSeq_++);
        outbox_.push_back(std::move(copy));
        ++resent_;
    }
    pump();
}

// MARK: frames out

void HostSession::send(const EncodedFrame& frame) {
    if (ended_ || !media_) return;
    if (reconfiguring_) ++framesDuringResize_;
    const auto frameID = nextFrameID_++;
    if (frame.ltrToken) {
        ltrTokens_[frameID] = *frame.ltrToken;
        if (ltrTokens_.size() > mostLtrTokens)
            std::erase_if(ltrTokens_, [frameID](const auto& entry) {
                return std::int32_t(frameID - (entry.first + 400u)) > 0;
            });
    }
    const auto t = now();
    MediaHeader header(token_, MediaKind::video);
    header.flags = frame.flags;
    header.frameID = frameID;
    header.hostMicros = frame.captureMicros;
    header.hostProcessingMicros = std::uint32_t(
        std::min<std::uint64_t>(t > frame.captureMicros ? t - frame.captureMicros : 0, 0xFFFFFFFF));
    std::vector<Bytes> data;
    try {
        data = Fragmenter::fragment(frame.payload, header, datagramSeq_);
    } catch (const std::exception& e) {
        log(std::string("capture/encode: picture not sent: ") + e.what());
        return;
    }
    if (frame.flags.contains(VideoFlags::recoveryPoint)) {
        retained_ = Retained{frameID, data};
        outbox_.clear();
        outboxHoldsRecovery_ = true;
    }
    const auto fragments = data.size();
    for (auto& d : data)
        outbox_.push_back(std::move(d));
    const int fecPercent = parityOverride_.value_or(int(rate_.fecPercent()));
    if (clientFEC_ && fecPercent >= 1) {
        const auto started = std::chrono::steady_clock::now();
        const int perBlock = FEC::parityPerBlock(int(fragments), fecPercent);
        auto parity = Fragmenter::parity(frame.payload, header, perBlock, datagramSeq_);
        parityDatagramsThisSecond_ += int(parity.size());
        for (auto& d : parity)
            outbox_.push_back(std::move(d));
        parityMicrosThisSecond_ += std::uint64_t(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
                .count());
    }
    ++framesThisSecond_;
    bytesThisSecond_ += std::int64_t(frame.payload.size());
    lastSentMicros_ = t;
    pump();
}

void HostSession::overrideParity(std::optional<int> percent) {
    parityOverride_ = percent;
    if (percent) clientFEC_ = true;
}

void HostSession::pump() {
    if (pumping_ || !media_ || ended_) return;
    const auto t = now();
    const double perSecond = double(std::max<std::int64_t>(3 * rate_.bitrate(), pacingFloor)) / 8 / 1200;
    if (lastPumpMicros_ == 0)
        sendAllowance_ = bucketDatagrams;
    else
        sendAllowance_ =
            std::min(sendAllowance_ + perSecond * double(t - lastPumpMicros_) / 1e6, bucketDatagrams);
    lastPumpMicros_ = t;
    const auto n = std::min<std::size_t>(outbox_.size(), std::size_t(std::max(0.0, sendAllowance_)));
    if (n >= 1) {
        sendAllowance_ -= double(n);
        if (!sealer_) sealer_.emplace(keyToClient_);
        for (std::size_t i = 0; i < n; ++i) {
            Bytes plain = std::move(outbox_.front());
            outbox_.pop_front();
            if (loss_.shouldDrop()) continue;
            MediaHeader::restampFirstFragment(plain, t);
            transmit(sealer_->seal(plain));
        }
    }
    if (!outbox_.empty()) {
        pumping_ = true;
        std::weak_ptr<HostSession> weak = weak_from_this();
        q_->asyncAfter(std::chrono::microseconds(pumpMicros), [weak] {
            if (auto self = weak.lock()) {
                self->pumping_ = false;
                self->pump();
            }
        });
    } else {
        outboxHoldsRecovery_ = false;
    }
}

void HostSession::transmit(const Bytes& sealed) {
    if (!media_) return;
    sentBytesThisSecond_ += std::int64_t(sealed.size()) + 28;
    media_->send(sealed);
}

} // namespace quorvane::host
