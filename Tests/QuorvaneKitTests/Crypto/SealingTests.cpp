/*
 * Checks two ways of sealing with a 32-byte key, and the replay window. A StreamCipher record
 * carries no counter, so both ends count and records must be opened in the order they were sealed.
 * A PacketSealer writes its counter at the front of each datagram, so a PacketOpener can take them
 * out of order and uses the window to refuse repeats. The in-place calls must give the same bytes,
 * and move the same counter, as those that return new buffers.
 */
#include "QuorvaneKit/Crypto/Sealing.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

const Bytes mediaKey(32, 0x42);

// Reads the first 8 bytes as a big-endian number: six zeros, then 1 and 2, give 258. The datagram
// must hold at least 8 bytes.
std::uint64_t counterOf(const Bytes& datagram) {
    std::uint64_t c = 0;
    for (int i = 0; i < 8; ++i)
        c = (c << 8) | datagram[i];
    return c;
}

TEST(SealingTests, StreamCiphersOfOneKeyTalkInOrder) {
    StreamCipher sender(mediaKey), receiver(mediaKey);
    const Bytes a = sender.seal(toBytes("first")), b = sender.seal(toBytes("second"));
    EXPECT_EQ(a.size(), 5u + 16u);
    // The receiver is at counter 0 and b was sealed at 1, so the tag does not verify. The counter
    // must stay put, or a could no longer be opened below.
    EXPECT_THROW(receiver.open(b), platform::CryptoError) << "out of order";
    EXPECT_EQ(receiver.counter(), 0u);
    Bytes tampered = a;
    tampered.back() ^= 1;
    EXPECT_THROW(receiver.open(tampered), platform::CryptoError);
    try {
        receiver.open(Bytes(15, 0));
        FAIL();
    } catch (const SecureError& e) {
        EXPECT_EQ(e.description(), "sealed data too short");
    }
    EXPECT_EQ(receiver.counter(), 0u) << "failures leave the counter";
    EXPECT_EQ(receiver.open(a), toBytes("first"));
    EXPECT_EQ(receiver.open(b), toBytes("second"));
    EXPECT_THROW(receiver.open(b), platform::CryptoError) << "a repeated record";
}

TEST(SealingTests, StreamCiphersSealAndOpenInPlaceAsTheyDoIntoNewBuffers) {
    StreamCipher copying(mediaKey), inPlace(mediaKey), opener(mediaKey), openerInPlace(mediaKey);
    for (const std::size_t size : {0u, 1u, 1000u, 131084u}) {
        SCOPED_TRACE(size);
        Bytes plain(size);
        for (std::size_t i = 0; i < size; ++i)
            plain[i] = static_cast<std::uint8_t>(i * 13);
        const Bytes sealed = copying.seal(plain);
        Bytes buffer = plain;
        // The caller provides the 16 bytes for the tag at the end. Their 0xEE filling must be gone
        // in the comparison below.
        buffer.resize(size + 16, 0xEE);
        inPlace.sealInPlace(buffer);
        EXPECT_EQ(buffer, sealed) << "the same record, the counter shared";
        EXPECT_EQ(opener.open(buffer), plain);
        // Decrypts within buffer, so the other opener has to read it first. The result is a view
        // into buffer, 16 bytes shorter, and lasts only as long as buffer is left alone.
        const auto opened = openerInPlace.openInPlace(buffer);
        EXPECT_EQ(opened.data(), buffer.data());
        EXPECT_EQ(Bytes(opened.begin(), opened.end()), plain);
    }
    // A record that does not verify is refused, wiped, and leaves the counter where it was.
    Bytes tampered = copying.seal(toBytes("secret"));
    // Both ciphers have done four records and stand at counter 4, so the flipped bit is the only
    // reason for the refusal.
    tampered[0] ^= 1;
    const auto counter = openerInPlace.counter();
    EXPECT_THROW(openerInPlace.openInPlace(tampered), platform::CryptoError);
    EXPECT_EQ(openerInPlace.counter(), counter);
    EXPECT_EQ(Bytes(tampered.begin(), tampered.begin() + 6), Bytes(6, 0));
    Bytes tooShort(15);
    EXPECT_THROW(openerInPlace.openInPlace(tooShort), SecureError);
    Bytes noRoom(15);
    EXPECT_THROW(inPlace.sealInPlace(noRoom), std::length_error);
}

