/*
 * Tests the pairing exchange without a network. A hello leads to an offer, a nonce, a reveal and a
 * finish, after which both sides hold the same short number. The offer ends with a commitment to
 * the host's random value, which the reveal must match. The tests alter bytes, cut long names, and
 * feed malformed or out-of-turn messages; host and client each keep track of their turn, so the
 * order of calls matters.
 */
#include "QuorvaneKit/Pairing/NearbyPairing.hpp"

#include "QuorvaneKit/Crypto/Noise.hpp"

#include <gtest/gtest.h>

using namespace quorvane;

namespace {

// The two keys have different fillings, so a mix-up between them would show in the comparisons.
const Bytes hostKey(32, 0xA1), clientKey(32, 0xC2);

NearbyHost makeHost(std::vector<std::string> addresses = {"192.168.1.20", "studio.local"},
                    std::string name = "Studio", std::uint16_t port = 47800) {
    return NearbyHost(hostKey, name, port, addresses);
}

std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const SecureError& e) {
        return e.what();
    } catch (const WireError& e) {
        return e.what();
    }
    // An empty string means that nothing was thrown. Exceptions of other kinds pass through and
    // fail the test.
    return "";
}

} // namespace

TEST(NearbyPairing, BothSidesAgreeOnTheNumberAndTheHost) {
    auto host = makeHost();
    NearbyClient client(clientKey, "Laptop");
    const auto offer = host.offer(client.hello());
    EXPECT_EQ(host.clientKey(), clientKey);
    EXPECT_EQ(host.clientName(), "Laptop");
    const auto nonce = client.nonce(offer);
    const auto reveal = host.reveal(nonce);
    const auto finished = client.finish(reveal.body);
    EXPECT_EQ(finished.number, reveal.number);
    // Three digits, a space and three digits.
    ASSERT_EQ(finished.number.size(), 7u);
    EXPECT_EQ(finished.number[3], ' ');
    EXPECT_EQ(finished.host.hostKey, hostKey);
    EXPECT_EQ(finished.host.hostName, "Studio");
    EXPECT_EQ(finished.host.port, 47800);
    EXPECT_EQ(finished.host.addresses, (std::vector<std::string>{"192.168.1.20", "studio.local"}));
    EXPECT_EQ(finished.host.secret, Bytes(16, 0));
}

TEST(NearbyPairing, CommitmentBindsTheHostNonceBeforeTheDeviceNonceIsKnown) {
    auto host = makeHost();
    NearbyClient client(clientKey, "Laptop");
    const auto offer = host.offer(client.hello());
    // The commitment sent with the offer fixes the host's value, before the device's value exists.
    const Bytes committed(offer.end() - 32, offer.end());
    // The returned nonce is not needed, but the call moves the client on so that it will accept a
    // reveal.
    client.nonce(offer);
    const auto reveal = host.reveal(Bytes(16, 0));
    // The commitment can be recomputed from the hello, the offer without its last 32 bytes, and
    // the revealed value. The device's nonce is no part of it.
    EXPECT_EQ(NearbyPairing::commitment(client.hello(), host.offerHead(), reveal.body), committed);
    // A host that picks its value after seeing the device's cannot make it match.
    Bytes other = reveal.body;
    other[15] ^= 0x01;
    EXPECT_EQ(errorOf([&] { client.finish(other); }),
              "the host's random value is not the one it committed to");
    // A failed check uses up the attempt: even the correct reveal is refused afterwards, so a host
    // gets one try.
    EXPECT_EQ(errorOf([&] { client.finish(reveal.body); }), "reveal out of turn or the wrong size");
}

