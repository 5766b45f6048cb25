// The terminal's messages and its flow control, each side fed what a hostile other side may send: the host's
// count of unacknowledged output and its ring of output replayed on resume, against any acknowledgement and
// any resume offset a device sends; the viewer's record of its kept shell and its acknowledgements, against
// any output, keep notice and ending a host sends. Then an honest exchange of the same output, which must
// never stall.
//
// Input: records (FuzzSupport.hpp). A record's first byte picks a terminal message code and who sends it, the
// rest is its payload; a decoded message goes to the side it is meant for.

#include "FuzzSupport.hpp"
#include "QuorvaneKit/Protocol/ControlMessage.hpp"
#include "QuorvaneKit/Terminal/KeptShell.hpp"
#include "QuorvaneKit/Terminal/TermClientTrack.hpp"
#include "QuorvaneKit/Terminal/TermFlow.hpp"
#include "QuorvaneKit/Terminal/TermRing.hpp"

#include <array>

using namespace quorvane;

namespace {

constexpr std::array<std::uint16_t, 8> codes = {40, 41, 42, 43, 44, 45, 61, 62};

void checkFlow(const TermFlow& flow) {
    FUZZ_CHECK(flow.taken <= flow.sent);
    FUZZ_CHECK(flow.outstanding() == flow.sent - flow.taken);
    // Paused only with more than the low mark out; running only with no more than the high mark.
    FUZZ_CHECK(!flow.paused || flow.outstanding() > TermFlow::low);
    FUZZ_CHECK(flow.paused || flow.outstanding() <= TermFlow::high);
}

// The host's ring against a copy of everything the shell wrote.
void checkReplay(const TermRing& ring, const Bytes& all, std::uint64_t asked) {
    const auto replay = ring.since(asked);
    FUZZ_CHECK(ring.total() == all.size());
    FUZZ_CHECK(replay.from <= ring.total() && replay.from >= ring.oldest());
    FUZZ_CHECK(replay.from >= std::min<std::uint64_t>(asked, ring.total()));
    FUZZ_CHECK(replay.bytes.size() == ring.total() - replay.from);
    FUZZ_CHECK(
        std::equal(replay.bytes.begin(), replay.bytes.end(), all.begin() + std::ptrdiff_t(replay.from)));
}

// Output delivered in pieces of the given sizes, the viewer acknowledging as its record says and the host
// reading the shell only while it is not paused: everything arrives, and the host ends unpaused.
void honestExchange(std::uint64_t total, ByteView pieces) {
    TermFlow flow;
    TermClientTrack track;
    track.kept(TermKept{"fuzz", 60, 0});
    std::uint64_t written = 0;
    std::size_t next = 0;
    while (written < total) {
        FUZZ_CHECK(!flow.paused);
        const std::uint64_t piece = std::min<std::uint64_t>(
            total - written, pieces.empty() ? TermFlow::piece : 1 + pieces[next++ % pieces.size()] * 64);
        written += piece;
        flow.sentBytes(piece);
        if (const auto ack = track.received(piece)) flow.acknowledged(ack->taken);
        checkFlow(flow);
    }
    FUZZ_CHECK(track.taken == total);
    FUZZ_CHECK(!flow.paused);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TermFlow flow;
    TermRing ring(1 + (size > 0 ? data[0] % 64 : 0) * 16);
    Bytes written;
    TermClientTrack track;
    std::uint64_t bytesToViewer = 0;
    const auto now = KeptShell::Time(std::chrono::seconds(1'700'000'000));
    std::optional<KeptShell> kept = KeptShell{"KEPT", "device", std::nullopt, 0};
    kept->detach(now, 3600);

    for (const ByteView record : fuzz::records(ByteView(data, size))) {
        if (record.empty()) continue;
        const std::uint16_t code = codes[record[0] % codes.size()];
        const bool fromHost = record[0] & 0x80;
        ControlMessage message(TermClose{});
        if (!fuzz::refusesCleanly([&] { message = ControlMessage::decode(code, record.subspan(1)); }))
            continue;
        Bytes payload;
        if (fuzz::refusesCleanly([&] { payload = message.encodedPayload(); }))
            FUZZ_CHECK(ControlMessage::decode(code, payload).encodedPayload() == payload);

        if (fromHost) {
            // The viewer's side.
            if (const auto* m = message.as<TermKept>()) {
                track.kept(*m);
                FUZZ_CHECK(track.offset == m->from && track.keptHere && track.taken == 0);
            } else if (const auto* m = message.as<TermOutput>()) {
                const std::uint64_t before = track.taken;
                const auto ack = track.received(m->bytes.bytes.size());
                FUZZ_CHECK(track.taken == before + m->bytes.bytes.size());
                if (ack) FUZZ_CHECK(ack->taken == track.taken);
                FUZZ_CHECK(track.taken - track.reported < TermFlow::ackEvery);
            } else if (const auto* m = message.as<TermEnd>()) {
                const auto ending = track.ended(*m);
                if (!std::holds_alternative<TermClientTrack::KeptOn>(ending)) FUZZ_CHECK(!track.resumable());
            }
            const auto open = track.opening(80, 24);
            FUZZ_CHECK(open.resume == track.id);
            if (track.id) FUZZ_CHECK(open.from == track.offset);
            continue;
        }
        // The host's side: the shell's output goes out through the flow and into the ring; the device's
        // acknowledgements and resume offsets are whatever it says.
        if (const auto* m = message.as<TermInput>()) {
            const auto& bytes = m->bytes.bytes;
            ring.append(bytes);
            written.insert(written.end(), bytes.begin(), bytes.end());
            flow.sentBytes(bytes.size());
            bytesToViewer += bytes.size();
        } else if (const auto* m = message.as<TermAck>()) {
            const TermFlow before = flow;
            flow.acknowledged(m->taken);
            if (m->taken > before.sent || m->taken < before.taken) FUZZ_CHECK(flow == before);
        } else if (const auto* m = message.as<TermOpen>()) {
            if (m->from) checkReplay(ring, written, *m->from);
            if (m->resume)
                (void)TermKeeping::resume(kept->id == *m->resume ? kept : std::nullopt, "device",
                                          DeviceVerdict(record.size() % 4), 3600, now);
        }
        checkFlow(flow);
    }
    checkReplay(ring, written, 0);
    honestExchange(bytesToViewer * 97, ByteView(data, std::min<std::size_t>(size, 64)));
    return 0;
}
