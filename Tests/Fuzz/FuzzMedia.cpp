// The media datagram path of a client: a run of datagrams through the opener, the header parser and the
// reassembler. The first input byte picks the mode: even feeds sealed datagrams (opened with a fixed key),
// odd feeds plaintext datagrams straight to the parser so that the reassembler is reached more often.

#include "FuzzSupport.hpp"
#include "QuorvaneKit/Crypto/Sealing.hpp"
#include "QuorvaneKit/Media/FEC.hpp"
#include "QuorvaneKit/Media/MediaHeader.hpp"
#include "QuorvaneKit/Media/Reassembler.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    bool sealed = data[0] % 2 == 0;
    PacketOpener opener(fuzz::recordKey());
    Reassembler reassembler;
    for (auto record : fuzz::records(ByteView(data + 1, size - 1))) {
        Bytes plaintext(record.begin(), record.end());
        if (sealed) {
            auto opened = opener.open(record);
            if (!opened) continue;
            plaintext = std::move(*opened);
        }
        MediaDatagram datagram;
        if (!fuzz::refusesCleanly([&] { datagram = MediaHeader::parse(plaintext); })) continue;
        // The parsed header written again gives the bytes it came from.
        Bytes again = datagram.header.datagram(datagram.payload);
        FUZZ_CHECK(again == plaintext);
        if (datagram.header.kind != MediaKind::video && datagram.header.kind != MediaKind::parity) continue;
        auto frame = reassembler.ingest(datagram.header, datagram.payload);
        if (frame) {
            FUZZ_CHECK(frame->fragmentCount >= 1);
            FUZZ_CHECK(frame->payload.size() <=
                       static_cast<std::size_t>(frame->fragmentCount) * MediaHeader::maxPayload);
            FUZZ_CHECK(reassembler.lastDelivered().has_value());
        }
        if (auto pending = reassembler.pendingRecoveryPoint()) {
            for (std::size_t i = 1; i < pending->missing.size(); ++i)
                FUZZ_CHECK(pending->missing[i - 1] < pending->missing[i]);
            if (record.size() % 7 == 0) reassembler.abandonRecoveryPoint(pending->frameID);
        }
    }
    return 0;
}
