// The update check through the viewer's window as the program assembles it, started with a test feed: the
// home screen's notice and its link, "Check for Updates…" and its answers, and the settings' Updates section.

#include "Client/App/SettingsWiring.hpp"
#include "Client/Core/Updates.hpp"
#include "ClientTests/App/LiveViewer.hpp"
#include "QuorvaneKit/Base/Json.hpp"
#include "Support/ScopedVariable.hpp"
#include "Support/Screens.hpp"
#include "Support/StandInOpener.hpp"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>

#include <fstream>

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;

// Named: the test files are compiled in batches, where file-local names would meet.
namespace viewerupdate {

// Saves the widget as an image under the "viewer-update" screens folder. The pictures are for
// people to look at: no test here compares them, so a changed layout fails only where a text or a
// visibility is expected as well.
void picture(QWidget* widget, const std::string& file) {
    quorvane::testing::saveScreen(widget, quorvane::testing::screenFolder("viewer-update") / file,
                                  std::chrono::milliseconds(300));
}

// Finds a command by its exact text among the direct entries of the Help menu; submenus are not
// searched. QAction::text() keeps any mnemonic "&", and "…" is one character, not three dots, so a
// title that differs in either gives null.
QAction* helpItem(MainWindow& window, const QString& title) {
    for (QAction* top : window.menuBar()->actions())
        if (top->text() == "Help" && top->menu())
            for (QAction* a : top->menu()->actions())
                if (a->text() == title) return a;
    return nullptr;
}

// Replaces the whole file, or creates it again after a test has removed it. The stream is a
// temporary, so it is flushed and closed at the end of the statement, before the caller can start
// a check.
void writeFeed(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::trunc) << text;
}

// In the raw string the \n stays a JSON escape, so it becomes a line break only when the feed is
// parsed. The notes then have two lines, and the notice is expected to show just the first.
constexpr const char* newer =
    R"({"linux":{"version":"9.9","url":"https://quorvane.app/download/9.9","notes":"Sharper text on every screen.\nAnd more."}})";
// The version the viewer under test reports as its own, so the comparison comes out equal and
// there is nothing to offer.
constexpr const char* same = R"({"linux":{"version":"0.1.0"}})";

// Members are initialised in the order they are declared: the application comes before any widget,
// and `feeds` must stay above `feed`, whose path is built from it. The viewers are locals of the
// test bodies, so they are gone before the folder is.
struct ViewerUpdateDisplay : ::testing::Test {
    QApplication& app = clienttest::app();
    quorvane::testing::TempFolder feeds;
    std::filesystem::path feed = feeds / "version.json";

    // Writes the feed first, so that the file is already there for the check the viewer makes on
    // its own as it starts.
    std::unique_ptr<LiveViewer> start(const std::string& text) {
        writeFeed(feed, text);
        return std::make_unique<LiveViewer>(nullptr,
                                            std::vector<std::string>{"--update-feed", feed.string()});
    }
    // Closes the alert the window raised, if any, and tells its texts.
    static std::pair<std::string, std::string> answer(MainWindow& window) {
        QMessageBox* box = window.lastAlert();
        // lastAlert() can still give a box that was closed earlier, so only a visible one counts.
        // The empty pair is what the tests read as "no alert was raised".
        if (!box || !box->isVisible()) return {};
        std::pair<std::string, std::string> out{box->text().toStdString(),
                                                box->informativeText().toStdString()};
        return out;
    }
};

