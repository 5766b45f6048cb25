#include "Host/Media/MediaSender.hpp"

#include "Host/Media/FrameDatagrams.hpp"
#include "QuorvaneKit/Base/PictureTrace.hpp"
#include "QuorvaneKit/Media/FEC.hpp"

#include <algorithm>
#include <chrono>
#include <set>

namespace quorvane::host {

namespace {
// What IP and UDP add to every datagram on the wire.
constexpr std::int64_t ipAndUdp = 28;
} // namespace

std::shared_ptr<MediaSender> MediaSender::make(Setup setup) {
    return std::shared_ptr<MediaSender>(new MediaSender(std::move(setup)));
}

MediaSender::MediaSender(Setup setup)
    : setup_(std::move(setup)), loss_(setup_.dropPercent, setup_.dropSeed), link_(setup_.link) {}

std::uint64_t MediaSender::now() const {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(setup_.queue->now()).count());
}

void MediaSender::frame(EncodedFrame frame) {
    platform::asyncWeak(*setup_.queue, weak_from_this(),
                        [frame = std::move(frame)](MediaSender& self) { self.send(frame); });
}

void MediaSender::adopt(std::shared_ptr<DatagramTransport> connection) {
    if (media_) media_->cancel();
    media_ = std::move(connection);
}

void MediaSender::end() {
    outbox_.clear();
    traced_.clear();
    retained_.reset();
    linkQueue_.clear();
    if (media_) media_->cancel();
    media_.reset();
}

// MARK: pictures

void MediaSender::send(const EncodedFrame& frame) {
    if (!media_) return;
    const auto frameID = nextFrameID_++;
    if (frame.ltrToken) {
        ltrTokens_[frameID] = *frame.ltrToken;
        if (ltrTokens_.size() > mostLtrTokens)
            std::erase_if(ltrTokens_, [frameID](const auto& entry) {
                return std::int32_t(frameID - (entry.first + 400u)) > 0;
            });
    }
    const auto t = now();
    MediaHeader header(setup_.token, MediaKind::video);
    header.flags = frame.flags;
    header.frameID = frameID;
    header.hostMicros = frame.captureMicros;
    header.hostProcessingMicros = std::uint32_t(
        std::min<std::uint64_t>(t > frame.captureMicros ? t - frame.captureMicros : 0, 0xFFFFFFFF));
    std::vector<Bytes> data;
    try {
        data = framedatagrams::fragments(frame.payload, header, datagramSeq_);
    } catch (const std::exception& e) {
        setup_.log(std::string("capture/encode: picture not sent: ") + e.what());
        return;
    }
    if (frame.flags.contains(VideoFlags::recoveryPoint)) {
        retained_ = Retained{frameID, header, frame.payload, int(data.size())};
        taken_ += outbox_.size();
        outbox_.clear();
        traced_.clear();
        outboxHoldsRecovery_ = true;
    } else if (!outbox_.empty()) {
        // An older picture still paced out must not hold up a newer one: what waits leaves now, so a
        // burst (a key frame, a sharpening picture, the first picture after a stall) delays the next
        // picture by one picture's time at most, and no backlog can build up behind the pacing.
        second_.hurried += int(outbox_.size());
        sendWaiting(outbox_.size(), t);
    }
    const int percent = parityOverride_.value_or(parityPercent_);
    std::vector<Bytes> parity;
    if (clientParity_ && percent >= 1) {
        const auto started = std::chrono::steady_clock::now();
        const int perBlock = FEC::parityPerBlock(int(data.size()), percent);
        parity = framedatagrams::parity(data, frame.payload, header, perBlock, datagramSeq_);
        second_.parityDatagrams += int(parity.size());
        second_.parityMicros += std::uint64_t(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
                .count());
    }
    if (picturetrace::on())
        traced_.push_back({frame.captureMicros, frameID, put_, put_ + data.size() + parity.size(), false});
    put_ += data.size() + parity.size();
    for (auto& d : data)
        outbox_.push_back(std::move(d));
    for (auto& d : parity)
        outbox_.push_back(std::move(d));
    second_.frames += 1;
    second_.frameBytes += std::int64_t(frame.payload.size());
    lastSentMicros_ = t;
    drainPerSecond_ = double(outbox_.size()) * 1e6 / double(drainMicros);
    pump();
}

void MediaSender::resend(std::uint32_t frameID, const std::vector<std::uint16_t>& missing) {
    if (!retained_ || retained_->frameID != frameID) return;
    // An index is resent once per report, only when the retained frame has it, and no more than the frame
    // holds: a report cannot make the host send more than the frame itself.
    std::set<std::uint16_t> seen;
    const auto count = std::size_t(retained_->fragments);
    for (const auto index : missing) {
        if (index >= count || !seen.insert(index).second) continue;
        if (seen.size() > std::min<std::size_t>(count, Nack::maxFragments)) break;
        outbox_.push_back(
            framedatagrams::fragment(retained_->payload, retained_->header, index, datagramSeq_++));
        ++put_;
        ++resent_;
    }
    pump();
}

