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
    // The picture counts towards when the wire is clear from now on, not only once this queue takes it: the
    // encode stage, asking meanwhile, would otherwise encode an older capture behind it.
    const std::int64_t bytes = std::int64_t(frame.payload.size());
    onTheWay_.fetch_add(bytes, std::memory_order_relaxed);
    platform::asyncWeak(*setup_.queue, weak_from_this(), [frame = std::move(frame), bytes](MediaSender& self) {
        self.send(frame);
        self.onTheWay_.fetch_sub(bytes, std::memory_order_relaxed);
    });
}

std::uint64_t MediaSender::clearsAtMicros() const {
    const std::uint64_t clear = clearsAt_.load(std::memory_order_relaxed);
    const std::int64_t waiting = onTheWay_.load(std::memory_order_relaxed);
    if (waiting <= 0) return clear;
    // Its datagrams with their headers, at the pace's rate after what the outbox holds.
    const std::int64_t wire = waiting + (waiting / 1200 + 1) * ipAndUdp;
    const std::int64_t rate = std::max<std::int64_t>(paceBitrate_.load(std::memory_order_relaxed), 1);
    return std::max(clear, now()) + std::uint64_t(wire * 8 * 1'000'000 / rate);
}

void MediaSender::adopt(std::shared_ptr<DatagramTransport> connection) {
    if (media_) media_->cancel();
    media_ = std::move(connection);
}

void MediaSender::end() {
    outbox_.clear();
    outboxBytes_ = 0;
    clearsAt_ = 0;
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
    // Datagrams are numbered as they leave (sendWaiting): those a recovery point takes the place of never
    // leave, and the client must not count them as lost.
    std::uint32_t unnumbered = 0;
    std::vector<Bytes> data;
    try {
        data = framedatagrams::fragments(frame.payload, header, unnumbered);
    } catch (const std::exception& e) {
        setup_.log(std::string("capture/encode: picture not sent: ") + e.what());
        return;
    }
    if (frame.flags.contains(VideoFlags::recoveryPoint)) {
        const int count = int(data.size());
        retained_ = Retained{frameID,
                             header,
                             frame.payload,
                             count,
                             std::vector<bool>(std::size_t(count), false),
                             std::vector<std::uint64_t>(std::size_t(count), 0)};
        taken_ += outbox_.size();
        outbox_.clear();
        outboxBytes_ = 0;
        traced_.clear();
        outboxHoldsRecovery_ = true;
    }
    const int percent = parityOverride_.value_or(parityPercent_);
    std::vector<Bytes> parity;
    if (clientParity_ && percent >= 1) {
        const auto started = std::chrono::steady_clock::now();
        const int perBlock = FEC::parityPerBlock(int(data.size()), percent);
        parity = framedatagrams::parity(data, frame.payload, header, perBlock, unnumbered);
        second_.parityDatagrams += int(parity.size());
        second_.parityMicros += std::uint64_t(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
                .count());
    }
    if (picturetrace::on())
        traced_.push_back({frame.captureMicros, frameID, put_, put_ + data.size() + parity.size(), false});
    put_ += data.size() + parity.size();
    // The fragments of a recovery point are followed until they leave, so that a loss report does not ask
    // for one again while it still waits (the client reports what it misses of a picture still arriving).
    const bool retaining = frame.flags.contains(VideoFlags::recoveryPoint) && retained_;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (retaining) retained_->waiting[i] = true;
        queue(std::move(data[i]), retaining ? int(i) : -1);
    }
    for (auto& d : parity)
        queue(std::move(d));
    second_.frames += 1;
    second_.frameBytes += std::int64_t(frame.payload.size());
    lastSentMicros_ = t;
    pump();
}

void MediaSender::queue(Bytes datagram, int retainedIndex) {
    outboxBytes_ += std::int64_t(datagram.size()) + ipAndUdp;
    outbox_.push_back({std::move(datagram), retainedIndex});
}

