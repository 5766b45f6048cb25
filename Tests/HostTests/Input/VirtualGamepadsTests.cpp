/*
 * Plays the program that drives virtual gamepads and the system that consumes them. The first
 * group of tests queues pad states on a hand-driven queue, lets it run, then reads the reports
 * that reached a fake HID maker and the rumbles that came back through the callback. Nothing may
 * be checked before the queue has been drained or advanced, since the work happens there. The
 * second group runs the real uhid device over a socket pair and reads and writes whole kernel
 * events at the other end.
 */
#include "Host/Input/VirtualGamepads.hpp"
#include "Platform/Input/VirtualHid.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Input/DualSense.hpp"
#include "Support/FakeVirtualHid.hpp"

#include <gtest/gtest.h>

#include <linux/uhid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <poll.h>

using namespace quorvane;
using namespace quorvane::host;

namespace {

using FakeHid = platform::FakeVirtualHidMaker;

// The order of the fields matters: the initializer of pads uses hid and queue, and its callback
// writes into rumbles, so these must be built before it and outlive the fixture's hold on it.
struct GamepadsFixture : ::testing::Test {
    std::shared_ptr<platform::ManualQueue> queue = platform::ManualQueue::make("quorvane.gamepads");
    std::shared_ptr<FakeHid> hid = std::make_shared<FakeHid>();
    std::vector<Rumble> rumbles;
    std::shared_ptr<VirtualGamepads> pads = VirtualGamepads::make(
        "Phone", [this](const Rumble& r) { rumbles.push_back(r); }, hid, queue);

    void SetUp() override { FileLog::shared().setEcho(false); }
    static GamepadState pressed(std::uint8_t pad) {
        return GamepadState(pad, GamepadButtons::south, 0, 0, 0, 0, 0, 0);
    }
    // Moves the queue's own clock, so no real time passes. Work already queued runs as well, which
    // is why the first test needs no drain before it looks at pad 1.
    void advance(int ms) { queue->advance(platform::millis(ms)); }
};

} // namespace

TEST_F(GamepadsFixture, FirstStateMakesThePadAndIsSaidAgainOnce) {
    pads->update(pressed(0), [] { return true; });
    queue->drain();
    ASSERT_EQ(hid->made.size(), 1u);
    auto& device = *hid->made[0];
    EXPECT_EQ(device.identity.serial, "QUORVANE-0");
    EXPECT_EQ(device.identity.vendor, DualSense::vendorID);
    EXPECT_EQ(device.identity.descriptor.size(), 273u);
    ASSERT_EQ(device.reports.size(), 1u);
    EXPECT_EQ(device.reports[0][7], 1);
    advance(400);
    ASSERT_EQ(device.reports.size(), 2u);
    EXPECT_EQ(device.reports[1][7], 2);
    // 0x28 is 0x20 for the south button on top of 0x08, the value this byte has with nothing
    // pressed. The repeat thus carries the same buttons under the next sequence number.
    EXPECT_EQ(device.reports[1][8], 0x28);
    // With a second state in between there is no repeat.
    pads->update(pressed(1), [] { return true; });
    pads->update(GamepadState::neutral(1), [] { return true; });
    advance(500);
    EXPECT_EQ(hid->made[1]->reports.size(), 2u);
}

// The second argument tells whether input is taken. Once it says no, the held button is let go
// with a single neutral report: the second refusal adds none, and pad 2, refused from its first
// state, is never made.
TEST_F(GamepadsFixture, InputNotTakenReleasesThePad) {
    pads->update(pressed(0), [] { return true; });
    pads->update(pressed(0), [] { return false; });
    pads->update(pressed(0), [] { return false; });
    pads->update(pressed(2), [] { return false; });
    queue->drain();
    ASSERT_EQ(hid->made.size(), 1u);
    ASSERT_EQ(hid->made[0]->reports.size(), 2u);
    EXPECT_EQ(hid->made[0]->reports[1][8], 0x08);
}

