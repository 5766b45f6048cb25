// The Help menu's links through the viewer's window as the program assembles it, opened by a stand-in for the
// desktop's opener: a link the desktop cannot open is said in the window with the address to copy, whether no
// program takes it or the one that does fails. (The walk of every control opens them where the opener
// succeeds.)

#include "ClientTests/App/LiveViewer.hpp"
#include "Support/Inbox.hpp"
#include "Support/StandInOpener.hpp"

#include <QAbstractButton>
#include <QClipboard>
#include <QMessageBox>

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;

// Named: the test files are compiled in batches, where file-local names would meet.
namespace viewerlinks {

QMessageBox* nothingToOpen() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "nothing-to-open" && w->isVisible()) return static_cast<QMessageBox*>(w);
    return nullptr;
}

// Chooses a Help item and waits for the opener to have been given the address and the viewer to have raised
// its alert.
QMessageBox* chooseHelp(LiveViewer& viewer, quorvane::testing::StandInOpener& opener, const QString& title) {
    const std::size_t before = opener.opened().size();
    QAction* item = menuBarItem(viewer.window->menuBar(), {"Help", title});
    EXPECT_TRUE(item) << title.toStdString();
    if (!item) return nullptr;
    item->trigger();
    QMessageBox* said = nullptr;
    EXPECT_TRUE(quorvane::testing::eventually(
        [&] {
            viewer.settle();
            return opener.opened().size() > before && (said = nothingToOpen()) != nullptr;
        },
        std::chrono::seconds(20)));
    return said;
}

} // namespace viewerlinks

using namespace viewerlinks;

TEST(ViewerLinksDisplay, AHelpLinkTheDesktopCannotOpenIsSaidWithTheAddressToCopy) {
    clienttest::app();
    LiveViewer viewer;
    // No program on this desktop takes a web address (xdg-open's 3).
    quorvane::testing::StandInOpener opener(3);
    QMessageBox* said = chooseHelp(viewer, opener, "Quorvane Guide");
    ASSERT_TRUE(said);
    EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://quorvane.app/guide"});
    EXPECT_EQ(said->text().toStdString(), "No web browser is set up on this computer.");
    EXPECT_EQ(said->informativeText().toStdString(), "https://quorvane.app/guide");
    QAbstractButton* copy = nullptr;
    for (QAbstractButton* button : said->buttons())
        if (button->text() == "Copy the Address") copy = button;
    ASSERT_TRUE(copy);
    copy->click();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "https://quorvane.app/guide");
    said->close();
    viewer.settle();

    // The desktop's browser is there but fails.
    opener.endWith(4);
    said = chooseHelp(viewer, opener, "Send Feedback…");
    ASSERT_TRUE(said);
    EXPECT_EQ(said->text().toStdString(), "This computer could not open the address.");
    EXPECT_EQ(said->informativeText().toStdString(), opener.opened().back());
    EXPECT_TRUE(said->informativeText().startsWith("https://")) << said->informativeText().toStdString();
    said->close();
    viewer.settle();
}
