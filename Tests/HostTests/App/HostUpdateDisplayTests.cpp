// The update check through the host program's own pieces: the assembly as main makes it, started with a test
// feed, and the windows main makes over it. The menu and the settings window show the offer; their controls
// reach the checker and the browser.

#include "Host/App/HostAssembly.hpp"
#include "Host/Windows/HostWindows.hpp"
#include "Shared/MainQueue.hpp"
#include "Support/ScopedVariable.hpp"
#include "Support/Screens.hpp"
#include "Support/StandInOpener.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace quorvane::host {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::readAll;

// The members are destroyed in reverse order of declaration, so the windows go before the assembly
// they were made over, the assembly before its threads and queue, and the QApplication after all
// of these. The optionals and pointers stay empty when the test is skipped before the host is
// made.
class HostUpdateDisplay : public ::testing::Test {
protected:
    std::unique_ptr<quorvane::testing::XServer> x;
    quorvane::testing::TempFolder folder;
    std::filesystem::path log;
    std::unique_ptr<QApplication> app;
    std::shared_ptr<platform::LoopQueue> main;
    std::optional<HostThreads> threads;
    std::optional<HostAssembly> host;
    std::shared_ptr<windows::HostWindows> views;

    // The model is shut down on the main queue, as it was started there, and this thread has to
    // keep pumping for that call to run. The queue is closed after the wait, since a closed one
    // could not be relied on to run it.
    void TearDown() override {
        // The windows were built over the assembly and its threads, so they go first, before the
        // model below them shuts down.
        views.reset();
        if (host) {
            bool done = false;
            main->async([&] {
                host->model->willTerminate();
                done = true;
            });
            pumpUntil([&] { return done; }, 20s);
            main->close();
        }
        // The path is still empty when the test was skipped for want of an X server, and then
        // there is no log to print.
        if (HasFailure() && !log.empty()) std::cout << readAll(log);
    }

    // The test's thread is also Qt's thread, so nothing posted to it happens while the test merely
    // waits. The condition is tested before the time limit: one that already holds returns true
    // without handling an event, and one met by the last pass still counts. False means that the
    // limit ran out.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            // Widgets a window replaced go now, so a search finds only what it shows.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            // Event handling returns at once when nothing is pending; the pause keeps the wait
            // from taking a whole processor while the host's other threads work.
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Reads the whole log afresh, so counts add up over the test: a second check is seen as a
    // count of 2, not as another 1.
    std::size_t logCount(const std::string& line) const {
        return quorvane::testing::occurrences(readAll(log), line);
    }

    std::filesystem::path screens() const { return quorvane::testing::screenFolder("host-update"); }

    // A failed assertion or a skip in here returns from this function alone. The tests therefore
    // wrap the call in ASSERT_NO_FATAL_FAILURE and then ask IsSkipped() before they touch the
    // windows.
    void startHost(const std::string& feed) {
        x = quorvane::testing::XServer::startAny(1280, 720);
        if (!x) GTEST_SKIP() << "no X server is installed here";
        std::filesystem::create_directories(folder / "run");
        log = folder / "host.log";
        const auto feedFile = folder / "version.json";
        // The stream is a temporary, closed at the end of the statement, so the feed is complete
        // on disk before the host is given its path.
        std::ofstream(feedFile) << feed;
        ::setenv("DISPLAY", x->display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("QUORVANE_HOME", (folder / "home").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);
        ::setenv("PULSE_SERVER", ("unix:" + (folder / "no-sound").string()).c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder / "no-bus").string()).c_str(), 1);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (folder / "no-bus").string()).c_str(), 1);
        // QApplication keeps a reference to argc and the argv pointer for its whole life, which
        // goes on after this function returns; locals would dangle.
        static int argc = 1;
        static char name[] = "HostTests";
        static char* argv[] = {name, nullptr};
        // Made after the variables above are set, because Qt picks its platform plugin from
        // QT_QPA_PLATFORM while constructing the application.
        app = std::make_unique<QApplication>(argc, argv);
        main = shared::makeMainQueue();
        const std::vector<std::string> words{"--scratch", "--update-feed", feedFile.string(), "--log",
                                             log.string()};
        const auto options = HostOptions::parse(words).options;
        ASSERT_TRUE(options);
        // As main makes them.
        threads = HostThreads::make(main);
        host = HostAssembly::make(*options, *threads);
        views = windows::HostWindows::forProgram(*host, *threads);
        // An empty value after the call means that the host started; a number means that it
        // refused. The separate flag keeps a start that never ran from passing for an accepted
        // one.
        std::optional<int> refused;
        bool started = false;
        main->async([&] {
            refused = host->model->start();
            started = true;
        });
        ASSERT_TRUE(pumpUntil([&] { return started; }));
        ASSERT_FALSE(refused);
    }
};

