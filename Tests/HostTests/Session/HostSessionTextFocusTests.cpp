/*
 * Checks what a connected device is told of the host's text focus, caret and lock, and when the
 * host looks for them. The fixture scripts the focusable nodes, pairs a laptop and opens its
 * media; a test then changes the focus, the lock or the permissions, runs the manual queue and
 * reads the newest HostState the client got. The watcher works on that queue's time, so its looks
 * fall at moments a test can count.
 */
#include "SessionFixture.hpp"

#include "Host/Input/TextFocusWatcher.hpp"
#include "QuorvaneKit/Crypto/KeyStore.hpp"
#include "Support/FakeTextFocusSource.hpp"

namespace quorvane::host::testing {
namespace {

// A session on a 1000 x 500 main display whose text focus comes from a scripted accessibility tree.
class HostSessionTextFocus : public SessionFixture {
protected:
    const Device laptop = Device{DeviceKey(), "Laptop"};
    std::shared_ptr<platform::FakeTextFocusSource> source = std::make_shared<platform::FakeTextFocusSource>();
    std::shared_ptr<Client> client;
    std::string keyID;

    void SetUp() override {
        // The caret is 1 wide and 20 high at (250, 115). On the 1000 x 500 display that gives x
        // 250 / 1000 = 0.25, and y from its middle, (115 + 10) / 500 = 0.25.
        source->nodes[1] = {
            "AXTextField", std::nullopt, false,        platform::TextFocusSource::Rect{250, 115, 1, 20},
            std::nullopt,  std::nullopt, std::nullopt, {}};
        source->nodes[2] = source->nodes[1];
        source->nodes[2].subrole = "AXSecureTextField";
        environment->main = {0, {1000, 500}};
        environment->areas[0] = platform::ScreenRect{0, 0, 1000, 500};
        environment->textFocus = source;
        startSessions();
        keyID = pair(laptop);
        permissions->set(DevicePermissions::everything, keyID);
        client = connect(laptop, helloFor("Laptop"));
        ASSERT_TRUE(client->last<HelloAck>());
        openMedia(*client);
        ASSERT_TRUE(client->last<StreamInfo>());
    }
    // Dereferences the newest HostState unchecked, so a test must first assert that one has
    // arrived.
    const HostState& state() const { return *client->last<HostState>(); }
    void lockChanged(bool locked) {
        // The flag changes before the listeners run, so one that reads the lock again sees the
        // state it was told.
        lock->isLocked = locked;
        for (const auto& listener : lock->listeners)
            listener(locked);
        queue->drain();
    }
};

TEST_F(HostSessionTextFocus, FocusCaretAndTheLockReachTheDevice) {
    // At stream start: nothing in focus, the lock always said.
    ASSERT_TRUE(client->last<HostState>());
    EXPECT_FALSE(state().textFocused);
    EXPECT_EQ(state().locked, false);

    source->focused = 1;
    queue->advance(platform::seconds(0.3));
    EXPECT_TRUE(state().textFocused);
    EXPECT_EQ(state().focusX, 0.25);
    EXPECT_EQ(state().focusY, 0.25);
    EXPECT_FALSE(state().secureText);
    EXPECT_FALSE(state().tapped);

    // Locked: focus and a password field, but no caret.
    lockChanged(true);
    EXPECT_TRUE(state().textFocused);
    EXPECT_EQ(state().locked, true);
    EXPECT_EQ(state().secureText, true);
    EXPECT_FALSE(state().focusX);

    lockChanged(false);
    source->focused = 2;
    queue->advance(platform::seconds(0.3));
    EXPECT_EQ(state().secureText, true);
    EXPECT_EQ(state().focusX, 0.25);
}

TEST_F(HostSessionTextFocus, AWatchOnlyDeviceLearnsNothingOfTheFocus) {
    permissions->set(DevicePermissions::watchOnly, keyID);
    queue->drain();
    source->focused = 1;
    queue->advance(platform::seconds(0.3));
    ASSERT_TRUE(client->last<HostState>());
    EXPECT_FALSE(state().textFocused);
    EXPECT_FALSE(state().focusX);
    EXPECT_FALSE(state().passwordPrompt);
}

TEST_F(HostSessionTextFocus, AReleasedButtonMakesTheWatcherLookAgainBeforeItsNextRound) {
    // The first look comes 0.2 s after the stream began, the next round 0.3 s later.
    queue->advance(platform::seconds(0.2));
    const auto looks = source->looks;
    client->channel->send(ControlMessage(InputEvent::button(0, true, 1)));
    client->channel->send(ControlMessage(InputEvent::button(0, false, 1)));
    queue->drain();
    queue->advance(platform::seconds(0.1));
    EXPECT_EQ(source->looks, looks);
    // Now 0.15 s after the click and 0.35 s after the stream began, still short of the regular
    // round at 0.5 s, so a new look can only come from the release.
    queue->advance(platform::seconds(0.05));
    EXPECT_GT(source->looks, looks) << "no look soon after the click";
}

TEST_F(HostSessionTextFocus, TheWatcherStopsWithTheSession) {
    session()->end(std::nullopt, "test");
    queue->drain();
    const auto looks = source->looks;
    // Two seconds would hold several rounds 0.3 s apart, so an unchanged count means none is still
    // scheduled.
    queue->advance(platform::seconds(2));
    EXPECT_EQ(source->looks, looks);
}

} // namespace
} // namespace quorvane::host::testing
