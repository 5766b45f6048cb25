/*
 * Checks the bytes exchanged with a virtual DualSense pad, the numbering of connected controllers
 * and the thinning of rumble requests. The DualSense tests turn a gamepad state into a 64-byte
 * input report, read rumble out of output reports and compare feature reports with the descriptor.
 * The slot and rumble tests run as sequences on one object, because a pad number or a renewal time
 * depends on the calls made before.
 */
#include "QuorvaneKit/Input/DualSense.hpp"
#include "QuorvaneKit/Input/PadSlots.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using B = GamepadButtons;

TEST(DualSenseTests, NeutralReport) {
    const auto r = DualSense::inputReport(GamepadState::neutral(2), 0);
    ASSERT_EQ(r.size(), 64u);
    // Report id, four centred sticks, two triggers at rest, the counter, then a hat of 8, which
    // means no direction.
    const Bytes head{0x01, 0x80, 0x80, 0x80, 0x80, 0, 0, 0, 0x08, 0, 0};
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 11), head);
    // Past the head all bytes are zero except three fixed ones; the index is printed because a
    // bare byte mismatch would not show its place.
    for (std::size_t i = 11; i < 64; ++i)
        EXPECT_EQ(r[i], (i == 33 || i == 37) ? 0x80 : i == 53 ? 0x08 : 0) << i;
}

TEST(DualSenseTests, StickBytes) {
    struct Row {
        std::int16_t value;
        std::uint8_t byte;
    };
    // One byte step spans 257 stick values, so 0x80 covers -127 to 129, and 130 is the first to
    // give 0x81. -32768 has no positive counterpart and shares 0x00 with -32767.
    for (const auto& row : {Row{32767, 0xFF}, Row{-32767, 0x00}, Row{-32768, 0x00}, Row{129, 0x80},
                            Row{130, 0x81}, Row{-127, 0x80}, Row{-128, 0x7F}, Row{0, 0x80}})
        EXPECT_EQ(DualSense::stickByte(row.value), row.byte) << row.value;
    // The vertical axes are turned round in the report: full up is 0x00 and full down 0xFF.
    const auto up = DualSense::inputReport(GamepadState(0, {}, 0, 32767, 0, 0, 0, 0), 0);
    EXPECT_EQ(up[2], 0x00);
    const auto down = DualSense::inputReport(GamepadState(0, {}, 0, -32767, 0, -32768, 0, 0), 0);
    EXPECT_EQ(down[2], 0xFF);
    // Negating -32768 does not fit in 16 bits, so the right stick uses it to show that full down
    // still gives 0xFF and does not wrap.
    EXPECT_EQ(down[4], 0xFF);
}

TEST(DualSenseTests, HatAndButtonBytes) {
    // Opposite directions cancel first, which leaves left. The rest is counted clockwise from up
    // in eighths, so left is 6, and 8 means nothing remains.
    EXPECT_EQ(DualSense::hat(B{B::up, B::down, B::left}), 6);
    EXPECT_EQ(DualSense::hat(B{B::up, B::down, B::left, B::right}), 8);
    EXPECT_EQ(DualSense::hat(B{B::up, B::left, B::right}), 0);
    EXPECT_EQ(DualSense::hat(B{B::down, B::right}), 3);
    EXPECT_EQ(DualSense::hat(B{B::up, B::left}), 7);
    const auto report = [](B b, std::uint8_t l2 = 0) {
        return DualSense::inputReport(GamepadState(0, b, 0, 0, 0, 0, l2, 0), 9);
    };
    // The low half still holds the resting hat, 8, and south adds 0x20.
    EXPECT_EQ(report(B::south)[8], 0x28);
    EXPECT_EQ(report(B::menu)[9], 0x20);
    EXPECT_EQ(report(B::options)[9], 0x10);
    // The smallest trigger travel already sets the digital bit in byte 9 besides the analogue
    // value in byte 5.
    EXPECT_EQ(report({}, 1)[5], 0x01);
    EXPECT_EQ(report({}, 1)[9], 0x04);
    EXPECT_EQ(report(B{B::home, B::touchpad})[10], 0x03);
    EXPECT_EQ(report({})[7], 9);
}

TEST(DualSenseTests, RumbleFromOutputReports) {
    using P = std::optional<std::pair<std::uint8_t, std::uint8_t>>;
    // The pair is byte 4 first and then byte 3, the reverse of their order in the report.
    EXPECT_EQ(DualSense::rumble(Bytes{0x02, 0x03, 0x00, 0x40, 0xC0}), (P{{0xC0, 0x40}}));
    // With the flag byte clear the report asks for no rumble change, which is an empty result and
    // not a request for strength zero.
    EXPECT_EQ(DualSense::rumble(Bytes{0x02, 0x00, 0x00, 0x40, 0xC0}), P{});
    EXPECT_EQ(DualSense::rumble(Bytes{0x02, 0x03, 0x00, 0x40}), P{});
    EXPECT_EQ(DualSense::rumble(Bytes{0x01, 0x03, 0x00, 0x40, 0xC0}), P{});
}

