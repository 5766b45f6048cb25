// A session's hold on this machine's own devices: virtual pads and their rumble, the pointer hold, the
// blocked keyboards and mice with the end key at the machine, and the silenced speakers.

#include "SessionFixture.hpp"

#include "Host/Input/PointerHoldWatcher.hpp"
#include "Host/Input/SpeakerSilencer.hpp"
#include "Host/Input/VirtualGamepads.hpp"
#include "Host/Session/InputGate.hpp"

#include "Platform/Audio/Speakers.hpp"
#include "Platform/Input/LocalDevices.hpp"
#include "Platform/Input/VirtualHid.hpp"
#include "QuorvaneKit/Crypto/KeyStore.hpp"
#include "QuorvaneKit/Input/DualSense.hpp"
#include "Support/FakeSpeakers.hpp"
#include "Support/FakeVirtualHid.hpp"

#include <algorithm>

namespace quorvane::host::testing {
namespace {

using FakeHid = platform::FakeVirtualHidMaker;

// A cursor that a test hides by hand; the answer is always known, never empty.
struct FakeCursor final : platform::CursorVisibility {
    bool visible = true;
    std::optional<bool> cursorVisible() override { return visible; }
};

// Stands for the keyboards and mice at the machine. Being grabbed and being open are kept apart,
// so a test can tell input given back from devices no longer listened to.
struct FakeDevices final : platform::LocalDevices {
    bool readable = true;
    bool grabbed = false;
    bool open_ = false;
    std::function<void(const platform::LocalEvent&)> onEvent;
    bool open(std::function<void(const platform::LocalEvent&)> callback) override {
        // A failed open keeps no callback and leaves open_ false, as on a machine whose devices
        // cannot be read.
        if (!readable) return false;
        open_ = true;
        onEvent = std::move(callback);
        return true;
    }
    void setGrabbed(bool on) override { grabbed = on; }
    void close() override { open_ = false; }
    // Plays a key through the callback that open kept, so open must have succeeded first: calling
    // an empty std::function throws.
    void key(std::uint16_t code, bool down) {
        onEvent(
            {down ? platform::LocalEvent::Kind::keyDown : platform::LocalEvent::Kind::keyUp, code, false});
    }
};

// Runs sessions against fake pads, cursor, local devices and speakers. The test holds each fake
// too, so it can act as the machine's side and look at what the session left behind, even after
// the session is gone.
class SessionInputTest : public SessionFixture {
protected:
    const Device phone = Device{DeviceKey(), "Phone"};
    std::string keyID;
    std::shared_ptr<Client> client;
    std::shared_ptr<FakeHid> hid = std::make_shared<FakeHid>();
    std::shared_ptr<FakeCursor> cursor = std::make_shared<FakeCursor>();
    std::shared_ptr<FakeDevices> local = std::make_shared<FakeDevices>();
    std::shared_ptr<platform::FakeSpeakers> speakers = std::make_shared<platform::FakeSpeakers>();

    void SetUp() override {
        speakers->devices["out"] = platform::FakeSpeakers::Device{"Speakers"};
        speakers->current = "out";
        environment->pads = hid;
        environment->cursor = cursor;
        // Both hooks and the environment's parts are filled in before startSessions, so the
        // sessions are set up with the fakes.
        moreServices = [this](SessionServices& services) {
            services.speakers = SpeakerSilencer::make(speakers, defaults);
        };
        moreSetup = [this](SessionAdmission::Setup& setup) {
            setup.blocker = std::make_shared<LocalInputBlocker>(local);
        };
        startSessions();
        // Pairing gives the key ID under which the permissions are stored; tests use it to change
        // them while a session runs.
        keyID = pair(phone);
        permissions->set(DevicePermissions::everything, keyID);
    }

