/*
 * Drives permission change requests from the moment they are made to the stored result, with the
 * password prompt, the clock and the main queue all under the test's control. A request that
 * passes the first checks reaches the fake owner, which keeps its callback; the test answers it
 * later and drains the queue before it looks at the store, note, version or log. Another test
 * reads a damaged store directly, without the menu state.
 */
#include "Host/App/PermissionMenu.hpp"

#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Crypto/KeyStore.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace quorvane::host {
namespace {

// Holds each callback instead of answering, so a test decides when and in what order prompts end
// and can change the input time while one is open. Entries are not removed, so a second prompt is
// answered at index 1 even after the first is done.
class FakeOwner final : public OwnerCheck {
public:
    std::optional<std::string> whyNot;
    std::vector<std::string> reasons;
    std::vector<std::function<void(Answer)>> pending;
    std::optional<std::string> cannotAsk() override { return whyNot; }
    void ask(const std::string& reason, std::function<void(Answer)> done) override {
        reasons.push_back(reason);
        pending.push_back(std::move(done));
    }
};

class PermissionMenu : public ::testing::Test {
protected:
    quorvane::testing::TempFolder folder;
    // Members are initialised in the order they are declared: the folder must exist before the
    // defaults, and the defaults before the store. Destruction runs the other way, so the folder
    // goes last.
    std::shared_ptr<platform::Defaults> defaults = std::make_shared<platform::Defaults>(folder / "host.json");
    std::shared_ptr<DevicePermissionStore> store = std::make_shared<DevicePermissionStore>(
        defaults, std::make_shared<HostPreferences>(defaults), nullptr);
    std::shared_ptr<FakeOwner> owner = std::make_shared<FakeOwner>();
    std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::make("main");
    // Empty means no device input has been seen. Like `now` it counts microseconds, so 1'200'000
    // is 1.2 s.
    std::optional<std::uint64_t> lastInput;
    std::uint64_t now = 100'000'000;
    std::vector<std::string> lines;
    std::shared_ptr<PermissionMenuState> state;
    PairedDevice device;

