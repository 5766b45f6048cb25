/*
 * Pins and unpins one row of the app list sheet, with a link of fixed answers and a queue run by
 * hand. Each toggle is checked twice: in the order and text of the rows, and in the pin store
 * under the host's key ID.
 */
#include "Client/Core/Notices.hpp"
#include "Client/Features/Apps/AppListSheet.hpp"
#include "Client/Features/Apps/PinStore.hpp"
#include "Client/Features/Apps/RemoteApps.hpp"
#include "ClientTests/Support/ClientTestSupport.hpp"

#include "Platform/Defaults.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>

#include <filesystem>

using namespace quorvane;
using namespace quorvane::client;

TEST(AppListPins, ARightClickPinsARowToTheTopAndUnpinsIt) {
    clienttest::app();
    auto main = platform::ManualQueue::make("main");
    quorvane::testing::TempFolder folder;
    auto store = std::make_shared<platform::Defaults>(folder / "client.json");
    auto pins = std::make_shared<PinStore>(store, main);
    RemoteApps::Link link;
    link.offered = [] { return true; };
    link.hostName = [] { return std::optional<std::string>("Studio"); };
    link.ask = [](const AppListRequest&) {};
    link.open = [](const AppOpen&) {};
    link.hostLocked = [] { return false; };
    // The store files pins under this key, so the counts below must look them up by the same
    // string.
    link.hostKeyID = [] { return std::optional<std::string>("0123456789abcdef"); };
    auto apps = RemoteApps::make({main, link, Notices::make(main), {}, {}, pins});
    // Has to run after each step whose result is read back: the queue's work first, then Qt's
    // events, once each.
    const auto settle = [&] {
        main->drain();
        QCoreApplication::processEvents();
    };
    apps->showAppList();
    AppListSheet sheet(apps, main);
    sheet.show();
    settle();
    EXPECT_EQ(sheet.pinChoice(0), "") << "no rows yet";
    std::vector<InstalledApp> list;
    for (const char* name : {"Calculator", "Files", "Terminal", "Text Editor"})
        list.push_back(InstalledApp{std::string("id-") + name, name, std::string("org.example.") + name,
                                    std::string("/usr/share/applications/") + name + ".desktop", name});
    apps->appListReceived(AppListReply{list, {}, {}});
    settle();
    ASSERT_EQ(sheet.list()->count(), 4);
    EXPECT_EQ(sheet.pinChoice(2), "Pin to the Top");
    // Sorted by name, row 2 is Terminal. Pinned, it moves to row 0 and Calculator slides down to
    // row 1.
    sheet.togglePin(2);
    settle();
    const auto rowText = [&](int row) { return sheet.list()->item(row)->text().toStdString(); };
    EXPECT_EQ(rowText(0), "Terminal  \u2022  Pinned");
    EXPECT_EQ(rowText(1), "Calculator");
    EXPECT_EQ(sheet.pinChoice(0), "Unpin");
    EXPECT_EQ(pins->all().pins("0123456789abcdef").size(), 1u);

    const auto screens = std::filesystem::current_path() / "screens";
    std::filesystem::create_directories(screens);
    EXPECT_TRUE(sheet.grab().save(QString::fromStdString((screens / "app-list-pinned.png").string())));

    // Rows are numbered as they stand now, so Terminal is 0 here and no longer 2.
    sheet.togglePin(0);
    settle();
    EXPECT_EQ(rowText(0), "Calculator");
    EXPECT_TRUE(pins->all().pins("0123456789abcdef").empty());
}