    // Asks for both game controllers and pointer lock; a test that needs a client without them
    // clears the field before connecting.
    Hello hello() const {
        auto h = helloFor("Phone");
        h.moreCapabilities = MoreCapabilities::gameController | MoreCapabilities::pointerLock;
        return h;
    }
    // Sends one pad state with only buttons set. The queue is driven by hand, so without the drain
    // the session would not have handled it when the test looks.
    void pad(std::uint8_t number, GamepadButtons buttons) {
        client->channel->send(
            ControlMessage(InputEvent(InputEvent::Gamepad{GamepadState(number, buttons, 0, 0, 0, 0, 0, 0)})));
        queue->drain();
    }
    bool logged(const std::string& line) const {
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }
    // Gives copies of the messages of one type in the order they came, so the result stays good
    // when more arrive. The client must be connected first.
    template <class T> std::vector<T> heard() const {
        std::vector<T> out;
        for (const auto& m : client->heard)
            if (const auto* t = m.as<T>()) out.push_back(*t);
        return out;
    }
};

TEST_F(SessionInputTest, PadsBecomeVirtualDevicesAndTheirRumbleGoesBack) {
    client = connect(phone, hello());
    const auto* ack = client->last<HelloAck>();
    ASSERT_TRUE(ack);
    // Both are offered because the environment has a pad maker and a cursor; without those fakes
    // its offers would be false.
    EXPECT_TRUE(ack->moreCaps().contains(MoreCapabilities::gameController));
    EXPECT_TRUE(ack->moreCaps().contains(MoreCapabilities::pointerLock));

    pad(0, GamepadButtons::south);
    ASSERT_EQ(hid->made.size(), 1u);
    EXPECT_EQ(hid->made[0]->reports.size(), 1u);
    // A game drives the motors: the client hears it once.
    const Bytes output{0x02, 0x03, 0x00, 0x40, 0xC0};
    // The report carries 0x40 before 0xC0, and the rumble for pad 0 holds them the other way
    // round: 0xC0, then 0x40.
    hid->made[0]->handlers.output(output);
    queue->drain();
    ASSERT_EQ(heard<Rumble>().size(), 1u);
    EXPECT_EQ(heard<Rumble>()[0], (Rumble{0, 0xC0, 0x40}));

    // The pad goes when the client says so: released first.
    client->channel->send(ControlMessage(InputEvent(InputEvent::GamepadGone{0})));
    queue->drain();
    // The first report was the press and the second is the release, without which a game would see
    // the button held. The zero rumble likewise stops motors that were still running on the
    // client.
    EXPECT_EQ(hid->made[0]->reports.size(), 2u);
    EXPECT_EQ(heard<Rumble>().back(), (Rumble{0, 0, 0}));

    // The end removes the pads still there.
    pad(1, GamepadButtons::south);
    ASSERT_EQ(hid->made.size(), 2u);
    client->channel->send(ControlMessage(Bye{Bye::clientQuit, ""}));
    queue->drain();
    EXPECT_FALSE(session());
    EXPECT_EQ(hid->made[1]->reports.size(), 2u) << "the pad was not released before it went";
    // Input sent after the end must not bring a pad back, so the count stays at two.
    pad(1, GamepadButtons::south);
    EXPECT_EQ(hid->made.size(), 2u);
}

TEST_F(SessionInputTest, PadInputNeedsTheGameControllerPermissionAndRumbleTheClientsWord) {
    permissions->set(DevicePermissions::watchOnly, keyID);
    auto h = hello();
    // The client does not ask for controllers here, which must stop the rumble but not the pad
    // input: that hangs on the permission alone.
    h.moreCapabilities = MoreCapabilities{};
    client = connect(phone, h);
    ASSERT_TRUE(client->last<HelloAck>());
    pad(0, GamepadButtons::south);
    EXPECT_TRUE(hid->made.empty());
    // Refused input makes no virtual pad and is counted instead.
    EXPECT_EQ(session()->inputGate()->refusedNotAllowed(), 1);

    // The new permission works on the running session; the client does not connect again.
    permissions->set(DevicePermissions::everything, keyID);
    pad(0, GamepadButtons::south);
    ASSERT_EQ(hid->made.size(), 1u);
    // The same report reached the client in the test above, so the silence here comes from what
    // the client left out of its hello.
    hid->made[0]->handlers.output(Bytes{0x02, 0x03, 0x00, 0x40, 0xC0});
    queue->drain();
    EXPECT_TRUE(heard<Rumble>().empty()) << "rumble went to a client that did not ask for it";

    // Taking control away lets go of what the pad holds at once.
    permissions->set(DevicePermissions::watchOnly, keyID);
    queue->drain();
    // The reports add up from here: press 1, release on losing control 2, press again 3, release
    // on locking 4. The press sent while locked adds none.
    ASSERT_EQ(hid->made[0]->reports.size(), 2u);
    permissions->set(DevicePermissions::everything, keyID);
    pad(0, GamepadButtons::south);
    ASSERT_EQ(hid->made[0]->reports.size(), 3u);

    // So does locking the machine.
    lock->isLocked = true;
    for (const auto& listener : lock->listeners)
        listener(true);
    queue->drain();
    ASSERT_EQ(hid->made[0]->reports.size(), 4u);
    pad(0, GamepadButtons::south);
    EXPECT_EQ(hid->made[0]->reports.size(), 4u);
    // Input refused for the lock has its own count, apart from input refused for want of
    // permission.
    EXPECT_EQ(session()->inputGate()->refusedWhileLocked(), 1);
}

TEST_F(SessionInputTest, TheClientIsToldWhenTheAppInFrontHoldsThePointer) {
    client = connect(phone, hello());
    ASSERT_TRUE(session());
    // A hidden cursor is only half of it: the moves below, eight of them 50 ms apart, must also
    // come in. The client is told once, though the state goes on.
    cursor->visible = false;
    for (int i = 0; i < 8; ++i) {
        injector->moved(false);
        queue->advance(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(heard<PointerHeld>().size(), 1u);
    EXPECT_TRUE(heard<PointerHeld>()[0].held);
    EXPECT_TRUE(injector->pointerHeld());
    EXPECT_TRUE(
        logged("pointer lock: the app in front hides and holds the pointer: moves go as movement only, "
               "client told"));

    client->channel->send(ControlMessage(Bye{Bye::clientQuit, ""}));
    queue->drain();
    EXPECT_TRUE(logged("pointer lock: let go (the session ended)"));
    // The injector outlives the session, so a callback left on it would still be called for a
    // session that has ended.
    EXPECT_FALSE(injector->hasOnMove());
}

// This machine's hot corners answer the device's pointer only once the client takes them over, and stop when
// it gives them back.
TEST_F(SessionInputTest, HotCornersFollowTheClientsSwitch) {
    client = connect(phone, hello());
    ASSERT_TRUE(session());
    EXPECT_FALSE(injector->hasOnHotCorner());
    // The second true changes nothing and must not be logged again, which is why the line for
    // switching on is counted as one below.
    for (const bool on : {true, true, false}) {
        ClientOptions o;
        o.hotCorners = on;
        client->channel->send(ControlMessage(o));
        queue->drain();
        EXPECT_EQ(injector->hasOnHotCorner(), on);
    }
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "hot corners: on, as the client asks"), 1);
    EXPECT_TRUE(logged("hot corners: off, as the client asks"));
}

TEST_F(SessionInputTest, ABlockedMachineGetsItsKeyboardBackWithTheEndKey) {
    auto h = hello();
    // Only the second choice, blockInput, is made; the other two are left open.
    h.sessionChoices = SessionChoices{std::nullopt, true, std::nullopt};
    client = connect(phone, h);
    const auto* ack = client->last<HelloAck>();
    ASSERT_TRUE(ack && ack->sessionChoices);
    EXPECT_EQ(ack->sessionChoices->blockInput, std::optional<bool>(true));
    EXPECT_TRUE(local->grabbed);

    namespace K = platform::EvdevKeys;
    // The keys go down one after another and none comes up, so the last one completes the chord
    // while the rest are held.
    for (const auto code : {K::leftControl, K::leftAlt, K::leftShift, K::d})
        local->key(code, true);
    // Checked before the queue is drained: the grab must be dropped within the key callback
    // itself, so the keyboard comes back even if the session's queue is busy.
    EXPECT_FALSE(local->grabbed) << "the person at the machine waits for the session's end";
    queue->drain();
    EXPECT_FALSE(session());
    ASSERT_FALSE(heard<Bye>().empty());
    EXPECT_EQ(heard<Bye>().back().reason, Bye::endedAtMac);
    // The tap stays two seconds for a device coming back, then goes.
    EXPECT_TRUE(local->open_);
    // 2100 ms is just past the two seconds.
    queue->advance(std::chrono::milliseconds(2100));
    EXPECT_FALSE(local->open_);
}

TEST_F(SessionInputTest, BlockingIsNotPromisedWhenTheMachinesDevicesCannotBeRead) {
    // With open failing, the answer must say false instead of repeating the true that was asked
    // for, or the client would believe the machine is blocked.
    local->readable = false;
    auto h = hello();
    h.sessionChoices = SessionChoices{std::nullopt, true, std::nullopt};
    client = connect(phone, h);
    const auto* ack = client->last<HelloAck>();
    ASSERT_TRUE(ack && ack->sessionChoices);
    EXPECT_EQ(ack->sessionChoices->blockInput, std::optional<bool>(false));
    EXPECT_FALSE(local->grabbed);
}

TEST_F(SessionInputTest, TheSpeakersAreSilencedOnceTheStreamBeginsAndOnlyWhenTheDeviceMayHear) {
    struct Case {
        const char* what;
        bool soundAllowed;
        bool silenced;
    };
    // The two cases differ only in the sound permission, so that alone decides whether the
    // speakers are muted. Each pass ends its session and finds the speakers on again, which gives
    // the next one a fresh start.
    for (const auto& c : {Case{"may hear", true, true}, Case{"may not hear", false, false}}) {
        auto may = DevicePermissions::everything;
        may.sound = c.soundAllowed;
        permissions->set(may, keyID);
        client = connect(phone, hello());
        ASSERT_TRUE(session()) << c.what;
        // A connected device hears nothing until media is open, so muting at the hello would leave
        // the sound playing nowhere.
        EXPECT_FALSE(speakers->devices["out"].muted) << c.what << ": silenced before the stream began";
        openMedia(*client);
        ASSERT_TRUE(session()->capture()) << c.what;
        EXPECT_EQ(speakers->devices["out"].muted, c.silenced) << c.what;
        client->channel->send(ControlMessage(Bye{Bye::clientQuit, ""}));
        queue->drain();
        EXPECT_FALSE(speakers->devices["out"].muted) << c.what << ": not given back at the end";
    }
    // Taking the sound away during the session gives the speakers back at once.
    permissions->set(DevicePermissions::everything, keyID);
    client = connect(phone, hello());
    openMedia(*client);
    ASSERT_TRUE(speakers->devices["out"].muted);
    auto deaf = DevicePermissions::everything;
    deaf.sound = false;
    // No Bye is sent here, so it is the changed permission and not the session's end that unmutes
    // the speakers.
    permissions->set(deaf, keyID);
    queue->drain();
    EXPECT_FALSE(speakers->devices["out"].muted);
}

} // namespace
} // namespace quorvane::host::testing