void MediaSender::pump() {
    if (pumping_ || !media_) return;
    const auto t = now();
    const double paced = double(std::max<std::int64_t>(3 * pacingBitrate_, pacingFloor)) / 8 / 1200;
    const double perSecond = std::clamp(drainPerSecond_, paced, paced * mostHurry);
    // The bucket holds what two passes send at that rate, at least its usual size.
    const double bucket = std::max(bucketDatagrams, perSecond * 2 * double(pumpMicros) / 1e6);
    if (lastPumpMicros_ == 0)
        sendAllowance_ = bucket;
    else
        sendAllowance_ = std::min(sendAllowance_ + perSecond * double(t - lastPumpMicros_) / 1e6, bucket);
    lastPumpMicros_ = t;
    const auto n = std::min<std::size_t>(outbox_.size(), std::size_t(std::max(0.0, sendAllowance_)));
    if (n >= 1) {
        sendAllowance_ -= double(n);
        sendWaiting(n, t);
    }
    if (!outbox_.empty()) {
        pumping_ = true;
        std::weak_ptr<MediaSender> weak = weak_from_this();
        setup_.queue->asyncAfter(std::chrono::microseconds(pumpMicros), [weak] {
            if (auto self = weak.lock()) {
                self->pumping_ = false;
                self->pump();
            }
        });
    } else {
        outboxHoldsRecovery_ = false;
    }
}

// This pass's datagrams leave together: one system call.
void MediaSender::sendWaiting(std::size_t n, std::uint64_t t) {
    if (!sealer_) sealer_.emplace(setup_.keyToClient);
    std::vector<Bytes> batch;
    batch.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        Bytes datagram = std::move(outbox_.front());
        outbox_.pop_front();
        if (loss_.shouldDrop()) continue;
        MediaHeader::restampFirstFragment(framedatagrams::plaintext(datagram), t);
        sealer_->sealInPlace(datagram);
        second_.sentBytes += std::int64_t(datagram.size()) + ipAndUdp;
        batch.push_back(std::move(datagram));
    }
    if (!batch.empty()) transmit(std::move(batch));
    taken_ += n;
    noteSent(t);
}

// The moments a traced picture's first and last datagrams left.
void MediaSender::noteSent(std::uint64_t t) {
    while (!traced_.empty()) {
        auto& f = traced_.front();
        if (!f.firstNoted && taken_ > f.first) {
            picturetrace::note("sent-first", f.captureMicros, t, f.frameID);
            f.firstNoted = true;
        }
        if (taken_ < f.end) return;
        picturetrace::note("sent-last", f.captureMicros, t, f.frameID);
        traced_.pop_front();
    }
}

void MediaSender::transmit(std::vector<Bytes> sealed) {
    if (!link_) return media_->sendBatch(std::move(sealed));
    const auto t = now();
    for (auto& datagram : sealed) {
        const auto due = link_->departure(datagram.size() + LinkSimulator::headerBytes, t);
        if (!due) {
            ++linkDropped_;
            continue;
        }
        linkQueue_.emplace_back(*due, std::move(datagram));
    }
    drainLink();
}

// What the simulated link lets through by now leaves in one batch; the rest waits for a re-check.
void MediaSender::drainLink() {
    if (linkDraining_ || !media_) return;
    const auto t = now();
    std::vector<Bytes> batch;
    while (!linkQueue_.empty() && linkQueue_.front().first <= t) {
        batch.push_back(std::move(linkQueue_.front().second));
        linkQueue_.pop_front();
    }
    if (batch.size() == 1)
        media_->send(std::move(batch.front()));
    else if (!batch.empty())
        media_->sendBatch(std::move(batch));
    if (linkQueue_.empty()) return;
    linkDraining_ = true;
    std::weak_ptr<MediaSender> weak = weak_from_this();
    setup_.queue->asyncAfter(std::chrono::microseconds(pumpMicros), [weak] {
        if (auto self = weak.lock()) {
            self->linkDraining_ = false;
            self->drainLink();
        }
    });
}

// MARK: single datagrams

void MediaSender::sendOne(Bytes datagram) {
    second_.sentBytes += std::int64_t(datagram.size()) + ipAndUdp;
    if (!link_) return media_->send(std::move(datagram));
    std::vector<Bytes> one;
    one.push_back(std::move(datagram));
    transmit(std::move(one));
}

void MediaSender::keepAlive() {
    if (!media_ || nextFrameID_ == 0 || now() - lastSentMicros_ <= keepAliveMicros) return;
    const auto seq = datagramSeq_++;
    if (loss_.shouldDrop()) return;
    MediaHeader header(setup_.token, MediaKind::idle);
    header.datagramSeq = seq;
    header.frameID = nextFrameID_ - 1;
    header.hostMicros = now();
    if (!sealer_) sealer_.emplace(setup_.keyToClient);
    sendOne(sealer_->seal(header.datagram({})));
}

void MediaSender::sendUnpaced(MediaHeader header, ByteView payload) {
    if (!sealing()) return;
    header.datagramSeq = datagramSeq_++;
    if (loss_.shouldDrop()) return;
    sendOne(sealer_->seal(header.datagram(payload)));
}

// MARK: rate and counts

void MediaSender::setPacing(std::int64_t bitrate, int parityPercent) {
    pacingBitrate_ = bitrate;
    parityPercent_ = parityPercent;
}

void MediaSender::overrideParity(std::optional<int> percent) {
    parityOverride_ = percent;
    if (percent) clientParity_ = true;
}

std::optional<std::int64_t> MediaSender::tokenOf(std::uint32_t frameID) const {
    const auto it = ltrTokens_.find(frameID);
    if (it == ltrTokens_.end()) return std::nullopt;
    return it->second;
}

MediaSender::Second MediaSender::takeSecond() {
    return std::exchange(second_, Second{});
}

} // namespace quorvane::host
