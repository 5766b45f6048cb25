// The offer to install on the viewer's home screen, through the window as the program assembles it: the line
// and its answers, and once installed the desktop entry, its actions and the link handler naming the
// installed viewer.

#include "ClientTests/App/LiveViewer.hpp"
#include "Support/Screens.hpp"

#include <QFrame>
#include <QLabel>
#include <QPushButton>

#include <fstream>
#include <sstream>

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;

namespace viewerinstall {

// A file that cannot be opened gives an empty string, so the searches in it fail and the test with
// them.
std::string read(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The offer runs on a queue, store and installer owned by the fixture, so no program is really
// installed. The store belongs to the fixture and not to one offer: an answer given to one offer
// is there for the next one made in the same test.
struct ViewerInstallDisplay : ::testing::Test {
    std::shared_ptr<platform::ManualQueue> offerQueue = platform::ManualQueue::make("offer");
    quorvane::testing::TempFolder folder;
    std::shared_ptr<platform::Defaults> store = std::make_shared<platform::Defaults>(folder / "client.json");
    std::function<void(std::optional<std::string>)> finish;
    std::vector<std::string> lines;

    // Each call makes a new offer on the same queue and store, as a new start of the program
    // would. The facts describe a released build that runs from a checkout's build folder and not
    // from the home it would be installed to.
    std::shared_ptr<shared::InstallOffer> offer() {
        shared::InstallOffer::Facts facts;
        facts.appName = "Quorvane";
        facts.program = folder / "checkout/build/Apps/Client/quorvane";
        facts.home = folder / "home";
        facts.version = "0.1.0";
        facts.build = "1000";
        facts.releasedBuild = true;
        facts.buildFolder = folder / "checkout/build";
        shared::InstallOffer::Services services;
        services.main = offerQueue;
        services.store = store;
        services.installed = [] { return std::nullopt; };
        // Both paths are ignored and nothing is copied. The completion is kept in finish, so the
        // test can look at the window while the install is still under way and end it when it
        // likes.
        services.install = [this](const std::filesystem::path&, const std::filesystem::path&,
                                  std::function<void(std::optional<std::string>)> done) {
            finish = std::move(done);
        };
        services.log = [this](const std::string& line) { lines.push_back(line); };
        return shared::InstallOffer::make(facts, std::move(services));
    }
    static void picture(QWidget* widget, const std::string& file) {
        quorvane::testing::saveScreen(widget, quorvane::testing::screenFolder("viewer-install") / file,
                                      std::chrono::milliseconds(300));
    }
};

TEST_F(ViewerInstallDisplay, TheHomeScreenOffersToInstallAndTheEntryThenNamesTheInstalledViewer) {
    const auto install = offer();
    LiveViewer viewer(nullptr, {}, install);
    // Pairing comes first so that the desktop entry has a computer to offer a connect action for.
    viewer.pair();
    install->start();
    viewer.settle();
    auto* line = viewer.homeScreen->findChild<QFrame*>("install-line");
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->isVisible());
    EXPECT_EQ(line->findChild<QLabel*>("install-title")->text(), "Install Quorvane for this user?");
    picture(viewer.window, "home-install-offer.png");

    line->findChild<QPushButton*>("install-yes")->click();
    viewer.settle();
    ASSERT_TRUE(finish);
    EXPECT_EQ(line->findChild<QLabel*>("install-title")->text(), "Installing Quorvane…");
    // The button is gone while the install runs, so it cannot be started twice.
    EXPECT_EQ(line->findChild<QPushButton*>("install-yes"), nullptr);
    // The completion's optional string carries a failure; without one the install counts as done.
    finish(std::nullopt);
    viewer.settle();
    // The installed path follows from the facts' home, while the entry itself is written under the
    // viewer's own folder.
    const auto program = folder / "home/.local/bin/quorvane";
    EXPECT_EQ(line->findChild<QLabel*>("install-title")->text(), "Quorvane is installed");
    picture(viewer.window, "home-installed.png");
    // The entry and its actions for the paired computer start the installed viewer; quorvane:// opens it.
    const auto entry = read(viewer.folder / "applications" / "quorvane.desktop");
    EXPECT_NE(entry.find("Exec=\"" + program.string() + "\" %U\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Exec=\"" + program.string() + "\" action connect \"Studio\""), std::string::npos)
        << entry;
    // The button is looked up again because the one clicked before is gone; after the install the
    // same name belongs to the button that dismisses the line.
    line->findChild<QPushButton*>("install-yes")->click();
    viewer.settle();
    EXPECT_FALSE(line->isVisible());
}

TEST_F(ViewerInstallDisplay, NotNowHidesTheLineAndIsNotAskedAgainForThisVersion) {
    {
        // The block ends the first window and its offer before the second pair is made, so only
        // the store can carry the refusal over.
        const auto install = offer();
        LiveViewer viewer(nullptr, {}, install);
        install->start();
        viewer.settle();
        auto* line = viewer.homeScreen->findChild<QFrame*>("install-line");
        ASSERT_TRUE(line->isVisible());
        line->findChild<QPushButton*>("install-no")->click();
        viewer.settle();
        EXPECT_FALSE(line->isVisible());
    }
    const auto again = offer();
    LiveViewer viewer(nullptr, {}, again);
    again->start();
    viewer.settle();
    EXPECT_FALSE(viewer.homeScreen->findChild<QFrame*>("install-line")->isVisible());
    // Both offers write to the same lines, so the last one comes from the second start. It gives
    // the refusal read back from the store as declined true.
    EXPECT_EQ(lines.back(),
              "install: not offered (place elsewhere, released build true, agent false, declined true)");
}

} // namespace viewerinstall
