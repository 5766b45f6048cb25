// Dock requests through a session's own dispatch: the device's permissions and the lock decide, the Dock
// provider answers on the control channel, and the session's end ends its feed.
#include "../Session/SessionFixture.hpp"

#include "Host/Apps/DockRequests.hpp"

namespace quorvane::host::testing {
namespace {

// Gives each test a paired laptop with every permission, connected through a real session to a
// Dock that knows one app. The desktop behind it is plain values, so a test changes what the Dock
// sees by assigning to windows and reads what it did from closed.
class SessionDockTest : public SessionFixture {
protected:
    const Device laptop = Device{DeviceKey(), "Laptop"};
    std::shared_ptr<Client> client;
    std::string keyID;
    std::vector<std::string> closed;
    std::vector<platform::HostWindow> windows;

    void SetUp() override {
        platform::HostWindow editorWindow;
        editorWindow.id = 40;
        editorWindow.app = "Editor";
        editorWindow.pid = 400;
        editorWindow.focused = true;
        windows = {editorWindow};
        {
            AppSource source;
            source.scan = [] {
                platform::DesktopApp editor;
                editor.id = "org.example.Editor.desktop";
                editor.name = "Editor";
                editor.entry = "/usr/share/applications/org.example.Editor.desktop";
                editor.command = {"editor"};
                return std::vector<platform::DesktopApp>{editor};
            };
            source.iconPNG = [](const platform::DesktopApp&, int) { return std::optional(Bytes(10, 1)); };
            DockProvider::Parts parts;
            parts.catalog = AppCatalog::make(queue, source, [](const std::string&) {});
            // The list is read through this on each call, so a later change to windows shows at
            // the provider's next look.
            parts.source.windows = [this] { return std::optional(windows); };
            parts.source.close = [this](std::uint32_t id) {
                // The close is only noted: window 40 stays in windows, so the Dock's picture of
                // the desktop does not change after a quit.
                closed.push_back(std::to_string(id));
                return true;
            };
            // The feature is in the list before the sessions start and the client says hello,
            // because the first test expects the hello's answer to name the dock capability.
            environment->featureList.push_back(
                std::make_shared<DockFeature>(DockProvider::make(std::move(parts))));
        }
        startSessions();
        keyID = pair(laptop);
        permissions->set(DevicePermissions::everything, keyID);
        client = connect(laptop, helloFor("Laptop"));
        ASSERT_TRUE(client->last<HelloAck>());
    }
    // Runs the queued work, then takes the lists out of everything heard and empties the inbox.
    // Each call therefore returns only what came since the one before, and calling it is also how
    // the tests let a sent message take effect.
    std::vector<DockList> lists() {
        queue->drain();
        std::vector<DockList> out;
        for (const auto& m : client->heard)
            if (const auto* l = m.as<DockList>()) out.push_back(*l);
        client->heard.clear();
        return out;
    }
    bool logged(const std::string& line) const {
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }
};

TEST_F(SessionDockTest, ListsAndActsWhileTheDeviceMayControlAndLogsWhyNotOtherwise) {
    EXPECT_TRUE(client->last<HelloAck>()->capabilities.contains(Capabilities::dock));
    client->channel->send(ControlMessage(DockRequest{true, {}}));
    auto heard = lists();
    ASSERT_EQ(heard.size(), 1u);
    ASSERT_EQ(heard[0].apps.size(), 1u);
    // The id has lost the ".desktop" ending the scan gave it. The icon key is compared with
    // itself, so only the icon's bytes are checked, not how the key is made.
    EXPECT_EQ(heard[0].apps[0],
              (DockApp{"org.example.Editor", "Editor", true, true, heard[0].apps[0].iconKey, Bytes(10, 1)}));
    client->channel->send(ControlMessage(DockAction{"org.example.Editor", "quit"}));
    EXPECT_TRUE(lists().empty());
    // A quit becomes a close of each window the app owns: Editor has window 40 alone, hence "1 of
    // 1" in the log.
    EXPECT_EQ(closed, (std::vector<std::string>{"40"}));
    EXPECT_TRUE(logged("dock: asked org.example.Editor to quit (1 of 1)"));

    // The permission changes under an open connection, so the next request and action must be
    // judged by the new value, not by the one at connect.
    permissions->set(DevicePermissions::watchOnly, keyID);
    client->channel->send(ControlMessage(DockRequest{true, {}}));
    client->channel->send(ControlMessage(DockAction{"org.example.Editor", "quit"}));
    EXPECT_TRUE(lists().empty());
    EXPECT_TRUE(logged("dock: not sent: this device may not control this computer"));
    EXPECT_TRUE(
        logged("dock: quit of org.example.Editor refused: this device may not control this computer"));
    EXPECT_EQ(closed.size(), 1u);
}

TEST_F(SessionDockTest, AWatchingDeviceThatLosesControlGetsNoMoreLists) {
    client->channel->send(ControlMessage(DockRequest{true, {}}));
    ASSERT_EQ(lists().size(), 1u);
    permissions->set(DevicePermissions::watchOnly, keyID);
    // Emptying the windows gives the provider a change to report. Without it the silence below
    // could just mean that nothing was new.
    windows.clear();
    queue->advance(DockProvider::lookEvery * 3);
    EXPECT_TRUE(lists().empty());
}

} // namespace
} // namespace quorvane::host::testing