TEST(SealingTests, KeysOfAnotherLengthAreRefusedAtOnce) {
    for (std::size_t size : {0u, 16u, 31u, 33u}) {
        const Bytes key(size, 1);
        EXPECT_THROW(StreamCipher{key}, SecureError) << size;
        EXPECT_THROW(PacketSealer{key}, SecureError) << size;
        EXPECT_THROW(PacketOpener{key}, SecureError) << size;
    }
}

TEST(SealingTests, ExhaustedCountersRefuseInsteadOfReusingANonce) {
    StreamCipher cipher(mediaKey, lastCounter);
    StreamCipher receiver(mediaKey, lastCounter);
    EXPECT_EQ(receiver.open(cipher.seal(toBytes("last"))), toBytes("last"));
    EXPECT_THROW(cipher.seal(toBytes("one more")), CounterExhausted);
    // 20 bytes are long enough for a record, so it is the counter that refuses them, ahead of the
    // tag.
    EXPECT_THROW(receiver.open(Bytes(20, 0)), CounterExhausted);

    PacketSealer sealer(mediaKey, lastCounter);
    // The opener needs no start value: it reads the counter from the datagram and accepts the jump
    // to the last one.
    PacketOpener opener(mediaKey);
    EXPECT_EQ(opener.open(sealer.seal(toBytes("x"))), toBytes("x"));
    EXPECT_THROW(sealer.seal(toBytes("y")), CounterExhausted);
}

TEST(SealingTests, SealerCountsAndOpenerAcceptsAnyOrderOnce) {
    PacketSealer sealer{platform::SymmetricKey(mediaKey)};
    PacketOpener opener{platform::SymmetricKey(mediaKey)};
    std::vector<Bytes> sent;
    for (int i = 0; i < 5; ++i)
        sent.push_back(sealer.seal(toBytes("same")));
    for (std::uint64_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(counterOf(sent[i]), i);
        EXPECT_EQ(sent[i].size(), 4u + Secure::packetOverhead);
    }
    EXPECT_NE(sent[0], sent[1]);
    for (int i : {3, 0, 4, 1, 2})
        EXPECT_EQ(opener.open(sent[i]), toBytes("same")) << i;
    for (const auto& datagram : sent)
        EXPECT_FALSE(opener.open(datagram).has_value());
}

TEST(SealingTests, SealingInPlaceGivesTheSameDatagramAndSharesTheCounter) {
    // Both start at 7. The loop takes 7 and 8, so the seal after it takes 9.
    PacketSealer copying(mediaKey, 7), inPlace(mediaKey, 7);
    for (const std::string text : {"", "a picture's fragment"}) {
        // Room for the header before the text and the tag after it.
        Bytes datagram(8 + text.size() + 16, 0xEE);
        std::copy(text.begin(), text.end(), datagram.begin() + 8);
        inPlace.sealInPlace(datagram);
        EXPECT_EQ(datagram, copying.seal(toBytes(text))) << text;
    }
    // Either call takes the next counter.
    EXPECT_EQ(counterOf(inPlace.seal(toBytes("x"))), 9u);
    // A datagram needs 8 bytes of counter and 16 of tag, so 23 is too few even for an empty text.
    Bytes tooShort(23);
    EXPECT_THROW(inPlace.sealInPlace(tooShort), std::length_error);
    PacketSealer last(mediaKey, lastCounter + 1);
    Bytes datagram(24);
    EXPECT_THROW(last.sealInPlace(datagram), CounterExhausted);
}

