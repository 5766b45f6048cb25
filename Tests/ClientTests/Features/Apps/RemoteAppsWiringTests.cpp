// The app list as the model assembles it: the session's replies reach it, and the window's "Apps…" command
// opens it only for a host that lists its apps.
#include "Client/Features/Apps/RemoteApps.hpp"
#include "Client/Views/ScreenControls.hpp"
#include "ClientTests/Model/ModelFixture.hpp"

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;

namespace {

struct RemoteAppsWiring : ModelFixture {};

} // namespace

TEST_F(RemoteAppsWiring, RepliesOfTheSessionReachTheModelsAppList) {
    runSessions = false;
    auto model = start();
    model->savedHosts()->setPaired({host("Studio", 1)});
    ScreenControls controls(*model, standard, nullptr);
    model->connection()->connect("Studio");
    advance(0.35);
    report(*model, ClientSession::Phase::connected());
    run();

    // This host said nothing of an app list: the command does nothing.
    EXPECT_FALSE(controls.facts().hostHasAppList);
    controls.run(Command::apps);
    run();
    EXPECT_FALSE(model->remoteApps()->shown());

    const InstalledApp editor{"000000000000000000000001", "Editor", "org.example.Editor", "/e.desktop",
                              "k@1"};
    model->connection()->session()->replies()->received(
        AppListReply{std::vector<InstalledApp>{editor}, {}, {}});
    run();
    ASSERT_TRUE(model->remoteApps()->apps());
    EXPECT_EQ(model->remoteApps()->apps()->front(), editor);
}
