// The host's apps as one feature, as the model makes it: a pinned app waiting for its session (an "open"
// link) is given up once the user opens an app some other way, from the app list or from the Dock, so the
// session does not open a second app after it.
#include "Client/Core/Connection.hpp"
#include "Client/Features/Apps/PendingApps.hpp"
#include "Client/Features/Apps/PinStore.hpp"
#include "Client/Features/Apps/RemoteApps.hpp"
#include "Client/Features/Apps/RemoteDock.hpp"
#include "Client/Model/Entry.hpp"
#include "ClientTests/Model/ModelFixture.hpp"
#include "QuorvaneKitTests/Session/ClientSessionFixture.hpp"

#include "QuorvaneKit/Protocol/AppList.hpp"
#include "QuorvaneKit/Protocol/DockMessages.hpp"

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;
using quorvane::testing::FakeDatagrams;
using quorvane::testing::HostEnd;
using quorvane::testing::TempFolder;

namespace {

struct AppsFeatureModel : ModelFixture {
    TempFolder guardFolder;
    DeviceKey hostKey;
    std::shared_ptr<platform::ManualQueue> hostQ = platform::ManualQueue::make("host", main->clock());
    std::shared_ptr<HostEnd> hostEnd = std::make_shared<HostEnd>(
        hostKey, std::make_shared<HandshakeReplayGuard>(guardFolder / "replay"), hostQ);
    std::shared_ptr<ClientModel> model;

    void TearDown() override {
        if (model) model->connection()->disconnect();
        settle();
        model.reset();
        settle();
        for (const auto& queue : {hostQ, sessionQueue, main})
            queue->close();
        ModelFixture::TearDown();
    }
    void settle() {
        for (int i = 0; i < 50; ++i)
            if (sessionQueue->drain() + hostQ->drain() + main->drain() == 0) break;
    }
    // Opens the pinned app by its link: the session connects to a host that lists its apps and has a Dock,
    // with the open still waiting to hear whether the host is locked.
    void connectWithAnOpenPending() {
        sessionConnector = hostEnd;
        sessionDatagrams = std::make_shared<FakeDatagrams>();
        model = ClientModel::make(environment({}));
        const SavedHost studio("Studio", hostKey.publicKeyBytes(), {"10.0.0.5"});
        model->savedHosts()->setPaired({studio});
        const InstalledApp editor{"1", "Editor", "org.example.Editor", "/e.desktop", "k"};
        model->pins()->update([&](AppPins& pins) { pins.pin(editor, studio.id(), {}); });
        model->entry().open("quorvane://open?host=Studio&app=" + Entry::pinID(editor.bundleID, editor.path));
        main->advance(std::chrono::milliseconds(350));
        settle();
        ASSERT_TRUE(hostEnd->channel);
        hostEnd->channel->send(studioAck(Capabilities::appList | Capabilities::dock));
        settle();
        ASSERT_TRUE(model->connection()->connected());
        ASSERT_TRUE(model->pendingApps()->step());
    }
};

} // namespace

TEST_F(AppsFeatureModel, AnAppOpenedFromTheListOrTheDockGivesUpThePendingOpen) {
    const struct {
        const char* way;
        std::function<void(ClientModel&)> open;
    } ways[] = {
        {"from the list",
         [](ClientModel& m) {
             m.remoteApps()->openApp({"2", "Notes", "org.example.Notes", "/n.desktop", ""});
         }},
        {"from the Dock",
         [](ClientModel& m) {
             m.dock()->dock(DockApp{"org.example.Notes", "Notes"}, DockAction::open);
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.way);
        ASSERT_NO_FATAL_FAILURE(connectWithAnOpenPending());
        way.open(*model);
        settle();
        EXPECT_FALSE(model->pendingApps()->step());
        model->connection()->disconnect();
        settle();
        model.reset();
        settle();
    }
}
