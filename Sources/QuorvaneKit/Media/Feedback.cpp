/*
 * Packs and unpacks a client's repair requests and reception reports, and computes the numbers
 * around them: datagram counts, clock offset and simulated loss. Each encoder writes its fields in
 * the order its decoder reads them, so the pair must change together; datagram() then puts a media
 * header of the matching kind in front. Sequence counters are compared in serial order, since they
 * wrap at 2^32.
 */
#include "QuorvaneKit/Media/Feedback.hpp"

#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Media/MediaHeader.hpp"

#include <algorithm>

namespace quorvane {

Nack::Nack(std::uint32_t frameID, std::vector<std::uint16_t> missing)
    : frameID(frameID), missing(std::move(missing)) {
    if (this->missing.size() > maxFragments) this->missing.resize(maxFragments);
}

Bytes Nack::encoded() const {
    ByteWriter w(6 + 2 * missing.size());
    w.u32(frameID);
    w.u16(static_cast<std::uint16_t>(missing.size()));
    for (auto index : missing)
        w.u16(index);
    return w.take();
}

Nack Nack::decode(ByteView bytes) {
    ByteReader r(bytes);
    Nack nack;
    nack.frameID = r.u32();
    const auto count = r.u16();
    if (count > maxFragments) throw WireError("nack too long");
    // Reserves no more than the remaining bytes can hold, whatever count was claimed; a short body
    // then fails in the reader.
    nack.missing.reserve(std::min<std::size_t>(count, r.remaining() / 2));
    for (std::uint16_t i = 0; i < count; ++i)
        nack.missing.push_back(r.u16());
    return nack;
}

Bytes Nack::datagram(std::uint64_t token) const {
    return MediaHeader(token, MediaKind::nack).datagram(encoded());
}

Bytes Feedback::encoded() const {
    ByteWriter w(size);
    w.u32(lastDecodedFrame);
    w.u8(static_cast<std::uint8_t>((needsRecovery ? 1 : 0) | (needsKeyframe ? 2 : 0)));
    w.u32(recoverySeq);
    w.u32(datagramsReceived);
    w.u32(highestDatagramSeq);
    // Presence has its own byte because a delay of 0 is a real value; the delay field is written
    // either way, keeping the length at 26.
    w.u8(delayMicros ? 1 : 0);
    w.u32(static_cast<std::uint32_t>(delayMicros.value_or(0)));
    w.u32(repairedFragments);
    return w.take();
}

Feedback Feedback::decode(ByteView bytes) {
    ByteReader r(bytes);
    Feedback f;
    f.lastDecodedFrame = r.u32();
    const auto flags = r.u8();
    f.needsRecovery = flags & 1;
    f.needsKeyframe = flags & 2;
    f.recoverySeq = r.u32();
    f.datagramsReceived = r.u32();
    f.highestDatagramSeq = r.u32();
    // The 9 newer bytes are read whole or not at all, so a report of 17 to 25 bytes keeps the
    // defaults for them.
    if (r.remaining() < size - oldSize) return f;
    const bool hasDelay = r.u8() != 0;
    const auto delay = static_cast<std::int32_t>(r.u32());
    if (hasDelay) f.delayMicros = delay;
    f.repairedFragments = r.u32();
    return f;
}

Bytes Feedback::datagram(std::uint64_t token) const {
    return MediaHeader(token, MediaKind::feedback).datagram(encoded());
}

Feedback::Counts Feedback::countsSince(const Feedback& earlier) const {
    // The constant part of highest - received cancels between reports: 9 highest with 8 received,
    // then 19 with 17, gives 2 and 3 missing, so 10 expected and 1 lost.
    const auto missingNow = static_cast<std::uint32_t>(highestDatagramSeq - datagramsReceived + 1);
    const auto missingThen =
        static_cast<std::uint32_t>(earlier.highestDatagramSeq - earlier.datagramsReceived + 1);
    return {std::max<std::int64_t>(0, serialDistance(earlier.highestDatagramSeq, highestDatagramSeq)),
            serialDistance(missingThen, missingNow)};
}

void DatagramTally::count(std::uint32_t seq) {
    ++received_;
    highest_ = highest_ ? serialMax(*highest_, seq) : seq;
}

void ClockOffsetEstimator::add(std::uint64_t t1, std::uint64_t hostMicros, std::uint64_t t3) {
    if (t3 < t1 || hostMicros >= (std::uint64_t{1} << 62)) return;
    const std::uint64_t rtt = t3 - t1;
    const std::uint64_t midpoint = t1 + rtt / 2;
    // Assumes the host answered midway: t1 1000, t3 1400 and host 5200 give midpoint 1200 and
    // offset 4000. A host clock that is behind wraps the unsigned difference, and the cast turns
    // it negative.
    samples_.push_back({static_cast<std::int64_t>(rtt), static_cast<std::int64_t>(hostMicros - midpoint)});
    while (samples_.size() > window)
        samples_.pop_front();
}

std::optional<std::int64_t> ClockOffsetEstimator::offsetMicros() const {
    if (samples_.empty()) return std::nullopt;
    // min_element keeps the first of equal round trips.
    return std::min_element(samples_.begin(), samples_.end(),
                            [](const Sample& a, const Sample& b) { return a.rtt < b.rtt; })
        ->offset;
}

std::optional<std::int64_t> ClockOffsetEstimator::latestRTTMicros() const {
    if (samples_.empty()) return std::nullopt;
    return samples_.back().rtt;
}

std::optional<std::int64_t> ClockOffsetEstimator::bestRTTMicros() const {
    if (samples_.empty()) return std::nullopt;
    return std::min_element(samples_.begin(), samples_.end(),
                            [](const Sample& a, const Sample& b) { return a.rtt < b.rtt; })
        ->rtt;
}

bool LossSimulator::shouldDrop() {
    if (percent <= 0) return false;
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    // The remainder gives 0 to 99.9999 in steps of 0.0001, so 100 percent drops every datagram.
    return static_cast<double>(state_ % 1'000'000) / 10'000 < percent;
}

} // namespace quorvane
