/*
 * Checks the text form of a pairing code and the life of a one-time pairing offer. The text is a
 * prefix and unpadded URL-alphabet base64 of a binary layout; binaryOf and textOf convert between
 * the two, so a test can change single bytes and hand the result to PairingCode::read. The offer
 * tests pass in their own times, so they reach the expiry without waiting.
 */
#include "Platform/Base64.hpp"
#include "QuorvaneKit/Crypto/PairingCode.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

using namespace std::chrono_literals;

PairingCode sample(std::string name = "Studio", std::vector<std::string> addresses = {"192.168.1.20"}) {
    Bytes key(32), secret(16);
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<std::uint8_t>(i * 7 + 250);
    for (int i = 0; i < 16; ++i)
        secret[i] = static_cast<std::uint8_t>(0xf0 + i);
    return PairingCode(key, secret, 47800, name, addresses);
}

// Undoes the URL form: 53 bytes are 71 characters, so one = is added to reach 72. Pass only texts
// that encoded() made, since the decoded result is used without a test for absence.
Bytes binaryOf(const std::string& text) {
    std::string body = text.substr(PairingCode::prefix.size());
    for (char& c : body)
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (body.size() % 4)
        body += '=';
    return *platform::base64Decode(body);
}

std::string textOf(const Bytes& binary) {
    std::string out(PairingCode::prefix);
    for (char c : platform::base64Encode(binary))
        if (c != '=') out += c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

TEST(PairingCodeTests, RoundTripsAndUsesTheUrlAlphabet) {
    const PairingCode code = sample();
    const std::string text = code.encoded();
    EXPECT_TRUE(text.starts_with("quorvane-pair:"));
    EXPECT_EQ(text.find_first_of("+/=", PairingCode::prefix.size()), std::string::npos);
    EXPECT_EQ(PairingCode::read(text), code);
    EXPECT_EQ(PairingCode::read("  \n" + text + "\r\n\t"), code);

    const PairingCode bare = sample("", {});
    // Without name and addresses there remain 1 version byte, 48 of key and secret, 2 of port, 1
    // name length and 1 address count.
    EXPECT_EQ(binaryOf(bare.encoded()).size(), 53u);
    EXPECT_EQ(PairingCode::read(bare.encoded()), bare);
}

TEST(PairingCodeTests, FitsNamesAndAddresses) {
    EXPECT_EQ(sample(std::string(70, 'n')).hostName, std::string(60, 'n'));
    // 60 four-byte characters are 240 bytes; 60 five-byte clusters (e + combining accent + more) exceed 255.
    std::string wide;
    for (int i = 0; i < 60; ++i)
        wide += "e\xcc\x81\xcc\xa3";
    // The 60-character limit is not enough here: 60 clusters of 5 bytes are 300, and the name must
    // stay within 255 bytes, which leaves 51 whole clusters.
    const std::string fitted = sample(wide).hostName;
    EXPECT_LT(fitted.size(), 256u);
    EXPECT_EQ(fitted.size() % 5, 0u) << "cut at a character boundary";
    EXPECT_EQ(fitted.size(), 255u);

    const std::vector<std::string> eight = {"a", "b", "c", "d", "e", "f", "g", "h"};
    EXPECT_EQ(sample("n", eight).addresses, std::vector<std::string>(eight.begin(), eight.begin() + 6));
    // fitted applies the byte limit here, so 300 letters become 255, not the 60 that the
    // constructor allows.
    EXPECT_EQ(PairingCode::fitted(std::string(300, 'x')).size(), 255u);
}

TEST(PairingCodeTests, LargestAsciiCodeReadsBack) {
    const PairingCode code = sample(std::string(60, 'h'), std::vector<std::string>(6, std::string(120, 'a')));
    const std::string text = code.encoded();
    // The layout gives 53 + 60 + 6 * (1 + 120) = 839 bytes, which are 1119 base64 characters
    // without padding, and the prefix adds 14.
    EXPECT_EQ(text.size(), 1133u);
    EXPECT_EQ(PairingCode::read(text), code);
}

TEST(PairingCodeTests, RefusesEveryMalformedText) {
    const Bytes good = binaryOf(sample().encoded());
    auto changed = [&](auto edit) {
        Bytes b = good;
        edit(b);
        return textOf(b);
    };
    // The name starts at byte 52 and "Studio" is 6 bytes long, so the address count is byte 58.
    // This moves if the sample's name changes.
    const std::size_t countAt = 52 + 6;
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no prefix", sample().encoded().substr(1)},
        {"bad base64", "quorvane-pair:AB*D"},
        {"empty", "quorvane-pair:"},
        {"other version", changed([](Bytes& b) { b[0] = 2; })},
        {"trailing byte", changed([](Bytes& b) { b.push_back(0); })},
        {"zero port", changed([](Bytes& b) { b[49] = b[50] = 0; })},
        {"truncated", changed([](Bytes& b) { b.pop_back(); })},
        {"seven addresses", changed([&](Bytes& b) {
             b[countAt] = 7;
             // Six one-letter addresses follow the sample's one, so seven really are there and the
             // count itself is what must be refused.
             for (int i = 0; i < 6; ++i)
                 b.insert(b.end(), {1, 'x'});
         })},
        {"invalid UTF-8", changed([](Bytes& b) { b[52] = 0xff; })},
    };
    for (const auto& [name, text] : cases)
        EXPECT_FALSE(PairingCode::read(text).has_value()) << name;

    // The length limit holds whatever the text holds.
    std::string padded = sample().encoded();
    std::string longest = padded + std::string(1999 - padded.size(), 'A');
    EXPECT_EQ(longest.size(), 1999u);
    EXPECT_FALSE(PairingCode::read(longest + "A").has_value());
}