TEST(NearbyPairing, AChangedByteInAnyMessageMakesThemDisagreeOrFail) {
    enum Where { hello, offerHead, commitment, nonce, reveal };
    for (Where where : {hello, offerHead, commitment, nonce, reveal}) {
        // All three positions fall within the leading 32-byte key of a hello or an offer. Those
        // messages therefore still parse, and the change has to be caught by the exchange itself.
        for (std::size_t at : {0u, 5u, 31u}) {
            auto host = makeHost();
            NearbyClient client(clientKey, "Laptop");
            Bytes h = client.hello();
            if (where == hello) h[at] ^= 0x40;
            Bytes offer = host.offer(h);
            if (where == offerHead) offer[at] ^= 0x40;
            // The commitment is the last 32 bytes, so its first byte sits at size - 32.
            if (where == commitment) offer[offer.size() - 32 + at] ^= 0x40;
            Bytes n = client.nonce(offer);
            // A nonce has 16 bytes, so position 31 wraps to 15, the last one.
            if (where == nonce) n[at % 16] ^= 0x40;
            auto r = host.reveal(n);
            Bytes body = r.body;
            if (where == reveal) body[at % 16] ^= 0x40;
            bool failed = false;
            std::string number;
            try {
                number = client.finish(body).number;
            } catch (const SecureError&) {
                failed = true;
            }
            // Either outcome will do because a changed nonce is outside the commitment: finish
            // succeeds there, and the differing number is the sign the users would see.
            EXPECT_TRUE(failed || number != r.number) << where << " byte " << at;
        }
    }
}

TEST(NearbyPairing, NumberKeepsLeadingZeros) {
    // Search a few nonces for small remainders rather than hard-coding hash outputs.
    const Bytes hello(40, 1), head(40, 2), clientNonce(16, 3);
    bool sawLeadingZero = false;
    for (int i = 0; i < 4000 && !sawLeadingZero; ++i) {
        Bytes hostNonce(16, 0);
        // The counter is spread over two bytes, so the tries differ beyond 255: 256 becomes 0 and
        // 1.
        hostNonce[0] = static_cast<std::uint8_t>(i);
        hostNonce[1] = static_cast<std::uint8_t>(i >> 8);
        const auto n = NearbyPairing::number(hello, head, clientNonce, hostNonce);
        ASSERT_EQ(n.size(), 7u);
        // Checked on each try, so a number padded with anything but zeros fails at once.
        ASSERT_EQ(n.find_first_not_of("0123456789 "), std::string::npos);
        sawLeadingZero = n[0] == '0';
    }
    EXPECT_TRUE(sawLeadingZero);
}

TEST(NearbyPairing, NamesAndAddressesAreCut) {
    std::vector<std::string> addresses;
    for (int i = 0; i < 8; ++i)
        addresses.push_back("10.0.0." + std::to_string(i));
    // This address is 10 bytes over the limit, and the list is two entries too long.
    addresses[0] = std::string(130, 'a');
    std::string longName;
    for (int i = 0; i < 70; ++i)
        longName += "\U0001F600"; // 60 of them are 240 bytes
    std::string wideName;
    for (int i = 0; i < 70; ++i)
        wideName += "e\u0301\u0301"; // 5 bytes per character
    auto host = makeHost(addresses, wideName);
    NearbyClient client(clientKey, longName);
    const auto offer = host.offer(client.hello());
    // The device's name is cut by characters: 60 of 4 bytes each.
    EXPECT_EQ(host.clientName().size(), 240u);
    const auto finished = client.finish(host.reveal(client.nonce(offer)).body);
    // Here the byte limit bites first. 60 characters would take 300 bytes, more than a one-byte
    // length can state, and 255 / 5 leaves 51 without splitting one.
    EXPECT_EQ(finished.host.hostName.size(), 255u); // 51 whole characters
    ASSERT_EQ(finished.host.addresses.size(), 6u);
    EXPECT_EQ(finished.host.addresses[0], std::string(120, 'a'));
    // The first six addresses are kept in their order.
    EXPECT_EQ(finished.host.addresses[5], "10.0.0.5");
}

namespace {

// A device's view of a hand-made offer head, with a valid commitment, so only the head's parsing is tested.
std::string finishWithHead(const Bytes& head) {
    NearbyClient client(clientKey, "Laptop");
    const Bytes hostNonce(16, 9);
    Bytes offer = head;
    // The commitment covers the given head, malformed or not, so a failure comes from reading the
    // head and not from a mismatch.
    const auto c = NearbyPairing::commitment(client.hello(), head, hostNonce);
    offer.insert(offer.end(), c.begin(), c.end());
    return errorOf([&] {
        client.nonce(offer);
        client.finish(hostNonce);
    });
}

Bytes head(std::uint16_t port, std::uint8_t count, std::vector<std::string> texts, Bytes extra = {}) {
    ByteWriter w;
    w.bytes(hostKey);
    w.u16(port);
    NearbyPairing::text("Studio", w);
    // The count is written separately from the list, so that a case can make the two disagree.
    w.u8(count);
    for (const auto& t : texts)
        NearbyPairing::text(t, w);
    w.bytes(extra);
    return w.take();
}

} // namespace

