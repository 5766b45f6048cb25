/*
 * Checks the rules that decide whether input reaches a host, without a window or a network. A
 * Model hands Watching a set of hooks and a fake session, both of which only write to the Model's
 * lists and counters. A test first calls prepare() with a session, then changes the permissions or
 * the Hands Off state, and reads from the records what was sent, logged and shown. Each test
 * builds its own Model, so no record carries over from one test to the next.
 */
#include "Client/Session/Watching.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::client;

namespace {

// The hooks capture this and each Session keeps a reference to its Model, so a Model must stay
// where it was built and outlive its sessions. A copy's hooks would still write into the
// original's lists.
struct Model {
    std::vector<std::string> lines, notices;
    std::vector<InputEvent> sent;
    std::vector<bool> sessionWatchOnly;
    std::vector<double> volumes;
    std::function<void()> heldBackHandler;
    int barsHidden = 0, viewports = 0, captureStopped = 0;
    KindText kind;
    // Declared last, so the lists its hooks write to are built before it and destroyed after it.
    Watching watching;

    Model()
        : watching(Watching::Hooks{
              .showNotice = [this](const std::string& t, double) { notices.push_back(t); },
              .log = [this](std::string_view l) { lines.emplace_back(l); },
              .closeFileBrowser = {},
              .stopSystemShortcutCapture = [this] { ++captureStopped; },
              .hideControlBars = [this] { ++barsHidden; },
              .resendViewport = [this] { ++viewports; },
              .hideKeyboard = {},
              .stopTyping = {},
              .typing = {},
          }) {}

    // A session that keeps what the rules tell it in the model's lists.
    struct Session final : SessionHandle {
        Session(Model& model, std::string host) : m(model), host(std::move(host)) {}
        std::string hostName() const override { return host; }
        KindText hostKind() const override { return m.kind; }
        void setWatchOnly(bool on) override { m.sessionWatchOnly.push_back(on); }
        void setVolume(double v) override { m.volumes.push_back(v); }
        void send(const InputEvent& e) override { m.sent.push_back(e); }
        void onHeldBack(std::function<void()> f) override { m.heldBackHandler = std::move(f); }
        Model& m;
        std::string host;
    };
    // Each call makes a new session, but all of them write to the same lists, so back() is the
    // latest entry from whichever session wrote last.
    std::shared_ptr<SessionHandle> session(std::string host = "Studio") {
        return std::make_shared<Session>(*this, std::move(host));
    }
};

} // namespace

TEST(Watching, InputIsDroppedWithoutASessionOrWithoutControl) {
    Model m;
    EXPECT_FALSE(m.watching.send(InputEvent::key(0, true)));
    m.watching.prepare(m.session(), true);
    EXPECT_TRUE(m.watching.send(InputEvent::key(0, true)));
    m.watching.permissionsReceived(DevicePermissions::watchOnly);
    EXPECT_FALSE(m.watching.send(InputEvent::key(0, false)));
    m.watching.sessionGone();
    // Full permissions cannot stand in for a session: after sessionGone() the send still returns
    // false, and the one event counted is the key press from before.
    m.watching.permissionsReceived(DevicePermissions::everything);
    EXPECT_FALSE(m.watching.send(InputEvent::key(0, false)));
    EXPECT_EQ(m.sent.size(), 1u);
}

TEST(Watching, PermissionsLogOnceAndWordTheNotice) {
    Model m;
    m.watching.prepare(m.session(), true);
    m.watching.phase = Watching::Phase::connected;
    m.watching.permissionsReceived(DevicePermissions::watchOnly);
    ASSERT_EQ(m.lines.size(), 1u);
    EXPECT_EQ(m.lines[0],
              "permissions: this device may not control, clipboardFromMac, clipboardToMac, filesToMac, "
              "filesFromMac, terminal");
    EXPECT_EQ(m.notices.back(), "That computer now lets this device watch only");
    EXPECT_EQ(m.barsHidden, 1);
    EXPECT_EQ(m.viewports, 1);
    EXPECT_EQ(m.captureStopped, 1);
    EXPECT_EQ(m.watching.watchOnlyNotice(), "That computer lets this device watch only.");
    m.watching.permissionsReceived(DevicePermissions::watchOnly);
    EXPECT_EQ(m.lines.size(), 1u);
    m.kind = "PC";
    auto noTerminal = DevicePermissions::everything;
    noTerminal.terminal = false;
    // Two things differ from before: control is back and the terminal is still withheld. The
    // notice speaks of control, and it says "That computer" although the kind is now "PC".
    m.watching.permissionsReceived(noTerminal);
    EXPECT_EQ(m.notices.back(), "That computer now lets this device control it");
    m.watching.permissionsReceived(DevicePermissions::everything);
    EXPECT_EQ(m.notices.back(), "That computer now lets this device do more");
    m.watching.permissionsReceived(noTerminal);
    EXPECT_EQ(m.notices.back(), "That computer does not let this device open a terminal");
}

TEST(Watching, HandsOffFollowsTheNextHostAndReachesTheSession) {
    Model m;
    m.watching.handsOffNext = "Studio";
    m.watching.prepare(m.session("Studio"), true);
    EXPECT_TRUE(m.watching.watchOnly());
    EXPECT_FALSE(m.watching.handsOffNext);
    EXPECT_EQ(m.sessionWatchOnly.back(), true);
    EXPECT_EQ(m.lines.back(), "hands off: on; nothing done here goes to the host");
    ASSERT_TRUE(m.heldBackHandler);
    m.heldBackHandler();
    EXPECT_EQ(m.notices.back(), "Hands Off: that did not go to the computer");
    m.watching.prepare(m.session("Other"), false); // a retry keeps it
    EXPECT_TRUE(m.watching.watchOnly());
    // With true and no handsOffNext waiting, prepare() starts afresh and Hands Off ends. The call
    // with false kept it even though the host name had changed.
    m.watching.prepare(m.session("Other"), true);
    EXPECT_FALSE(m.watching.watchOnly());
    // A volume above the range is cut to 1.0 before the session hears of it.
    m.watching.setSoundVolume(1.7);
    EXPECT_EQ(m.volumes.back(), 1.0);
}