// Logged for a check that finds the 9.9 release of the test's feed, so counting this line counts
// the checks made.
constexpr const char* offerLine =
    "update: this is 0.1.0; Quorvane 9.9 is available. Link: https://quorvane.app/download/9.9";

TEST_F(HostUpdateDisplay, TheMenuAndSettingsShowTheOfferAndTheirControlsReachTheChecker) {
    ASSERT_NO_FATAL_FAILURE(startHost(
        R"({"linux":{"version":"9.9","url":"https://quorvane.app/download/9.9","notes":"Sharper text on every screen.\nAnd more."}})"));
    if (IsSkipped()) return;
    auto* menu = views->menu();
    // The answer to the check arrives after the start has returned, so the notice has to be waited
    // for.
    ASSERT_TRUE(pumpUntil([&] { return menu->findChild<QWidget*>("update-notice") != nullptr; }))
        << readAll(log);
    EXPECT_EQ(logCount(offerLine), 1u);
    EXPECT_EQ(menu->findChild<QLabel*>("update-sentence")->text(), "\u2b07 Quorvane 9.9 is available.");
    // The feed's notes have two lines, parted by the JSON escape \n; the menu shows the first and
    // leaves out "And more."
    EXPECT_EQ(menu->findChild<QLabel*>("update-notes")->text(), "Sharper text on every screen.");
    auto* link = menu->findChild<QPushButton*>("update-link");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->text(), "Get it from quorvane.app");

    // The link goes to the desktop's opener; where it is not installed, to the browser the environment names;
    // on a desktop with neither, an alert gives the address to copy. (The menu may draw its notice again
    // while the opener runs: the link is found afresh for each click.)
    const auto clickLink = [menu] {
        auto* now = menu->findChild<QPushButton*>("update-link");
        ASSERT_TRUE(now);
        now->click();
    };
    {
        quorvane::testing::StandInOpener opener;
        clickLink();
        ASSERT_TRUE(pumpUntil([&] { return !opener.opened().empty(); }));
        EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://quorvane.app/download/9.9"});
    }
    {
        // These two hold for both cases below, so neither a program on the machine's PATH nor its
        // own DEFAULT_BROWSER can take the link.
        const quorvane::testing::ScopedVariable path("PATH", (folder / "no-programs").string());
        const quorvane::testing::ScopedVariable otherBrowser("DEFAULT_BROWSER", std::nullopt);
        {
            quorvane::testing::StandInOpener browser;
            const quorvane::testing::ScopedVariable noOpener("PATH", (folder / "no-programs").string());
            const quorvane::testing::ScopedVariable named("BROWSER", browser.program().string());
            clickLink();
            ASSERT_TRUE(pumpUntil([&] { return !browser.opened().empty(); }));
            EXPECT_EQ(browser.opened(), std::vector<std::string>{"https://quorvane.app/download/9.9"});
        }
        // Comes after the inner block, whose BROWSER setting has ended by now: with no opener and
        // no browser named, the alert is what remains.
        const quorvane::testing::ScopedVariable none("BROWSER", std::nullopt);
        clickLink();
        QMessageBox* said = nullptr;
        // The test holds no pointer to the alert, so it is sought among the application's
        // top-level widgets. The cast relies on the object name belonging to a QMessageBox.
        ASSERT_TRUE(pumpUntil([&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->objectName() == "nothing-to-open" && w->isVisible())
                    said = static_cast<QMessageBox*>(w);
            return said != nullptr;
        }));
        EXPECT_EQ(said->text().toStdString(), "No web browser is set up on this computer.");
        EXPECT_EQ(said->informativeText().toStdString(), "https://quorvane.app/download/9.9");
        said->close();
    }
    menu->adjustSize();
    EXPECT_TRUE(windows::renderToPng(menu, (screens() / "menu.png").string()));

    // The settings window's Updates section: the switch, the version line with the note, and Check Now.
    views->openSettings(windows::SettingsTab::general);
    auto* settings = views->settings();
    QLabel* version = nullptr;
    ASSERT_TRUE(
        pumpUntil([&] { return (version = settings->findChild<QLabel*>("update-version")) != nullptr; }));
    // Compared by its beginning, since the time of the check follows.
    EXPECT_TRUE(version->text().startsWith("Quorvane 0.1.0. Asked at ")) << version->text().toStdString();
    EXPECT_TRUE(settings->findChild<QWidget*>("update-notice"));
    auto* lookFor = settings->findChild<QCheckBox*>("lookForUpdates");
    ASSERT_TRUE(lookFor);
    EXPECT_TRUE(lookFor->isChecked());
    EXPECT_EQ(lookFor->text(), "Look for new versions (asks quorvane.app once a day)");
    EXPECT_TRUE(windows::renderToPng(settings, (screens() / "settings-general.png").string()));

    auto* now = settings->findChild<QPushButton*>("check-now");
    ASSERT_TRUE(now);
    now->click();
    // One line came from the check at the start and the second comes from this click, so the count
    // must reach 2.
    EXPECT_TRUE(pumpUntil([&] { return logCount(offerLine) == 2; })) << readAll(log);

    // Switching it off takes the offer away from the menu and the note from the version line.
    lookFor = settings->findChild<QCheckBox*>("lookForUpdates");
    lookFor->click();
    EXPECT_TRUE(pumpUntil([&] { return menu->findChild<QWidget*>("update-notice") == nullptr; }));
    // The label may be missing for a moment while the section is replaced, hence the null test.
    // Equality with the bare version shows that the "Asked at" part is gone too.
    EXPECT_TRUE(pumpUntil([&] {
        auto* line = settings->findChild<QLabel*>("update-version");
        return line && line->text() == "Quorvane 0.1.0";
    }));
}

