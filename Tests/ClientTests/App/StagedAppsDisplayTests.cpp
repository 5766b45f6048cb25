// The demonstration switches of made-up app lists, pins and lock periods, read by the program's own parser
// into the window as the program assembles it: an "open" link for a made-up pin on a made-up host that is
// never dialled, the made-up lock and its notice, the all-apps sheet that opens by itself with the made-up
// list, and the app opened once the lock is over.

#include "Client/Core/Connection.hpp"
#include "Client/Core/Notices.hpp"
#include "Client/Diagnostics/StagedHosts.hpp"
#include "Client/Features/Apps/AppListSheet.hpp"
#include "Client/Features/Apps/PendingApps.hpp"
#include "Client/Features/Apps/PinStore.hpp"
#include "Client/Features/Apps/RemoteApps.hpp"
#include "Client/Model/Entry.hpp"
#include "ClientTests/App/LiveViewer.hpp"

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>

#include <filesystem>

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;

namespace stagedapps {

std::filesystem::path stagedScreens() {
    auto folder = std::filesystem::current_path() / "screens" / "staged-apps";
    std::filesystem::create_directories(folder);
    return folder;
}

void sheetPicture(QWidget* widget, const std::string& file) {
    QElapsedTimer shown;
    shown.start();
    while (shown.elapsed() < 300)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    widget->grab().save(QString::fromStdString((stagedScreens() / file).string()), "PNG");
}

AppListSheet* openSheet(QWidget* window) {
    for (auto* sheet : window->findChildren<AppListSheet*>())
        if (sheet->isVisible()) return sheet;
    return nullptr;
}

struct StagedAppsDisplay : ::testing::Test {
    QApplication& app = clienttest::app();
};

} // namespace stagedapps

using namespace stagedapps;

TEST_F(StagedAppsDisplay, AnOpenLinkOnAMadeUpHostWaitsOutTheMadeUpLockAndOpensThePin) {
    LiveViewer viewer(nullptr, {"--pretend-macs", "--pretend-pins", "--stage", "--show-apps",
                                "--pretend-locked", "5", "--pretend-locked-after", "0"});
    const auto hosts = viewer.model->standIns().hosts.value_or(std::vector<SavedHost>{});
    const auto& mini = hosts[1];
    ASSERT_EQ(mini.name, "Mac mini");
    const auto pins = viewer.model->pins()->all().pins(mini.id());
    ASSERT_EQ(pins.size(), 2u);
    const auto& calculator = pins[0];
    ASSERT_EQ(calculator.name, "Calculator");

    viewer.model->entry().open("quorvane://open?host=Mac%20mini&app=" +
                               Entry::pinID(calculator.bundleID, calculator.path));
    viewer.settle();
    EXPECT_TRUE(viewer.logged("apps: Calculator tapped on Mac mini's card"));
    viewer.wait(0.35);
    EXPECT_TRUE(viewer.logged("staged: the made-up host is not dialled; the session stays as it is"));
    EXPECT_FALSE(viewer.hostEnd->channel) << "nothing is dialled";

    viewer.wait(0.65);
    EXPECT_TRUE(viewer.logged("apps: the made-up host is locked for 5.0 s (test flag)"));
    EXPECT_EQ(viewer.model->notices()->notice(), "Opens Calculator once Mac mini is unlocked");
    EXPECT_FALSE(openSheet(viewer.window));

    // Three seconds after the session showed, the sheet opens with the made-up list.
    viewer.wait(2);
    auto* sheet = openSheet(viewer.window);
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->list()->count(), 30);
    EXPECT_EQ(sheet->emptyText(), "");
    QStringList labels;
    for (int row = 0; row < sheet->list()->count(); ++row)
        labels << sheet->list()->item(row)->data(Qt::AccessibleTextRole).toString();
    // This host's pins come first; the two apps named alike show where they lie.
    EXPECT_EQ(labels.value(0), "Calculator, pinned");
    EXPECT_EQ(labels.value(1), "Activity Monitor, pinned");
    EXPECT_TRUE(labels.contains("Siri, /Applications/Siri.app"));
    EXPECT_TRUE(labels.contains("Siri, /Applications/Siri AI.app"));
    sheet->resize(420, 520);
    sheetPicture(sheet, "made-up-app-list.png");
    // Typed into the search field: the two of that name, each with its place.
    sheet->searchField()->setText("siri");
    Q_EMIT sheet->searchField()->textEdited("siri");
    viewer.settle();
    EXPECT_EQ(sheet->list()->count(), 2);
    sheetPicture(sheet, "made-up-app-list-search.png");
    sheet->searchField()->setText("");
    Q_EMIT sheet->searchField()->textEdited("");
    viewer.settle();

    // The lock is over: the pinned app opens, and the sheet with it closes.
    viewer.wait(2.99);
    EXPECT_TRUE(viewer.model->pendingApps()->step());
    EXPECT_TRUE(openSheet(viewer.window));
    viewer.wait(0.02);
    EXPECT_FALSE(viewer.model->pendingApps()->step());
    EXPECT_TRUE(viewer.logged("apps: open Calculator (000000000000000000000002)"));
    EXPECT_EQ(viewer.model->notices()->notice(), "Opening Calculator");
    EXPECT_FALSE(openSheet(viewer.window));
    EXPECT_FALSE(viewer.model->connection()->connected());
}