void MediaSender::resend(std::uint32_t frameID, const std::vector<std::uint16_t>& missing) {
    if (!retained_ || retained_->frameID != frameID) return;
    // An index is resent only when the retained frame has it, once per report, and not while it still waits
    // (first sent or resent) or has just left: the client asks again every 30 ms while it misses a fragment,
    // also for one still on its way, and a report cannot make the host send more than the frame itself.
    const auto t = now();
    auto& r = *retained_;
    std::set<std::uint16_t> seen;
    const auto count = std::size_t(r.fragments);
    for (const auto index : missing) {
        if (index >= count || !seen.insert(index).second) continue;
        if (seen.size() > std::min<std::size_t>(count, Nack::maxFragments)) break;
        if (r.waiting[index] || (r.leftAt[index] != 0 && t - r.leftAt[index] < resendAgainMicros)) continue;
        r.waiting[index] = true;
        queue(framedatagrams::fragment(r.payload, r.header, index, 0), int(index));
        ++put_;
        ++resent_;
    }
    pump();
}

void MediaSender::pump() {
    if (!media_) return;
    // A pass is due: what was queued meanwhile counts towards when the wire is clear at once.
    if (pumping_) return tellWhenClear(now());
    const auto t = now();
    pacer_.refill(t);
    std::size_t n = 0;
    for (; n < outbox_.size() && pacer_.mayLeave(); ++n)
        pacer_.spend(std::int64_t(outbox_[n].datagram.size()) + ipAndUdp);
    if (n >= 1) sendWaiting(n, t);
    tellWhenClear(t);
    if (outbox_.empty()) {
        outboxHoldsRecovery_ = false;
        return;
    }
    // Again once the bucket holds enough for the next datagram.
    pumping_ = true;
    const auto wait = std::max(pacer_.refilledAt(t) - t, pumpMicros);
    std::weak_ptr<MediaSender> weak = weak_from_this();
    setup_.queue->asyncAfter(std::chrono::microseconds(wait), [weak] {
        if (auto self = weak.lock()) {
            self->pumping_ = false;
            self->pump();
        }
    });
}

void MediaSender::tellWhenClear(std::uint64_t t) {
    clearsAt_.store(outbox_.empty() ? 0 : pacer_.clearedAt(outboxBytes_, t), std::memory_order_relaxed);
}

// This pass's datagrams leave together: one system call.
void MediaSender::sendWaiting(std::size_t n, std::uint64_t t) {
    if (!sealer_) sealer_.emplace(setup_.keyToClient);
    std::vector<Bytes> batch;
    batch.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        Bytes datagram = std::move(outbox_.front().datagram);
        const int retainedIndex = outbox_.front().retainedIndex;
        outbox_.pop_front();
        outboxBytes_ -= std::int64_t(datagram.size()) + ipAndUdp;
        if (retainedIndex >= 0 && retained_ && std::size_t(retainedIndex) < retained_->waiting.size()) {
            retained_->waiting[std::size_t(retainedIndex)] = false;
            retained_->leftAt[std::size_t(retainedIndex)] = t;
        }
        MediaHeader::renumber(framedatagrams::plaintext(datagram), datagramSeq_++);
        if (loss_.shouldDrop()) continue;
        MediaHeader::restampFirstFragment(framedatagrams::plaintext(datagram), t);
        sealer_->sealInPlace(datagram);
        second_.sentBytes += std::int64_t(datagram.size()) + ipAndUdp;
        wireBytes_ += std::int64_t(datagram.size()) + ipAndUdp;
        ++wireDatagrams_;
        batch.push_back(std::move(datagram));
    }
    if (!batch.empty()) transmit(std::move(batch));
    lastLeftMicros_ = t;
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

// Unpaced, but from the same bucket: the pictures after it wait for what it took of the wire.
void MediaSender::sendOne(Bytes datagram) {
    pacer_.refill(now());
    pacer_.spend(std::int64_t(datagram.size()) + ipAndUdp);
    second_.sentBytes += std::int64_t(datagram.size()) + ipAndUdp;
    wireBytes_ += std::int64_t(datagram.size()) + ipAndUdp;
    ++wireDatagrams_;
    if (!link_) return media_->send(std::move(datagram));
    std::vector<Bytes> one;
    one.push_back(std::move(datagram));
    transmit(std::move(one));
}

// Not while a picture is still on its way: the idle datagram names the last picture, and a client that has
// not had all of it yet takes it as lost (and asks for a key frame).
void MediaSender::keepAlive() {
    if (!media_ || nextFrameID_ == 0 || !outbox_.empty()) return;
    if (now() - std::max(lastSentMicros_, lastLeftMicros_) <= keepAliveMicros) return;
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
    pacer_.setRate(bitrate);
    paceBitrate_.store(pacer_.bitrate(), std::memory_order_relaxed);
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