TEST(NearbyPairing, DeviceRefusesMalformedOffers) {
    EXPECT_EQ(finishWithHead(head(47800, 0, {})), "");
    EXPECT_EQ(finishWithHead(head(47800, 7, {"a", "b", "c", "d", "e", "f", "g"})), "too many addresses");
    EXPECT_EQ(finishWithHead(head(0, 0, {})), "offer is malformed");
    EXPECT_EQ(finishWithHead(head(47800, 0, {}, Bytes{1})), "offer is malformed");
    // The second address lacks even its length byte. The count of 0 left shows that the commitment
    // is split off first and never read as address data.
    EXPECT_EQ(finishWithHead(head(47800, 2, {"a"})), "truncated: wanted 1 bytes, have 0");
    Bytes badText = head(47800, 1, {"ab"});
    // 0xFF cannot occur in UTF-8, and the length stays right, so the text check is what fails.
    badText.back() = 0xFF;
    EXPECT_EQ(finishWithHead(badText), "not text");

    NearbyClient client(clientKey, "Laptop");
    // 64 bytes cannot hold the 32-byte commitment and the 36 bytes a head needs at least.
    EXPECT_EQ(errorOf([&] { client.nonce(Bytes(64, 1)); }), "offer out of turn or too short");
    EXPECT_EQ(errorOf([&] { client.finish(Bytes(16, 1)); }), "reveal out of turn or the wrong size");
    // An empty name and no addresses: 36 bytes of head and 32 of commitment are taken.
    NearbyHost bare(hostKey, "", 47800, {});
    const auto offer = bare.offer(client.hello());
    // 32 for the key, 2 for the port, 1 for the empty name's length and 1 for the count, then the
    // commitment.
    EXPECT_EQ(offer.size(), 68u);
    client.nonce(offer);
    EXPECT_EQ(errorOf([&] { client.nonce(offer); }), "offer out of turn or too short");
    EXPECT_EQ(errorOf([&] { client.finish(Bytes(15, 1)); }), "reveal out of turn or the wrong size");
    // The refusals above did not use up the client, so the proper reveal still works. The host was
    // given a nonce of its own here, which finish cannot notice and which would show in the
    // number.
    EXPECT_TRUE(client.finish(bare.reveal(Bytes(16, 2)).body).host.addresses.empty());
}

TEST(NearbyPairing, HostRefusesMalformedHellosAndNonces) {
    NearbyClient client(clientKey, "Laptop");
    struct Case {
        Bytes hello;
        const char* error;
    };
    Bytes extra = client.hello();
    extra.push_back(0);
    Bytes notText = client.hello();
    // 0xC3 opens a two-byte UTF-8 sequence, and nothing follows it.
    notText.back() = 0xC3;
    // The last row has a full key and then a length byte of 5 with no name behind it.
    const Case cases[] = {
        {extra, "hello has extra bytes"},
        {notText, "not text"},
        {Bytes(31, 0), "truncated: wanted 32 bytes, have 31"},
        {Bytes(33, 5), "truncated: wanted 5 bytes, have 0"},
    };
    for (const auto& c : cases) {
        // A host takes one hello, so each case needs a new one.
        auto host = makeHost();
        EXPECT_EQ(errorOf([&] { host.offer(c.hello); }), c.error);
    }
    auto host = makeHost();
    EXPECT_EQ(errorOf([&] { host.reveal(Bytes(16, 0)); }), "nonce out of turn or the wrong size");
    host.offer(client.hello());
    EXPECT_EQ(errorOf([&] { host.offer(client.hello()); }), "a second hello");
    EXPECT_EQ(errorOf([&] { host.reveal(Bytes(17, 0)); }), "nonce out of turn or the wrong size");
    // The 17-byte nonce was refused without ending the turn, so this one is accepted; the repeat
    // after it is not.
    host.reveal(Bytes(16, 0));
    EXPECT_EQ(errorOf([&] { host.reveal(Bytes(16, 0)); }), "nonce out of turn or the wrong size");
}