// The feed asks for system version 999, above that of the system running the test, and gives no
// link. The notice still appears, but names the requirement, and its button offers a look at the
// website instead of a download.
TEST_F(HostUpdateDisplay, ANewerSystemNeededIsNamedAsThisSystem) {
    ASSERT_NO_FATAL_FAILURE(startHost(R"({"linux":{"version":"9.9","minimumSystem":"999"}})"));
    if (IsSkipped()) return;
    auto* menu = views->menu();
    ASSERT_TRUE(pumpUntil([&] { return menu->findChild<QWidget*>("update-notice") != nullptr; }))
        << readAll(log);
    const auto system = SystemRelease::read();
    const auto sentence = menu->findChild<QLabel*>("update-sentence")->text().toStdString();
    // Where the system's release gives no version, the exact sentence is not checked; the tests
    // below still hold.
    if (!system.version.empty()) {
        EXPECT_EQ(sentence, "\u2b07 Quorvane 9.9 is out, but it needs " + system.name + " 999 or later.");
        EXPECT_EQ(menu->findChild<QPushButton*>("update-link")->text(), "See quorvane.app");
    }
    EXPECT_EQ(sentence.find("macOS"), std::string::npos);
    menu->adjustSize();
    EXPECT_TRUE(windows::renderToPng(menu, (screens() / "menu-needs-system.png").string()));
}

// The feed's releases for other systems are no offer here: a newer "mac" release beside none for Linux (or an
// unreadable one) leaves the menu without a notice.
TEST_F(HostUpdateDisplay, AFeedWithoutALinuxReleaseOffersNothing) {
    ASSERT_NO_FATAL_FAILURE(startHost(
        R"({"mac":{"version":"9.9","url":"https://quorvane.app/download/9.9.dmg"},"linux":{"url":"x"}})"));
    if (IsSkipped()) return;
    // Waits for the log to say that the check is over. A missing notice alone would prove nothing,
    // as there is none before the answer arrives either.
    ASSERT_TRUE(pumpUntil([&] {
        return logCount("update: this is 0.1.0; the website names nothing newer") == 1;
    })) << readAll(log);
    EXPECT_EQ(views->menu()->findChild<QWidget*>("update-notice"), nullptr);
}

} // namespace
} // namespace quorvane::host