    void SetUp() override {
        PermissionMenuState::Environment env;
        env.main = main;
        env.store = store;
        env.owner = owner;
        // Both clock functions read the fixture's fields when called, so assigning to `lastInput`
        // in the middle of a test takes effect at the next check.
        env.lastInput = [this] { return lastInput; };
        env.now = [this] { return now; };
        env.log = [this](const std::string& line) { lines.push_back(line); };
        state = PermissionMenuState::make(std::move(env));
        device.key = Bytes(32, 9);
        device.name = "Pad";
        device.localName = "Kitchen";
    }
    DevicePermissions without(DevicePermissions::Kind kind) {
        auto p = DevicePermissions::everything;
        p[kind] = false;
        return p;
    }
};

TEST_F(PermissionMenu, Summaries) {
    using Kind = DevicePermissions::Kind;
    EXPECT_FALSE(PermissionMenuState::summary(DevicePermissions::everything));
    EXPECT_EQ(PermissionMenuState::summary(DevicePermissions::watchOnly), "Watch only");
    EXPECT_EQ(PermissionMenuState::summary(without(Kind::terminal)), "Not allowed: open a terminal");
    auto two = without(Kind::terminal);
    // The terminal was cleared first, yet the sound comes first in the text: the order of the
    // summary is fixed and does not follow the order of the changes.
    two.sound = false;
    EXPECT_EQ(PermissionMenuState::summary(two), "Not allowed: hear the sound, open a terminal");
    EXPECT_EQ(PermissionMenuState::summary(DevicePermissions::all(false)),
              "Not allowed: control, get the clipboard, put on the clipboard, send files, get files, hear "
              "the sound, "
              "open a terminal");
}

TEST_F(PermissionMenu, AConfirmedChangeIsStoredAndCounted) {
    using Kind = DevicePermissions::Kind;
    state->request(DevicePermissions::everything, device);
    EXPECT_TRUE(owner->reasons.empty()) << "asking for what is there already does nothing";
    state->request(without(Kind::sound), device);
    ASSERT_EQ(owner->reasons, std::vector<std::string>{"change the permissions of Kitchen on this computer"});
    // A second request, confirmed after the first, keeps the first one's switch.
    state->request(without(Kind::terminal), device);
    // Both requests were made while everything was still allowed, so the second one carries sound
    // as on. Storing it whole would switch sound back on; the expected result has both off, so
    // only the switch that the second request changed may be applied.
    owner->pending[0]({true, false, std::nullopt});
    main->drain();
    owner->pending[1]({true, false, std::nullopt});
    main->drain();
    auto both = without(Kind::sound);
    both.terminal = false;
    EXPECT_EQ(store->permissions(device.id()), both);
    // Two stored changes give 2; the first request, which asked for what was already there, did
    // not count.
    EXPECT_EQ(state->version(), 2);
    EXPECT_EQ(lines.back(),
              "permissions for Kitchen (Pad) changed at this computer: Not allowed: hear the sound, open a "
              "terminal");
}

TEST_F(PermissionMenu, GuardsAgainstAConnectedDevice) {
    // Asked 1.2 s after a device's input: refused without a prompt.
    lastInput = now - 1'200'000;
    state->request(DevicePermissions::watchOnly, device);
    EXPECT_TRUE(owner->reasons.empty());
    EXPECT_EQ(state->note(),
              "Only someone at this computer can change a device's permissions. A connected device was "
              "using the keyboard or pointer just then.");
    // 1.6 s after: the prompt shows; input during it refuses the confirmed answer.
    lastInput = now - 1'600'000;
    state->request(DevicePermissions::watchOnly, device);
    EXPECT_EQ(state->note(), "");
    ASSERT_EQ(owner->pending.size(), 1u);
    // The input time moves past the moment the prompt appeared, so even a confirmed answer must
    // leave the store at everything.
    lastInput = now + 500'000;
    owner->pending[0]({true, false, std::nullopt});
    main->drain();
    EXPECT_EQ(store->permissions(device.id()), DevicePermissions::everything);
    EXPECT_EQ(state->note(),
              "Not changed: a connected device was using the keyboard or pointer while the password "
              "was asked for. Try again at this computer, or disconnect it first.");
}

TEST_F(PermissionMenu, RefusalsAndCancels) {
    owner->whyNot = "no password prompt is available";
    state->request(DevicePermissions::watchOnly, device);
    EXPECT_EQ(state->note(), "Not changed: this computer cannot ask for its password.");
    EXPECT_EQ(state->noteDetail(), "no password prompt is available");

    owner->whyNot.reset();
    state->request(DevicePermissions::watchOnly, device);
    owner->pending[0]({false, true, std::string("cancelled")});
    main->drain();
    EXPECT_EQ(state->note(), "") << "a cancelled prompt sets no note";
    EXPECT_EQ(lines.back(), "permissions for Kitchen (Pad): not changed (cancelled)");

    state->request(DevicePermissions::watchOnly, device);
    // Index 1, because the answered prompt stays at 0; the request refused through `whyNot` never
    // reached the owner. With neither flag set this is a failure, not a cancel, so a note and its
    // detail appear.
    owner->pending[1]({false, false, std::string("Authentication failure")});
    main->drain();
    EXPECT_EQ(state->note(), "The password check did not finish. The permissions were not changed.");
    EXPECT_EQ(state->noteDetail(), "Authentication failure");
    EXPECT_EQ(store->permissions(device.id()), DevicePermissions::everything);
}

TEST(PermissionStoreFailsClosed, AnUnreadableBookRefusesEveryDeviceAndKeepsTheBytes) {
    quorvane::testing::TempFolder folder;
    auto defaults = std::make_shared<platform::Defaults>(folder / "host.json");
    defaults->set("devicePermissions", "not a book");
    DevicePermissionStore store(defaults, std::make_shared<HostPreferences>(defaults), nullptr);
    // A device with no entry in a readable book gets everything, as the tests above show, so
    // damage must not be treated as an empty book.
    EXPECT_EQ(store.permissions("K1"), DevicePermissions::all(false));
    EXPECT_EQ(store.verdict(DeviceAct::input, "K1", false), DeviceVerdict::notAllowed);
    EXPECT_EQ(defaults->value("devicePermissions"), nlohmann::json("not a book"));
}

} // namespace
} // namespace quorvane::host