TEST(PairingOfferTests, RedeemsOnceAndAnswersAgainOnlyToItsRedeemer) {
    const auto start = PairingOffer::Clock::time_point{} + 1000s;
    PairingOffer offer(start);
    const Bytes device(32, 1), other(32, 2);
    const std::optional<Bytes> secret = offer.secret();
    EXPECT_EQ(offer.secret().size(), 16u);
    EXPECT_NE(PairingOffer(start).secret(), offer.secret());

    // None of the refusals below uses up the offer, which is still open after them.
    Bytes wrong = offer.secret();
    wrong.back() ^= 1;
    EXPECT_FALSE(offer.redeem(wrong, start, device));
    EXPECT_FALSE(offer.redeem(Bytes(offer.secret().begin(), offer.secret().end() - 1), start, device));
    EXPECT_FALSE(offer.redeem(std::nullopt, start, device));
    EXPECT_FALSE(offer.matches(secret, start, device)) << "nothing redeemed yet";
    EXPECT_TRUE(offer.isOpen(start));

    // A tenth of a second before the 300-second limit: redeeming still works, and closes the
    // offer.
    const auto late = start + 299900ms;
    EXPECT_TRUE(offer.redeem(secret, late, device));
    EXPECT_FALSE(offer.isOpen(late));
    EXPECT_FALSE(offer.redeem(secret, late, device));
    EXPECT_FALSE(offer.redeem(secret, late, other));
    EXPECT_TRUE(offer.matches(secret, late, device));
    EXPECT_FALSE(offer.matches(secret, late, other));
    EXPECT_FALSE(offer.matches(wrong, late, device));
    // The limit itself is outside: at exactly 300 seconds even the redeemer is no longer matched.
    EXPECT_FALSE(offer.matches(secret, start + 300s, device));
}

TEST(PairingOfferTests, ExpiredOrClosedOffersRedeemNothing) {
    const auto start = PairingOffer::Clock::time_point{};
    PairingOffer expired(start);
    EXPECT_FALSE(expired.redeem(expired.secret(), start + 300s, Bytes(32, 1)));
    EXPECT_FALSE(expired.isOpen(start + 300s));

    PairingOffer closed(start);
    // Asked at the start time, so the refusals do not come from expiry.
    closed.close();
    EXPECT_FALSE(closed.redeem(closed.secret(), start, Bytes(32, 1)));
    EXPECT_FALSE(closed.matches(closed.secret(), start, Bytes(32, 1)));
}

} // namespace
} // namespace quorvane
