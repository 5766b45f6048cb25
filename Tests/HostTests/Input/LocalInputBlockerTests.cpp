/*
 * Runs a LocalInputBlocker over in-memory devices and checks when local input is dropped, passed
 * on or ends the session. Installing the blocker opens the devices and hands them a callback;
 * turning blocking on afterwards grabs them. The fixture's tests do not use that callback: they
 * give events straight to handle() and compare the decision it returns. What the blocker writes to
 * the log is read back as text, for its messages and their order. One further test opens the evdev
 * devices on an empty folder.
 */
#include "Host/Input/LocalInputBlocker.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace quorvane;
using namespace quorvane::host;
using E = platform::LocalEvent;
using D = LocalInputGate::Decision;

namespace {

// A failed open() leaves the counter and the callback as they were, so opens counts successful
// calls alone.
struct FakeDevices final : platform::LocalDevices {
    bool readable = true;
    bool grabbed = false;
    int opens = 0;
    std::function<void(const E&)> onEvent;
    bool open(std::function<void(const E&)> callback) override {
        if (!readable) return false;
        ++opens;
        onEvent = std::move(callback);
        return true;
    }
    void setGrabbed(bool on) override { grabbed = on; }
    void close() override { onEvent = nullptr; }
};

struct BlockerFixture : ::testing::Test {
    quorvane::testing::TempFolder folder;
    // Declared before the blocker because members are built in this order and the blocker takes
    // the pointer.
    std::shared_ptr<FakeDevices> devices = std::make_shared<FakeDevices>();
    LocalInputBlocker blocker{devices};
    int ended = 0;
    void SetUp() override {
        FileLog::shared().setEcho(false);
        // The log is shared by the whole process, so each test points it at its own folder before
        // log() reads from there.
        FileLog::shared().open(folder / "host.log");
        blocker.setOnKeyAtMac([this] { ++ended; });
    }
    std::string log() {
        std::ifstream in(folder / "host.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    D key(std::uint16_t code, bool down, bool repeat = false) {
        return blocker.handle(E{down ? E::Kind::keyDown : E::Kind::keyUp, code, repeat});
    }
};

} // namespace

TEST_F(BlockerFixture, BlockingNeedsTheDevicesWatched) {
    blocker.setBlocking(true);
    EXPECT_FALSE(devices->grabbed);
    EXPECT_NE(log().find("local input: blocking asked for, but the event tap is not in"), std::string::npos);
    EXPECT_TRUE(blocker.install());
    // A second install also succeeds, but the devices stay opened once.
    EXPECT_TRUE(blocker.install());
    EXPECT_EQ(devices->opens, 1);
    blocker.setBlocking(true);
    EXPECT_TRUE(devices->grabbed);
    EXPECT_EQ(key(30, true), D::drop);
    EXPECT_EQ(blocker.handle(E{E::Kind::mouse, 0, false}), D::drop);
    blocker.uninstall();
    EXPECT_FALSE(devices->grabbed);
    const auto text = log();
    // The earlier position in the text proves the grab was given up before the tap went out; a
    // missing first message gives npos and fails too.
    EXPECT_LT(text.find("local input: blocking off"), text.find("local input: event tap out"));
}

TEST_F(BlockerFixture, EndKeyEndsTheSessionAndGivesTheKeyboardBack) {
    ASSERT_TRUE(blocker.install());
    blocker.setBlocking(true);
    namespace K = platform::EvdevKeys;
    key(K::leftControl, true);
    key(K::leftAlt, true);
    key(K::rightShift, true);
    // The modifiers were sent as earlier key events, so the blocker has to remember them to
    // recognise this key.
    EXPECT_EQ(key(K::d, true), D::endSession);
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(blocker.blocking());
    EXPECT_FALSE(devices->grabbed);
    // Blocking is already off here, yet the repeat and the release of the same press are still
    // dropped, so the desktop does not get the tail of a key whose start it missed.
    EXPECT_EQ(key(K::d, true, true), D::drop);
    EXPECT_EQ(key(K::d, false), D::drop);
    EXPECT_EQ(ended, 1);
    // With Command as well it is an ordinary key.
    key(K::leftMeta, true);
    // Control, Alt and Shift were not released, so Command alone makes the difference from the
    // press above.
    EXPECT_EQ(key(K::d, true), D::pass);
    EXPECT_EQ(ended, 1);
}

TEST_F(BlockerFixture, UnreadableDevicesTurnTheFeatureOff) {
    devices->readable = false;
    EXPECT_FALSE(blocker.install());
    EXPECT_NE(log().find("local input: the event tap could not be made"), std::string::npos);
    blocker.setBlocking(true);
    EXPECT_FALSE(blocker.blocking());
}

TEST(LocalDevicesTests, AFolderWithoutDevicesReadsNothing) {
    quorvane::testing::TempFolder empty;
    auto devices = platform::makeEvdevDevices(empty.path().string());
    EXPECT_FALSE(devices->open([](const E&) {}));
    devices->close();
}
