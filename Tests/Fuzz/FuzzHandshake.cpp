// Both handshake readers: the responder reading message 1 and the initiator reading message 2, as raw bytes
// and as payloads sealed properly, so that the payload decoders behind the encryption are reached too.
// The first input byte picks the mode:
//   0  message 1 as received by the host
//   1  the payload of a well-sealed message 1 (a HandshakeRequest as JSON)
//   2  message 2 as received by the device after it sent a fixed message 1
//   3  the payload of a well-sealed message 2 (a HandshakeReply as JSON)

#include "FuzzSupport.hpp"
#include "QuorvaneKit/Crypto/KeyStore.hpp"
#include "QuorvaneKit/Crypto/Noise.hpp"
#include "QuorvaneKit/Protocol/Handshake.hpp"

using namespace quorvane;

namespace {

HandshakeInitiator initiator() {
    return HandshakeInitiator(DeviceKey(fuzz::clientStaticKey()),
                              DeviceKey(fuzz::hostStaticKey()).publicKeyBytes(), Secure::prologue(),
                              fuzz::clientEphemeralKey());
}
HandshakeResponder responder() {
    return HandshakeResponder(DeviceKey(fuzz::hostStaticKey()), Secure::prologue(), fuzz::hostEphemeralKey());
}

void readRequest(ByteView payload) {
    auto request = json::decodePayload<HandshakeRequest>(payload);
    auto back = json::decodePayload<HandshakeRequest>(json::encodePayload(request));
    FUZZ_CHECK(back == request);
}

void readReply(ByteView payload) {
    auto reply = json::decodePayload<HandshakeReply>(payload);
    auto back = json::decodePayload<HandshakeReply>(json::encodePayload(reply));
    FUZZ_CHECK(back == reply);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    ByteView input(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        fuzz::refusesCleanly([&] {
            auto host = responder();
            auto message = host.readMessage(input);
            FUZZ_CHECK(host.remoteEphemeral().has_value());
            readRequest(message.payload);
        });
        break;
    case 1: {
        auto device = initiator();
        auto host = responder();
        auto message = host.readMessage(device.writeMessage(input));
        FUZZ_CHECK(std::equal(message.payload.begin(), message.payload.end(), input.begin(), input.end()));
        fuzz::refusesCleanly([&] { readRequest(message.payload); });
        break;
    }
    case 2:
        fuzz::refusesCleanly([&] {
            auto device = initiator();
            device.writeMessage(asBytes(std::string_view("{}")));
            auto reply = device.readReply(input);
            readReply(reply.payload);
        });
        break;
    default: {
        auto device = initiator();
        auto host = responder();
        host.readMessage(device.writeMessage({}));
        auto sent = host.writeReply(input);
        auto got = device.readReply(sent.message);
        FUZZ_CHECK(std::equal(got.payload.begin(), got.payload.end(), input.begin(), input.end()));
        // Both sides end with matching keys.
        FUZZ_CHECK(got.keys.handshakeHash == sent.keys.handshakeHash);
        fuzz::refusesCleanly([&] { readReply(got.payload); });
        break;
    }
    }
    return 0;
}
