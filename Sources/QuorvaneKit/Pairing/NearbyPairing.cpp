/*
 * Builds and checks the payloads of a commit-and-reveal exchange. The client's hello is answered
 * by an offer, which is the host's details followed by a commitment to its nonce; the client then
 * sends its own nonce, and only after that does the host reveal the committed one. Both sides hash
 * the same bytes into the same six digits. Each object serves a single exchange and throws when a
 * step comes out of order.
 */
#include "QuorvaneKit/Pairing/NearbyPairing.hpp"

#include "Platform/Crypto.hpp"
#include "Platform/Text.hpp"
#include "QuorvaneKit/Crypto/Noise.hpp"

#include <fmt/format.h>

namespace quorvane {

namespace NearbyPairing {

namespace {

// The length makes the boundary between fields part of the hash, so "ab" with "c" and "a" with
// "bc" give different input.
Bytes lengthPrefixed(ByteView bytes) {
    ByteWriter w(4 + bytes.size());
    w.u32(static_cast<std::uint32_t>(bytes.size()));
    w.bytes(bytes);
    return w.take();
}

ByteView ascii(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

bool isMessage(std::uint8_t type) {
    return type >= 1 && type <= 5;
}

// Ties the host's nonce to this hello and this offer head; a change to any of them changes the
// hash.
Bytes commitment(ByteView hello, ByteView offerHead, ByteView hostNonce) {
    const auto h = lengthPrefixed(hello), o = lengthPrefixed(offerHead);
    const auto d = platform::Crypto::sha256({ascii(commitmentText), h, o, hostNonce});
    return Bytes(d.begin(), d.end());
}

std::string number(ByteView hello, ByteView offerHead, ByteView clientNonce, ByteView hostNonce) {
    const auto h = lengthPrefixed(hello), o = lengthPrefixed(offerHead);
    const auto d = platform::Crypto::sha256({ascii(numberText), h, o, clientNonce, hostNonce});
    // Reads the first eight digest bytes as one number, high byte first, and keeps the last six
    // decimal digits: a remainder of 4217 becomes "004 217".
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | d[static_cast<std::size_t>(i)];
    const auto s = fmt::format("{:06d}", v % 1'000'000);
    return s.substr(0, 3) + " " + s.substr(3);
}

void text(std::string_view value, ByteWriter& into) {
    const std::string fitted = PairingCode::fitted(value);
    // The length has to fit in one byte, which relies on fitted() shortening the text.
    into.u8(static_cast<std::uint8_t>(fitted.size()));
    into.bytes(ascii(fitted));
}

} // namespace NearbyPairing

namespace {

std::string readText(ByteReader& r) {
    const auto n = r.u8();
    auto bytes = r.view(n);
    std::string out(bytes.begin(), bytes.end());
    // The bytes come from the other side, so they are checked before being used as text.
    if (!platform::Text::isValidUtf8(out)) throw SecureError("not text");
    return out;
}

Bytes fresh() {
    return platform::Crypto::randomBytes(NearbyPairing::nonceSize);
}

} // namespace

NearbyHost::NearbyHost(ByteView hostKey, std::string_view hostName, std::uint16_t port,
                       const std::vector<std::string>& addresses)
    : nonce_(fresh()) {
    // finish() reads these fields in the same order. The head is built once because the commitment
    // and the number must both cover identical bytes.
    ByteWriter w(160);
    w.bytes(hostKey);
    w.u16(port);
    NearbyPairing::text(platform::Text::prefixCharacters(hostName, NearbyPairing::longestName), w);
    // Addresses past the sixth are left out; finish() refuses an offer that lists more.
    const auto count = std::min(addresses.size(), NearbyPairing::mostAddresses);
    w.u8(static_cast<std::uint8_t>(count));
    for (std::size_t i = 0; i < count; ++i)
        NearbyPairing::text(platform::Text::prefixCharacters(addresses[i], NearbyPairing::longestAddress), w);
    offerHead_ = w.take();
}

Bytes NearbyHost::offer(ByteView hello) {
    // A nonce is committed to for one hello only, so another exchange needs a new object.
    if (hello_) throw SecureError("a second hello");
    ByteReader r(hello);
    clientKey_ = r.bytes(NearbyPairing::keySize);
    clientName_ = readText(r);
    if (r.remaining() != 0) throw SecureError("hello has extra bytes");
    // Stored only after the whole hello has parsed, and as received, since the hashes cover the
    // exact bytes.
    hello_ = Bytes(hello.begin(), hello.end());
    Bytes out = offerHead_;
    const auto c = NearbyPairing::commitment(*hello_, offerHead_, nonce_);
    out.insert(out.end(), c.begin(), c.end());
    return out;
}

NearbyHost::Reveal NearbyHost::reveal(ByteView clientNonce) {
    // The nonce is given out once, and only in return for the client's. Revealing it earlier would
    // let the client choose its own nonce knowing the resulting number.
    if (!hello_ || revealed_ || clientNonce.size() != NearbyPairing::nonceSize)
        throw SecureError("nonce out of turn or the wrong size");
    revealed_ = true;
    return {nonce_, NearbyPairing::number(*hello_, offerHead_, clientNonce, nonce_)};
}

NearbyClient::NearbyClient(ByteView clientKey, std::string_view name) : nonce_(fresh()) {
    ByteWriter w(100);
    w.bytes(clientKey);
    NearbyPairing::text(platform::Text::prefixCharacters(name, NearbyPairing::longestName), w);
    hello_ = w.take();
}

Bytes NearbyClient::nonce(ByteView offer) {
    // The offer must exceed 64 bytes: 65 leaves a 33-byte head before the 32-byte commitment.
    if (offerHead_ || offer.size() <= 2 * NearbyPairing::commitmentSize)
        throw SecureError("offer out of turn or too short");
    const auto split = offer.size() - NearbyPairing::commitmentSize;
    offerHead_ = Bytes(offer.begin(), offer.begin() + static_cast<std::ptrdiff_t>(split));
    commitment_ = Bytes(offer.begin() + static_cast<std::ptrdiff_t>(split), offer.end());
    // The client's nonce leaves only once the commitment is stored, so the host cannot choose its
    // own to suit it.
    return nonce_;
}

NearbyClient::Finished NearbyClient::finish(ByteView reveal) {
    if (!offerHead_ || done_ || reveal.size() != NearbyPairing::nonceSize)
        throw SecureError("reveal out of turn or the wrong size");
    // Set before the check, so a failed reveal cannot be tried again on this object.
    done_ = true;
    // The head is parsed only after the revealed nonce has been shown to match the commitment.
    if (!platform::Crypto::constantTimeEqual(NearbyPairing::commitment(hello_, *offerHead_, reveal),
                                             commitment_))
        throw SecureError("the host's random value is not the one it committed to");
    ByteReader r(*offerHead_);
    Bytes hostKey = r.bytes(NearbyPairing::keySize);
    const auto port = r.u16();
    const std::string hostName = readText(r);
    const auto count = r.u8();
    if (count > NearbyPairing::mostAddresses) throw SecureError("too many addresses");
    std::vector<std::string> addresses;
    for (int i = 0; i < count; ++i)
        addresses.push_back(readText(r));
    // Leftover bytes and port zero are both refused.
    if (r.remaining() != 0 || port == 0) throw SecureError("offer is malformed");

    // The code fits the name to 60 characters and each address to 120, each under 256 bytes.
    PairingCode code(std::move(hostKey), Bytes(16, 0), port, hostName, addresses);
    // The arguments stand in the same order as in the host's reveal(), which is what makes the two
    // numbers equal.
    return {NearbyPairing::number(hello_, *offerHead_, nonce_, reveal), std::move(code)};
}

} // namespace quorvane