TEST_F(GamepadsFixture, RumbleIsPassedOnceAndKeptAliveUntilStopped) {
    pads->update(pressed(1), [] { return true; });
    queue->drain();
    auto& device = *hid->made[0];
    // The fifth byte becomes the first strength and the fourth byte the second, so 0x40, 0xC0
    // arrives as {1, 0xC0, 0x40}.
    const Bytes request{0x02, 0x03, 0x00, 0x40, 0xC0};
    device.handlers.output(request);
    device.handlers.output(request);
    // With the second byte zero the request says nothing about rumble, so its zero strengths must
    // not count as a stop. Together with the dropped duplicate this leaves one rumble from three
    // requests.
    device.handlers.output(Bytes{0x02, 0x00, 0x00, 0x00, 0x00});
    queue->drain();
    EXPECT_EQ(rumbles, (std::vector<Rumble>{{1, 0xC0, 0x40}}));
    advance(1000);
    EXPECT_EQ(rumbles.size(), 2u);
    advance(1000);
    EXPECT_EQ(rumbles.size(), 3u);
    // Here the second byte is set, so zero strengths are a real stop. It is passed on once and
    // ends the repeats that came every second.
    device.handlers.output(Bytes{0x02, 0x03, 0x00, 0x00, 0x00});
    queue->drain();
    EXPECT_EQ(rumbles.back(), (Rumble{1, 0, 0}));
    const auto count = rumbles.size();
    advance(3000);
    EXPECT_EQ(rumbles.size(), count);
    EXPECT_EQ(device.handlers.feature(0x09)->size(), 20u);
    EXPECT_FALSE(device.handlers.feature(0x07));
}

TEST_F(GamepadsFixture, RemovingARumblingPadStopsItAndReleasesIt) {
    pads->update(pressed(3), [] { return true; });
    queue->drain();
    hid->made[0]->handlers.output(Bytes{0x02, 0x01, 0x00, 0x10, 0x20});
    queue->drain();
    pads->remove(3);
    queue->drain();
    EXPECT_EQ(hid->made[0]->reports.back()[8], 0x08);
    EXPECT_EQ(rumbles.back(), (Rumble{3, 0, 0}));
    // Only the fake maker's own list still holds the device, so the set has dropped its reference.
    EXPECT_EQ(hid->made[0].use_count(), 1);
}

// A pad whose device could not be made stays ignored, even once the maker would accept it again.
// The made list records creations and does not shrink on removal, so its final size of 1 shows
// that the closed set created nothing for pad 1 or pad 0.
TEST_F(GamepadsFixture, FailedPadsAreIgnoredAndClosedSetsMakeNothing) {
    hid->refuse = true;
    pads->update(pressed(0), [] { return true; });
    queue->drain();
    hid->refuse = false;
    pads->update(pressed(0), [] { return true; });
    GamepadState tooHigh = pressed(0);
    tooHigh.pad = 4;
    pads->update(tooHigh, [] { return true; });
    queue->drain();
    EXPECT_TRUE(hid->made.empty());
    pads->update(pressed(1), [] { return true; });
    queue->drain();
    pads->removeAll(true);
    pads->update(pressed(1), [] { return true; });
    pads->update(pressed(0), [] { return true; });
    queue->drain();
    EXPECT_EQ(hid->made.size(), 1u);
}

TEST_F(GamepadsFixture, SequenceWraps) {
    // The first report carries number 1, so the 256th carries 256, which is 0 in one byte.
    for (int i = 0; i < 256; ++i)
        pads->update(GamepadState(0, {}, static_cast<std::int16_t>(i), 0, 0, 0, 0, 0), [] { return true; });
    queue->drain();
    EXPECT_EQ(hid->made[0]->reports.back()[7], 0);
}