TEST_F(ViewerUpdateDisplay, TheHomeScreenShowsTheOfferAndItsLinkOpensTheDownloadPage) {
    auto viewer = start(newer);
    viewer->pair();
    auto* notice = viewer->homeScreen->findChild<QFrame*>("update-notice");
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(viewer->homeScreen->findChild<QLabel*>("update-sentence")->text(),
              "\u2b07  Quorvane 9.9 is available.");
    EXPECT_EQ(viewer->homeScreen->findChild<QLabel*>("update-notes")->text(),
              "Sharper text on every screen.");
    auto* link = viewer->homeScreen->findChild<QPushButton*>("update-link");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->text(), "Get it from quorvane.app");
    EXPECT_TRUE(viewer->logged(
        "update: this is 0.1.0; Quorvane 9.9 is available. Link: https://quorvane.app/download/9.9"));
    picture(viewer->window, "home-offer.png");

    // The link goes to the desktop's opener; where it is not installed, to the browser the environment names;
    // on a desktop with neither, the alert gives the address to copy.
    {
        quorvane::testing::StandInOpener opener;
        link->click();
        // The opener's record may come later than the click, so it is polled for, and the viewer
        // is settled on each try to let its queued work go on.
        ASSERT_TRUE(quorvane::testing::eventually([&] {
            viewer->settle();
            return !opener.opened().empty();
        }));
        EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://quorvane.app/download/9.9"});
    }
    // This folder is never created, so a search of PATH finds no program. Both variables hold to
    // the end of the test, and so cover the two blocks below.
    const quorvane::testing::ScopedVariable path("PATH", (feeds / "no-programs").string());
    // A default browser set on the machine that runs the tests could otherwise take the link.
    const quorvane::testing::ScopedVariable otherBrowser("DEFAULT_BROWSER", std::nullopt);
    {
        quorvane::testing::StandInOpener browser;
        const quorvane::testing::ScopedVariable noOpener("PATH", (feeds / "no-programs").string());
        const quorvane::testing::ScopedVariable named("BROWSER", browser.program().string());
        link->click();
        ASSERT_TRUE(quorvane::testing::eventually([&] {
            viewer->settle();
            return !browser.opened().empty();
        }));
        EXPECT_EQ(browser.opened(), std::vector<std::string>{"https://quorvane.app/download/9.9"});
    }
    {
        const quorvane::testing::ScopedVariable none("BROWSER", std::nullopt);
        link->click();
        viewer->settle();
        QMessageBox* said = nullptr;
        // This alert is looked up by object name among all top-level widgets, not through
        // lastAlert(). The cast relies on that name being given to a message box.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "nothing-to-open" && w->isVisible()) said = static_cast<QMessageBox*>(w);
        ASSERT_TRUE(said);
        EXPECT_EQ(said->text().toStdString(), "No web browser is set up on this computer.");
        EXPECT_EQ(said->informativeText().toStdString(), "https://quorvane.app/download/9.9");
        said->close();
    }

    // "Check for Updates…" that finds the same offer raises no alert: the notice shows it.
    QAction* check = helpItem(*viewer->window, "Check for Updates…");
    ASSERT_TRUE(check);
    ASSERT_TRUE(check->isEnabled());
    check->trigger();
    viewer->settle();
    EXPECT_EQ(answer(*viewer->window), (std::pair<std::string, std::string>{}));
    EXPECT_TRUE(notice->isVisible());
}

// One viewer goes through three states of the same file: equal version, file missing, newer
// version. It works only because each check reads the feed afresh.
TEST_F(ViewerUpdateDisplay, CheckForUpdatesAnswersNothingNewerOrThatItCouldNotAsk) {
    auto viewer = start(same);
    auto* notice = viewer->homeScreen->findChild<QFrame*>("update-notice");
    EXPECT_FALSE(notice->isVisible());
    QAction* check = helpItem(*viewer->window, "Check for Updates…");
    ASSERT_TRUE(check);
    check->trigger();
    viewer->settle();
    EXPECT_EQ(answer(*viewer->window),
              (std::pair<std::string, std::string>{"Quorvane is up to date",
                                                   "Quorvane 0.1.0 is the newest version."}));
    picture(viewer->window->lastAlert(), "up-to-date.png");
    // A box left visible would be taken for the answer to the next check.
    viewer->window->lastAlert()->close();

    // A missing file makes the check fail, and the alert then speaks of the website just as it
    // would for a real feed.
    std::filesystem::remove(feed);
    check->trigger();
    viewer->settle();
    EXPECT_EQ(answer(*viewer->window), (std::pair<std::string, std::string>{
                                           "Could not look for a new version",
                                           "Quorvane could not reach quorvane.app. Try again later."}));
    viewer->window->lastAlert()->close();
    // A failed check also ends the menu's request; it does not stay pending.
    EXPECT_FALSE(viewer->model->updates()->checkAsked());

    // A newer version found from the menu shows as the notice, with no alert.
    writeFeed(feed, newer);
    check->trigger();
    viewer->settle();
    EXPECT_EQ(answer(*viewer->window), (std::pair<std::string, std::string>{}));
    EXPECT_TRUE(notice->isVisible());

    // During a session the command is disabled.
    viewer->goLive();
    EXPECT_FALSE(check->isEnabled());
}

