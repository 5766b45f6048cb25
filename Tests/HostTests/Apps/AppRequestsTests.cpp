// App-list requests through a session's own dispatch: the device's permissions and the lock decide, the
// catalog answers on the control channel.
#include "../Session/SessionFixture.hpp"

#include "Host/Apps/AppRequests.hpp"

namespace quorvane::host::testing {
namespace {

// The catalog here is built from a source of plain functions: one fixed app, an icon of ten bytes,
// and a launch that records instead of running. A test can therefore tell an open that was refused
// from one that went through without starting a process.
class SessionAppsTest : public SessionFixture {
protected:
    const Device laptop = Device{DeviceKey(), "Laptop"};
    std::shared_ptr<Client> client;
    std::string keyID;
    // Every command that reached the launch function, in order. A refused open must leave its size
    // unchanged.
    std::vector<std::vector<std::string>> launched;

    void SetUp() override {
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
            source.reread = [](const platform::DesktopApp& app) { return std::optional(app); };
            source.iconPNG = [](const platform::DesktopApp&, int) { return std::optional(Bytes(10, 1)); };
            // Returning no string counts as a launch that went through: the open test expects no
            // reply after it.
            source.launch = [this](const std::vector<std::string>& command) {
                launched.push_back(command);
                return std::optional<std::string>();
            };
            environment->featureList.push_back(std::make_shared<AppListFeature>(
                AppCatalog::make(queue, source, [this](const std::string& line) { logs.push_back(line); })));
        }
        startSessions();
        keyID = pair(laptop);
        // Permissions are filed under the key id that pairing returns, so they are set after
        // pair() and here before the device connects.
        permissions->set(DevicePermissions::everything, keyID);
        client = connect(laptop, helloFor("Laptop"));
        ASSERT_TRUE(client->last<HelloAck>());
    }
    // Drains the queue first so that answers still waiting are delivered, then empties what the
    // client heard. Each call thus returns the replies since the call before, and messages of
    // other kinds are dropped with them.
    std::vector<AppListReply> replies() {
        queue->drain();
        std::vector<AppListReply> out;
        for (const auto& m : client->heard)
            if (const auto* r = m.as<AppListReply>()) out.push_back(*r);
        client->heard.clear();
        return out;
    }
    bool logged(const std::string& line) const {
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }
};

TEST_F(SessionAppsTest, ListsIconsAndOpensWhileTheDeviceMayAndSaysWhyNotOtherwise) {
    EXPECT_TRUE(client->last<HelloAck>()->capabilities.contains(Capabilities::appList));
    client->channel->send(ControlMessage(AppListRequest{true, {}}));
    auto heard = replies();
    ASSERT_EQ(heard.size(), 1u);
    ASSERT_TRUE(heard[0].apps && heard[0].apps->size() == 1u);
    const auto editor = heard[0].apps->front();
    EXPECT_EQ(editor.name, "Editor");

    client->channel->send(ControlMessage(AppListRequest{false, {editor.id}}));
    heard = replies();
    ASSERT_EQ(heard.size(), 1u);
    ASSERT_TRUE(heard[0].icons);
    EXPECT_EQ(heard[0].icons->size(), 1u);

    client->channel->send(ControlMessage(AppOpen{editor.id}));
    // A successful open is silent on the control channel; the recorded command is the evidence
    // that it worked.
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(launched, (std::vector<std::vector<std::string>>{{"editor"}}));
    client->channel->send(ControlMessage(AppOpen{"not-an-id"}));
    heard = replies();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].note, "That app is not on the computer's list any more.");

    // Locked: a list is answered with the sentence and no apps, icons are not answered, opening is refused.
    lock->isLocked = true;
    // Three requests go out before one drain, and two replies are expected: the first answers the
    // list, the second the open. The icon request between them adds none.
    client->channel->send(ControlMessage(AppListRequest{true, {}}));
    client->channel->send(ControlMessage(AppListRequest{false, {editor.id}}));
    client->channel->send(ControlMessage(AppOpen{editor.id}));
    heard = replies();
    ASSERT_EQ(heard.size(), 2u);
    // The list refusal carries an empty vector, a list with no apps in it, while the open refusal
    // below carries no list at all. The comparison tells the two apart.
    EXPECT_EQ(heard[0],
              (AppListReply{
                  std::vector<InstalledApp>{}, {}, "The computer is locked. Unlock it to see its apps."}));
    EXPECT_EQ(heard[1], (AppListReply{{}, {}, "The computer is locked. Unlock it first."}));
    EXPECT_TRUE(logged("apps: nothing listed: this computer is locked"));
    EXPECT_TRUE(logged("apps: opening refused: this computer is locked"));
    // Still the one launch from the unlocked part of the test.
    EXPECT_EQ(launched.size(), 1u);

    // A device that may only watch.
    lock->isLocked = false;
    // The lock is taken off first, so the refusal that follows can come from the permission alone.
    permissions->set(DevicePermissions::watchOnly, keyID);
    client->channel->send(ControlMessage(AppOpen{editor.id}));
    heard = replies();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].note, "That computer lets this device watch only.");
    EXPECT_TRUE(logged("apps: opening refused: this device may not control this computer"));
    EXPECT_EQ(launched.size(), 1u);
}

} // namespace
} // namespace quorvane::host::testing