// The kernel side of /dev/uhid played over a socket pair: the bytes are the kernel's struct layout.
TEST(UhidTests, SpeaksTheKernelEventLayout) {
    int fds[2];
    // SOCK_SEQPACKET keeps message boundaries, so one read gives one whole event, as /dev/uhid
    // does. A stream socket could split or join them.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    const int kernel = fds[1];
    std::vector<Bytes> outputs;
    std::mutex outputsLock;
    platform::VirtualHidDevice::Handlers handlers;
    handlers.output = [&](ByteView b) {
        std::lock_guard lock(outputsLock);
        outputs.emplace_back(b.begin(), b.end());
    };
    handlers.feature = [](std::uint8_t id) { return DualSense::featureReport(id); };
    platform::HidIdentity identity{
        DualSense::product, "QUORVANE-2", DualSense::vendorID, DualSense::productID,
        Bytes(DualSense::reportDescriptor.begin(), DualSense::reportDescriptor.end())};
    std::string why;
    auto device = platform::UhidMaker::over(fds[0], identity, handlers, why);
    ASSERT_TRUE(device) << why;

    // Takes exactly one event, in the order the device wrote them. Each event has to be consumed,
    // even one of no interest, or the next check would look at the wrong one.
    const auto next = [&] {
        uhid_event e{};
        pollfd p{kernel, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 5000), 1);
        EXPECT_EQ(::read(kernel, &e, sizeof e), static_cast<ssize_t>(sizeof e));
        return e;
    };
    auto create = next();
    EXPECT_EQ(create.type, UHID_CREATE2);
    EXPECT_STREQ(reinterpret_cast<const char*>(create.u.create2.name), "DualSense Wireless Controller");
    EXPECT_STREQ(reinterpret_cast<const char*>(create.u.create2.uniq), "QUORVANE-2");
    EXPECT_EQ(create.u.create2.vendor, 0x054Cu);
    EXPECT_EQ(create.u.create2.product, 0x0CE6u);
    EXPECT_EQ(create.u.create2.bus, 0x03); // USB
    EXPECT_EQ(create.u.create2.rd_size, 273);
    EXPECT_EQ(0, std::memcmp(create.u.create2.rd_data, DualSense::reportDescriptor.data(), 273));

    const auto report = DualSense::inputReport(GamepadState::neutral(2), 5);
    ASSERT_TRUE(device->send(report));
    auto input = next();
    EXPECT_EQ(input.type, UHID_INPUT2);
    EXPECT_EQ(input.u.input2.size, 64);
    EXPECT_EQ(Bytes(input.u.input2.data, input.u.input2.data + 64), report);

    uhid_event ask{};
    ask.type = UHID_GET_REPORT;
    // The number is arbitrary, but the reply must carry it back, as the kernel matches replies to
    // requests by it.
    ask.u.get_report.id = 77;
    ask.u.get_report.rnum = 0x09;
    ask.u.get_report.rtype = UHID_FEATURE_REPORT;
    ASSERT_EQ(::write(kernel, &ask, sizeof ask), static_cast<ssize_t>(sizeof ask));
    auto answer = next();
    EXPECT_EQ(answer.type, UHID_GET_REPORT_REPLY);
    EXPECT_EQ(answer.u.get_report_reply.id, 77u);
    EXPECT_EQ(answer.u.get_report_reply.err, 0);
    EXPECT_EQ(answer.u.get_report_reply.size, 20);
    EXPECT_EQ(answer.u.get_report_reply.data[1], 1);
    ask.u.get_report.rnum = 0x07;
    ASSERT_EQ(::write(kernel, &ask, sizeof ask), static_cast<ssize_t>(sizeof ask));
    // An unknown report is still answered, with an error, so that the asking side is not left
    // waiting.
    EXPECT_NE(next().u.get_report_reply.err, 0);

    uhid_event out{};
    out.type = UHID_OUTPUT;
    // Only five bytes are filled in and the zeroed event supplies the rest. The handler must get
    // the 48 bytes stated here, not the full length of the event's data array.
    out.u.output.size = 48;
    out.u.output.rtype = UHID_OUTPUT_REPORT;
    const std::uint8_t rumble[5] = {0x02, 0x03, 0x00, 0x40, 0xC0};
    std::memcpy(out.u.output.data, rumble, 5);
    ASSERT_EQ(::write(kernel, &out, sizeof out), static_cast<ssize_t>(sizeof out));
    // A GET_REPORT after it is answered only once the output was handled (one reader, in order).
    ask.u.get_report.rnum = 0x05;
    ASSERT_EQ(::write(kernel, &ask, sizeof ask), static_cast<ssize_t>(sizeof ask));
    next();
    {
        std::lock_guard lock(outputsLock);
        ASSERT_EQ(outputs.size(), 1u);
        EXPECT_EQ(outputs[0].size(), 48u);
        EXPECT_EQ(DualSense::rumble(outputs[0]),
                  (std::optional<std::pair<std::uint8_t, std::uint8_t>>{{0xC0, 0x40}}));
    }
    // Dropping the last reference must announce the end to the kernel. The kernel end is closed
    // only afterwards, because the event is read from it.
    device.reset();
    EXPECT_EQ(next().type, UHID_DESTROY);
    ::close(kernel);
}

TEST(UhidTests, MissingDeviceSaysWhy) {
    std::string why;
    platform::UhidMaker maker("/nonexistent/uhid");
    // An empty identity and empty handlers are enough here, since the failure reported is that of
    // opening the path.
    EXPECT_FALSE(maker.make({}, {}, why));
    EXPECT_NE(why.find("/nonexistent/uhid cannot be opened"), std::string::npos);
}