TEST_F(ViewerUpdateDisplay, TheSettingsSwitchChecksNowAndTurnsTheCheckOffWhichTheMenuThenSays) {
    // Without a test feed, on the user's own stored choice (this fixture's viewer has no web fetcher: a
    // check it makes fails at once).
    LiveViewer viewer;
    auto* wiring = viewer.assembly->settings();
    ASSERT_TRUE(wiring);
    wiring->openSettings();
    viewer.settle();
    auto* settings = wiring->settingsWindow();
    ASSERT_TRUE(settings);
    auto* lookFor = settings->findChild<QCheckBox*>("look-for-updates");
    auto* checkNow = settings->findChild<QPushButton*>("check-now");
    auto* note = settings->findChild<QLabel*>("update-note");
    ASSERT_TRUE(lookFor && checkNow && note);
    // Nothing has been stored by the test, so this is the default: checking is on.
    EXPECT_TRUE(lookFor->isChecked());
    EXPECT_TRUE(checkNow->isVisible());
    EXPECT_TRUE(note->isVisible());
    // The viewer's own check at the start has already failed, before any button is pressed. Only
    // the fixed beginning of the sentence is compared.
    EXPECT_TRUE(note->text().startsWith("Could not ask the website at ")) << note->text().toStdString();
    // Needed for the picture alone: a widget scrolled out of sight still counts as visible to Qt.
    if (auto* scroll = settings->findChild<QScrollArea*>()) scroll->ensureWidgetVisible(note);
    picture(settings, "settings-updates.png");

    // Counts the log lines that begin with "update: ". The click must add exactly one, even though
    // its check fails: with 1 line before, 2 are expected after.
    const auto before = std::count_if(viewer.lines.begin(), viewer.lines.end(),
                                      [](const std::string& l) { return l.rfind("update: ", 0) == 0; });
    checkNow->click();
    viewer.settle();
    EXPECT_EQ(std::count_if(viewer.lines.begin(), viewer.lines.end(),
                            [](const std::string& l) { return l.rfind("update: ", 0) == 0; }),
              before + 1);

    // The box was checked, so this click turns it off. The choice is stored as an explicit false,
    // and the button and the note are hidden with it.
    lookFor->click();
    viewer.settle();
    EXPECT_EQ(viewer.standard->value("updateCheck"), nlohmann::json(false));
    EXPECT_FALSE(checkNow->isVisible());
    EXPECT_FALSE(note->isVisible());

    // The menu now says the check is off, and its "Settings…" opens the settings window.
    settings->close();
    viewer.settle();
    // The command still responds while the check is off; it explains the setting instead of asking
    // the feed.
    helpItem(*viewer.window, "Check for Updates…")->trigger();
    viewer.settle();
    QMessageBox* box = viewer.window->lastAlert();
    ASSERT_TRUE(box && box->isVisible());
    EXPECT_EQ(box->text(), "Quorvane does not look for new versions");
    EXPECT_EQ(box->informativeText(), "Turn on \u201cLook for new versions\u201d in Settings to look now.");
    EXPECT_FALSE(viewer.model->updates()->checkAsked());
    QAbstractButton* open = nullptr;
    // The button is picked by its label, which must match to the letter, with the single ellipsis
    // character.
    for (QAbstractButton* b : box->buttons())
        if (b->text() == "Settings\u2026") open = b;
    ASSERT_TRUE(open);
    picture(box, "switched-off.png");
    open->click();
    viewer.settle();
    // The window is asked for again because the earlier pointer may not outlive the close above.
    ASSERT_TRUE(wiring->settingsWindow());
    EXPECT_TRUE(wiring->settingsWindow()->isVisible());
}

} // namespace viewerupdate