TEST(DualSenseTests, FeatureReportsAndDescriptor) {
    const auto pairing = DualSense::featureReport(0x09);
    ASSERT_TRUE(pairing);
    Bytes want(20, 0);
    want[0] = 0x09;
    for (int i = 1; i <= 6; ++i)
        want[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(*pairing, want);
    // These sizes count the report id, which is the first byte of the returned data.
    EXPECT_EQ(DualSense::featureReport(0x05)->size(), 41u);
    EXPECT_EQ(DualSense::featureReport(0x0B)->size(), 64u);
    EXPECT_EQ(DualSense::featureReport(0x0B)->front(), 0x0B);
    EXPECT_FALSE(DualSense::featureReport(0x07));
    EXPECT_EQ(DualSense::reportDescriptor.front(), 0x05);
    EXPECT_EQ(DualSense::reportDescriptor.back(), 0xC0);
    // Every listed length is the count the descriptor declares after that report id (0x85 id, 0x95 count).
    const auto& d = DualSense::reportDescriptor;
    for (const auto& [id, length] : DualSense::featureReportLengths) {
        // Without this flag, an id the descriptor does not declare would pass unnoticed, since the
        // inner loop would simply find no match.
        bool found = false;
        for (std::size_t i = 0; i + 7 < d.size(); ++i)
            if (d[i] == 0x85 && d[i + 1] == id && d[i + 4] == 0x95) {
                EXPECT_EQ(d[i + 5], length) << int(id);
                found = true;
            }
        EXPECT_TRUE(found) << int(id);
    }
}

TEST(PadSlotsTests, FifthControllerWaitsForAFreedNumber) {
    PadSlots<int> slots;
    // There are four numbers, given out in list order, so key 14 is left waiting without one.
    const auto [gone, added] = slots.sync({10, 11, 12, 13, 14});
    EXPECT_TRUE(gone.empty());
    EXPECT_EQ(added, (std::vector<std::uint8_t>{0, 1, 2, 3}));
    EXPECT_FALSE(slots.pad(14));
    const auto [gone2, added2] = slots.sync({10, 12, 13, 14});
    // Key 11 leaves and its number 1 passes to 14 within the same call, so departures are handled
    // before arrivals. Keys that stay keep their numbers.
    EXPECT_EQ(gone2, std::vector<std::uint8_t>{1});
    EXPECT_EQ(added2, std::vector<std::uint8_t>{1});
    EXPECT_EQ(slots.pad(14), std::optional<std::uint8_t>(1));
    // Taking a number for a key that already has one returns that number again.
    EXPECT_EQ(slots.take(12), std::optional<std::uint8_t>(2));
    EXPECT_FALSE(slots.free(99));
    EXPECT_EQ(slots.key(3), std::optional<int>(13));
    const auto [gone3, added3] = slots.sync({});
    EXPECT_EQ(gone3, (std::vector<std::uint8_t>{0, 1, 2, 3}));
    EXPECT_TRUE(added3.empty());
}

TEST(RumbleKeeperTests, DropsRepeatsAndRenewsRunningRumbles) {
    RumbleKeeper k(1.0);
    // A pad that was not shaking needs no stop, so zero strength is dropped.
    EXPECT_FALSE(k.asked({0, 0, 0}, 1));
    EXPECT_EQ(k.asked({0, 200, 100}, 10), (std::optional<Rumble>{{0, 200, 100}}));
    EXPECT_FALSE(k.asked({0, 200, 100}, 10.2));
    EXPECT_TRUE(k.due(10.5).empty());
    // Renewal is due one second after the request sent at 10. The dropped repeat at 10.2 did not
    // postpone it.
    EXPECT_EQ(k.due(11.0), (std::vector<Rumble>{{0, 200, 100}}));
    EXPECT_TRUE(k.due(11.5).empty());
    EXPECT_TRUE(k.anyShaking());
    // The stop is passed on once and ends the renewals, so nothing is due even at 20.
    EXPECT_EQ(k.asked({0, 0, 0}, 12), (std::optional<Rumble>{{0, 0, 0}}));
    EXPECT_FALSE(k.asked({0, 0, 0}, 12));
    EXPECT_TRUE(k.due(20).empty());
    EXPECT_FALSE(k.removed(0));
    k.asked({1, 5, 0}, 1);
    // Removing a pad that still shakes yields a stop for it, whereas a stopped or unknown pad
    // yields nothing.
    EXPECT_EQ(k.removed(1), (std::optional<Rumble>{{1, 0, 0}}));
    EXPECT_FALSE(k.removed(2));
    EXPECT_FALSE(k.anyShaking());
}