TEST(SealingTests, OpenerDropsShortAndForgedDatagramsWithoutMovingTheWindow) {
    PacketSealer sealer(mediaKey);
    PacketOpener opener(mediaKey);
    const Bytes empty = sealer.seal({});
    EXPECT_EQ(empty.size(), 24u);
    EXPECT_FALSE(opener.open(ByteView(empty).first(23)).has_value());
    // An empty text is a result of its own, distinct from the nullopt of a refusal.
    EXPECT_EQ(opener.open(empty), Bytes{});

    const Bytes genuine = sealer.seal(toBytes("frame"));
    Bytes forged = genuine;
    forged[10] ^= 0x80;
    EXPECT_FALSE(opener.open(forged).has_value());
    // A forgery far ahead must not push the genuine datagrams out of the window.
    Bytes farAhead = genuine;
    // Turns counter 1 into 0x7f00000000000001. If the window moved before the tag was checked, the
    // genuine datagram would afterwards be too old.
    farAhead[0] = 0x7f;
    EXPECT_FALSE(opener.open(farAhead).has_value());
    EXPECT_EQ(opener.open(genuine), toBytes("frame"));
    EXPECT_FALSE(PacketOpener(Bytes(32, 1)).open(sealer.seal(toBytes("x"))).has_value());
}

TEST(SealingTests, ReplayWindowEdges) {
    // The window covers the highest recorded counter and the 2047 below it: with 5000 on top the
    // lowest is 2953. mayAccept only asks; record changes the window.
    ReplayWindow window;
    EXPECT_TRUE(window.mayAccept(5000));
    window.record(5000);
    EXPECT_FALSE(window.mayAccept(5000));
    EXPECT_TRUE(window.mayAccept(2953));
    EXPECT_FALSE(window.mayAccept(2952)) << "2048 behind the top is too old";
    window.record(2953);
    EXPECT_FALSE(window.mayAccept(2953));
    EXPECT_TRUE(window.mayAccept(4999));

    // Moving forward by less than the window forgets exactly the counters that left it.
    window.record(5100);
    EXPECT_FALSE(window.mayAccept(5000));
    EXPECT_FALSE(window.mayAccept(3052)) << "now too old";
    EXPECT_TRUE(window.mayAccept(3053));
    EXPECT_TRUE(window.mayAccept(5099));

    // A jump of the whole window or more clears everything.
    window.record(5100 + 2048);
    // The top is now 7148, so 5100 is 2048 behind and too old, while 5101 is 2047 behind and free.
    EXPECT_FALSE(window.mayAccept(5100));
    EXPECT_TRUE(window.mayAccept(5100 + 1));
    EXPECT_TRUE(window.mayAccept(5100 + 2047));
    EXPECT_FALSE(window.mayAccept(5100 + 2048));

    ReplayWindow huge;
    huge.record(std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(huge.mayAccept(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_TRUE(huge.mayAccept(std::numeric_limits<std::uint64_t>::max() - 1));
}

TEST(SealingTests, WindowTracksLongShuffledRuns) {
    PacketSealer sealer(mediaKey);
    PacketOpener opener(mediaKey);
    std::vector<Bytes> sent;
    for (int i = 0; i < 6000; ++i)
        sent.push_back(sealer.seal(toBytes(std::to_string(i))));
    // Deliver in blocks of 64, each reversed: always within the window, never in order.
    int accepted = 0;
    // The first block arrives as 63 down to 0, so a datagram is at most 63 behind the top, well
    // inside 2048. The last block is shorter: 5999 down to 5952.
    for (std::size_t block = 0; block < sent.size(); block += 64)
        for (std::size_t i = std::min(block + 64, sent.size()); i-- > block;)
            accepted += opener.open(sent[i]).has_value();
    EXPECT_EQ(accepted, 6000);
    // Every one of them now is a replay or too old.
    for (std::size_t i = 0; i < sent.size(); i += 97)
        EXPECT_FALSE(opener.open(sent[i]).has_value()) << i;
}

} // namespace
} // namespace quorvane
