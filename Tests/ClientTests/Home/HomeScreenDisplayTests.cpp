#include "Client/Core/Connection.hpp"
#include "Client/Core/SavedHosts.hpp"
#include "Client/Features/Files/FileTransfers.hpp"
#include "Client/Home/HomeScreen.hpp"
#include "Client/Home/HomeServices.hpp"
#include "Client/Home/MacCard.hpp"
#include "Client/Home/PairingPanel.hpp"
#include "Client/Home/StatusSheet.hpp"
#include "ClientTests/Model/ProbeFixture.hpp"
#include "ClientTests/Support/ClientTestSupport.hpp"
#include "QuorvaneKit/Pairing/HostReach.hpp"
#include "Shared/MotionCover.hpp"
#include "Support/Screens.hpp"

#include <gtest/gtest.h>

#include <QDragMoveEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>
#include <QUrl>
#include <QWindow>

#include <filesystem>
#include <fstream>

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::home;

namespace {

struct HomeScreenDisplay : client::testing::ProbeFixture {
    std::shared_ptr<ClientModel> model;
    std::shared_ptr<HomeServices> services;
    std::unique_ptr<HomeScreen> screen;
    void open(std::vector<std::string> args) {
        clienttest::app();
        model = probing(args);
        run();
        HomeServices::Setup setup;
        setup.model = model;
        setup.main = main;
        setup.aids = client::testing::homeAids(args);
        if (setup.aids.pretendLastScreens) {
            LastScreens::Setup shots;
            shots.main = main;
            shots.work = main;
            shots.onDisk = false;
            for (const auto& h : pretendHosts(client::testing::stagingSwitches(args)))
                shots.pretend.push_back(h.id());
            setup.lastScreens = LastScreens::make(shots);
        }
        services = HomeServices::make(setup);
        screen = std::make_unique<HomeScreen>(services);
        screen->resize(1000, 760);
        screen->show();
        settle();
    }
    void settle() {
        for (int i = 0; i < 5; ++i) {
            ProbeFixture::settle();
            QApplication::processEvents();
        }
    }
    void shoot(QWidget* widget, const char* file) {
        settle();
        const QImage image = widget->grab().toImage();
        ASSERT_FALSE(image.isNull());
        ASSERT_TRUE(image.save(file));
    }
    // A left click given to the top-level window as the window system gives it: the widget under the point
    // gets it first and passes it up when it takes no clicks.
    void clickThroughTheWindow(QWidget* on, QPoint spot) {
        QWindow* window = screen->windowHandle();
        ASSERT_NE(window, nullptr);
        const QPointF at = on->mapTo(screen.get(), spot);
        const QPointF global = on->mapToGlobal(spot);
        QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(window, &press);
        QApplication::sendEvent(window, &release);
        settle();
    }
    static bool shows(QWidget* root, const QString& text) {
        for (auto* l : root->findChildren<QLabel*>())
            if (l->isVisibleTo(root) && l->text().contains(text)) return true;
        return false;
    }
};

} // namespace

TEST_F(HomeScreenDisplay, NothingPaired) {
    open({"--scratch"});
    EXPECT_TRUE(screen->showsFirstMacGuide());
    EXPECT_TRUE(shows(screen.get(), "Start on your computer"));
    EXPECT_TRUE(shows(screen.get(), "YOUR COMPUTERS"));
    // The panel is open while nothing is paired; the guide replaces its guidance lines.
    EXPECT_TRUE(shows(screen.get(), "Pair with a Computer"));
    EXPECT_FALSE(shows(screen.get(), "On the Mac, choose Pair a Device"));
    shoot(screen.get(), "home-empty.png");
}

TEST_F(HomeScreenDisplay, StagedHostsWithTheirStatuses) {
    open({"--pretend-macs", "--pretend-last-screens", "--pretend-mac-count", "6"});
    ASSERT_EQ(model->savedHosts()->paired().size(), 6u);
    auto* first = screen->card(model->savedHosts()->paired()[0].id());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->view().status.tone, Tone::good);
    EXPECT_TRUE(first->view().shot.has_value());
    EXPECT_EQ(first->view().shotAge, "4 minutes ago");
    EXPECT_TRUE(shows(first, "Battery low"));
    EXPECT_EQ(screen->card(model->savedHosts()->paired()[4].id())->view().status.tone, Tone::warn);
    EXPECT_TRUE(screen->card(model->savedHosts()->paired()[1].id())->view().notes.empty());
    // With hosts paired the panel folds into its button.
    EXPECT_TRUE(screen->pairingPanel()->pairingClosed());
    shoot(screen.get(), "home-staged.png");
}

// The settings controls act only where the app has settings to open: no enabled control that does nothing.
TEST_F(HomeScreenDisplay, SettingsControlsAreEnabledOnlyWithSomethingToOpen) {
    open({"--pretend-macs", "--pretend-mac-count", "2"});
    const auto gear = [&] {
        for (auto* b : screen->findChildren<QPushButton*>())
            if (b->accessibleName() == "Settings") return b;
        return static_cast<QPushButton*>(nullptr);
    };
    const auto cardSettings = [&] {
        auto* card = screen->card(model->savedHosts()->paired()[0].id());
        for (auto* b : card->findChildren<QToolButton*>())
            if (b->menu())
                for (auto* a : b->menu()->actions())
                    if (a->text().endsWith("Settings\u2026")) return a;
        return static_cast<QAction*>(nullptr);
    };
    ASSERT_NE(gear(), nullptr);
    ASSERT_NE(cardSettings(), nullptr);
    EXPECT_FALSE(gear()->isEnabled());
    EXPECT_FALSE(cardSettings()->isEnabled());

    int opened = 0;
    std::vector<std::string> hostsOpened;
    screen->onSettings = [&] { ++opened; };
    screen->onHostSettings = [&](const SavedHost& h) { hostsOpened.push_back(h.name); };
    screen->refreshNow();
    settle();
    ASSERT_TRUE(gear()->isEnabled());
    gear()->click();
    EXPECT_EQ(opened, 1);
    ASSERT_TRUE(cardSettings()->isEnabled());
    cardSettings()->trigger();
    EXPECT_EQ(hostsOpened, std::vector<std::string>{model->savedHosts()->paired()[0].name});
}

TEST_F(HomeScreenDisplay, PairingPanelWithACodeTyped) {
    open({"--pretend-macs", "--show-pairing"});
    auto* panel = screen->pairingPanel();
    EXPECT_FALSE(panel->pairingClosed());
    EXPECT_FALSE(panel->pairButton()->isEnabled());
    panel->codeField()->setText("quorvane-pair:AAAA");
    EXPECT_TRUE(panel->pairButton()->isEnabled());
    HostFinder::Found found;
    found.insert_or_assign("c0ffee",
                           FoundHost(HostEndpoint::service("Kitchen iMac", "_quorvane._tcp", "local."),
                                     "Kitchen iMac", true, {}, {}));
    found.insert_or_assign("beef", FoundHost(HostEndpoint::service("Attic Mac", "_quorvane._tcp", "local."),
                                             "Attic Mac", false, {}, {}));
    services->foundChanged(found);
    settle();
    EXPECT_TRUE(shows(screen.get(), "Kitchen iMac"));
    shoot(screen.get(), "home-pairing.png");

    NearbyAttempt attempt("Kitchen iMac", false);
    attempt.number = "482 913";
    model->pairing()->stageNearbyAttempt(attempt);
    settle();
    EXPECT_TRUE(shows(screen.get(), "482 913"));
    EXPECT_FALSE(shows(screen.get(), "Attic Mac"));
    shoot(screen.get(), "home-pairing-number.png");
}

// A code that fails keeps its text in the field beside the reason, to be corrected or tried again.
TEST_F(HomeScreenDisplay, ACodeThatIsNotACodeShowsTheMessageAndStaysInTheField) {
    open({"--pretend-macs", "--show-pairing"});
    auto* field = screen->pairingPanel()->codeField();
    field->setText("hello there");
    screen->pairingPanel()->submitCode();
    settle();
    EXPECT_EQ(field->text(), "hello there");
    ASSERT_TRUE(model->notices()->message());
    EXPECT_TRUE(shows(screen.get(), "That is not a Quorvane pairing code"));
    shoot(screen.get(), "home-error.png");
}

TEST_F(HomeScreenDisplay, UnpairedNamesAndAdviceWhenNoneAnswers) {
    hostAt("10.0.0.1", DeviceKey())->peer = quorvane::testing::HostEnd::Peer::silent;
    open({"--scratch"});
    model->savedHosts()->setPaired({host("Studio", 1, {"10.0.0.1"}), host("Den Mac", 2, {"10.0.0.2"})});
    model->savedHosts()->setNames({"Old iMac"});
    settle();
    services->refreshHostStatus();
    wait(5.5);
    settle();
    ASSERT_TRUE(services->reachAdvice());
    EXPECT_TRUE(shows(screen.get(), "needs pairing"));
    EXPECT_TRUE(shows(screen.get(), "Old iMac"));
    // Hosts that name no kind are computers in the viewer's words too.
    EXPECT_TRUE(shows(screen.get(), "YOUR COMPUTERS"));
    shoot(screen.get(), "home-advice.png");
}

// A Linux computer paired as a host: the words name PCs, the card says how it answers, its menu is drawn on
// the home screen's own colours, and a click on the card (not only on Connect) connects.
TEST_F(HomeScreenDisplay, ALinuxHostsCardItsMenuAndAClickOnIt) {
    const DeviceKey key;
    hostAt("10.0.0.1", key)->reply.kind = std::string(HostKind::pc);
    open({"--scratch"});
    const SavedHost pc("vm", key.publicKeyBytes(), {"10.0.0.1"}, Wire::defaultPort, std::nullopt,
                       std::string(HostKind::pc));
    model->savedHosts()->setPaired({pc});
    settle();
    services->refreshHostStatus();
    wait(5.5);
    settle();
    EXPECT_TRUE(shows(screen.get(), "YOUR COMPUTERS"));
    EXPECT_FALSE(shows(screen.get(), "Mac"));
    auto* card = screen->card(pc.id());
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->view().status.tone, Tone::good) << card->view().status.shown;
    shoot(screen.get(), "home-linux-host.png");

    QMenu* menu = card->menuButton()->menu();
    ASSERT_NE(menu, nullptr);
    menu->popup(card->mapToGlobal(QPoint(card->width() - 10, 10)));
    settle();
    const QImage drawn = menu->grab().toImage();
    ASSERT_TRUE(drawn.save("home-card-menu.png"));
    const QColor ground(drawn.pixel(drawn.width() / 2, drawn.height() - 3));
    EXPECT_GT(ground.lightness(), 12) << "a menu drawn black";
    int light = 0;
    for (int y = 0; y < drawn.height(); ++y)
        for (int x = 0; x < drawn.width(); ++x)
            if (QColor(drawn.pixel(x, y)).lightness() > 150) ++light;
    EXPECT_GT(light, 50) << "items readable without the pointer over them";
    menu->hide();

    // Pressed and let go in the card's empty top corner: it connects, as Connect does. The viewer takes the
    // window at once, so the model holds the session rather than a host still being connected.
    EXPECT_EQ(model->connection()->session(), nullptr);
    clickThroughTheWindow(card, QPoint(6, 6));
    ASSERT_NE(model->connection()->session(), nullptr);
    EXPECT_EQ(model->connection()->session()->hostName(), "vm");
    EXPECT_EQ(model->connection()->sessionKeyID(), std::optional<std::string>(pc.id()));
}

// A click on the card's name reaches the card (the name takes no clicks of its own) and connects that host.
TEST_F(HomeScreenDisplay, AClickOnACardsNameConnectsThatHost) {
    open({"--pretend-macs", "--pretend-mac-count", "3"});
    const SavedHost second = model->savedHosts()->paired()[1];
    auto* name = screen->card(second.id())->findChild<QLabel*>("card-name");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), QString::fromStdString(second.name));
    clickThroughTheWindow(name, QPoint(4, name->height() / 2));
    ASSERT_NE(model->connection()->session(), nullptr);
    EXPECT_EQ(model->connection()->sessionKeyID(), std::optional<std::string>(second.id()));
}

TEST_F(HomeScreenDisplay, StatusSheetOfTheFirstStagedHost) {
    open({"--pretend-macs", "--show-mac-status"});
    settle();
    auto* sheet = screen->statusSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->host().name, "Studio MacBook Pro");
    EXPECT_TRUE(shows(sheet, "86% busy"));
    EXPECT_TRUE(shows(sheet, "27.1 of 36 GB of memory in use"));
    EXPECT_TRUE(shows(sheet, "7 APPS OPEN"));
    EXPECT_TRUE(shows(sheet, "Battery low"));
    // A host that names no kind is a computer too, as every host is in the viewer's words.
    EXPECT_TRUE(shows(sheet, "Someone is at the computer"));
    EXPECT_FALSE(shows(sheet, "Someone is at the Mac"));
    shoot(sheet, "home-status-sheet.png");
    // Its scroll bar is drawn in the sheet's dark colours: nothing near white (its arrow buttons once showed
    // as empty white squares).
    QScrollBar* bar = nullptr;
    for (auto* b : sheet->findChildren<QScrollBar*>())
        if (b->orientation() == Qt::Vertical && b->isVisibleTo(sheet)) bar = b;
    ASSERT_NE(bar, nullptr) << "the sheet is taller than its window and scrolls";
    const QImage drawn = bar->grab().toImage();
    int white = 0;
    for (int y = 0; y < drawn.height(); ++y)
        for (int x = 0; x < drawn.width(); ++x)
            if (qGray(drawn.pixel(x, y)) > 200) ++white;
    EXPECT_EQ(white, 0) << "of " << drawn.width() << "x" << drawn.height();
    // The same reading from a host that says it is a Linux desktop.
    SavedHost pc = model->savedHosts()->paired()[0];
    pc.kind = std::string(HostKind::pc);
    screen->showStatusFor(pc);
    settle();
    EXPECT_TRUE(shows(screen->statusSheet(), "Someone is at the computer"));
    EXPECT_FALSE(shows(screen->statusSheet(), "Someone is at the Mac"));
    shoot(screen->statusSheet(), "home-status-sheet-pc.png");
    // A host without a reading shows the plain sentence.
    screen->showStatusFor(model->savedHosts()->paired()[3]);
    settle();
    EXPECT_TRUE(shows(screen->statusSheet(), "has not answered in the last minute"));
}

TEST_F(HomeScreenDisplay, ReorderByDragging) {
    open({"--pretend-macs", "--pretend-mac-count", "3"});
    const auto a = model->savedHosts()->paired()[0].id(), b = model->savedHosts()->paired()[1].id(),
               c = model->savedHosts()->paired()[2].id();
    auto* target = screen->card(c);
    ASSERT_NE(target, nullptr);
    screen->cardDrag().start(a);
    QMimeData data;
    data.setText(QString::fromStdString(cardPayload(a)));
    QDragEnterEvent enter(QPoint(10, 10), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDragMoveEvent move(QPoint(12, 12), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    EXPECT_EQ(screen->cardDrag().displaced(), c);
    settle();
    EXPECT_EQ(model->savedHosts()->paired()[2].id(), a);
    EXPECT_EQ(model->savedHosts()->paired()[0].id(), b);
    QDropEvent drop(QPointF(10, 10), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(screen->card(c), &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_FALSE(screen->cardDrag().mac());
    // Text dropped from elsewhere moves nothing.
    QDragEnterEvent enterOther(QPoint(10, 10), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(screen->card(b), &enterOther);
    QDropEvent foreign(QPointF(10, 10), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(screen->card(b), &foreign);
    settle();
    EXPECT_EQ(model->savedHosts()->paired()[2].id(), a);
    shoot(screen.get(), "home-reordered.png");
}

// Files dropped on a card go to that card's host; links that are not local files, a host forgotten under
// the drop and a connected host that takes no files are refused.
TEST_F(HomeScreenDisplay, FilesDroppedOnACardGoToItsHost) {
    open({"--pretend-macs", "--pretend-mac-count", "3"});
    const auto hosts = model->savedHosts()->paired();
    const auto& queue = *model->files()->queue();
    const std::filesystem::path file = guardFolder / "notes.txt";
    std::ofstream(file) << "twelve bytes";
    const auto drop = [&](MacCard* card, const QList<QUrl>& urls) {
        QMimeData data;
        data.setUrls(urls);
        data.setText(urls.isEmpty() ? QString() : urls.front().toString());
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(card, &enter);
        QDropEvent dropped(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(card, &dropped);
        return std::pair{enter.isAccepted(), dropped.isAccepted()};
    };
    const QUrl local = QUrl::fromLocalFile(QString::fromStdString(file.string()));

    // Onto the second card: queued for its host, the order of the cards untouched.
    ASSERT_EQ(drop(screen->card(hosts[1].id()), {local, QUrl("https://example.com/page")}),
              std::pair(true, true));
    ASSERT_EQ(queue.items().size(), 1u);
    EXPECT_EQ(queue.items()[0].host, hosts[1].name);
    EXPECT_EQ(queue.items()[0].name, "notes.txt");
    EXPECT_EQ(queue.items()[0].size, 12u);
    EXPECT_EQ(model->savedHosts()->paired()[1].id(), hosts[1].id());
    shoot(screen.get(), "home-files-dropped.png");

    // Nothing local among the links.
    EXPECT_EQ(drop(screen->card(hosts[0].id()), {QUrl("https://example.com/notes.txt")}),
              std::pair(false, false));
    EXPECT_EQ(queue.items().size(), 1u);

    // A host forgotten before the card went away.
    MacCard* forgotten = screen->card(hosts[2].id());
    model->savedHosts()->setPaired({hosts[0], hosts[1]});
    EXPECT_FALSE(drop(forgotten, {local}).second);
    EXPECT_EQ(queue.items().size(), 1u);
    settle();

    // Connected to a host whose session does not offer files.
    runSessions = false;
    model->connection()->connect(hosts[0].name);
    ASSERT_TRUE(model->connection()->session());
    report(*model, ClientSession::Phase::connected());
    settle();
    ASSERT_TRUE(model->connection()->connected());
    EXPECT_FALSE(screen->card(hosts[0].id())->view().takesFiles);
    EXPECT_EQ(drop(screen->card(hosts[0].id()), {local}), std::pair(false, false));
    EXPECT_TRUE(screen->card(hosts[1].id())->view().takesFiles);
    EXPECT_EQ(queue.items().size(), 1u);
    model->connection()->disconnect();
    settle();
}

TEST_F(HomeScreenDisplay, TheNearbyRowsStartTheModelsAttempt) {
    open({"--pretend-macs", "--show-pairing", "--pretend-cable-mac"});
    EXPECT_TRUE(shows(screen.get(), "Cable Computer"));
    QPushButton* overCable = nullptr;
    for (auto* b : screen->pairingPanel()->findChildren<QPushButton*>())
        if (b->isVisibleTo(screen.get()) && b->text() == "Pair over the cable") overCable = b;
    ASSERT_NE(overCable, nullptr);
    EXPECT_TRUE(overCable->isEnabled());
    shoot(screen.get(), "home-pairing-cable-row.png");
    overCable->click();
    settle();
    ASSERT_TRUE(model->pairing()->nearbyAttempt());
    EXPECT_TRUE(model->pairing()->nearbyAttempt()->overCable);
    ASSERT_NE(screen->pairingPanel()->findChild<QLabel*>("cable-pairing-wait"), nullptr);
    shoot(screen.get(), "home-pairing-cable-wait.png");
    QPushButton* cancel = nullptr;
    for (auto* b : screen->pairingPanel()->findChildren<QPushButton*>())
        if (b->isVisibleTo(screen.get()) && b->text() == "Cancel") cancel = b;
    ASSERT_NE(cancel, nullptr);
    cancel->click();
    settle();
    EXPECT_FALSE(model->pairing()->nearbyAttempt());
}

// "Allowed on vm" comes after the numbers were shown: "Same number" stays where the pointer was.
TEST_F(HomeScreenDisplay, SameNumberStaysPutWhenTheComputerAllows) {
    open({"--show-pairing"});
    NearbyAttempt attempt("vm", false);
    attempt.number = "123 456";
    const auto sameNumberAt = [&] {
        settle();
        for (auto* b : screen->pairingPanel()->findChildren<QPushButton*>())
            if (b->isVisibleTo(screen.get()) && b->text() == "Same number")
                return b->mapTo(screen.get(), QPoint(0, 0));
        return QPoint(-1, -1);
    };
    model->pairing()->stageNearbyAttempt(attempt);
    const QPoint comparing = sameNumberAt();
    ASSERT_NE(comparing, QPoint(-1, -1));
    attempt.allowed = true;
    model->pairing()->cancelNearby();
    model->pairing()->stageNearbyAttempt(attempt);
    ASSERT_TRUE(model->pairing()->nearbyAttempt() && model->pairing()->nearbyAttempt()->allowed);
    EXPECT_EQ(sameNumberAt(), comparing);
    shoot(screen.get(), "home-pairing-allowed-there.png");
}

TEST_F(HomeScreenDisplay, LargeTextStacksTheCardsWithThePictureBesideTheMenu) {
    open({"--pretend-macs", "--pretend-last-screens", "--pretend-mac-count", "4"});
    auto* card = screen->card(model->savedHosts()->paired()[0].id());
    ASSERT_NE(card, nullptr);
    ASSERT_TRUE(card->view().shot.has_value());
    auto readoutX = [&] {
        for (auto* l : card->findChildren<QLabel*>())
            if (l->isVisibleTo(card) && l->text().contains("Battery low"))
                return l->mapTo(card, QPoint()).x();
        return -1;
    };
    EXPECT_FALSE(card->layoutShown().pictureInTopRow);
    // Indented past the picture: 14 points of padding (and the 1-point edge) and 76 of picture and gap.
    const int besidePicture = readoutX();
    EXPECT_NEAR(besidePicture, 14 + 76, 1);

    screen->setTextSizing(textSizing(1.65, 1));
    settle();
    EXPECT_TRUE(screen->textSizing().largeText());
    card = screen->card(model->savedHosts()->paired()[0].id());
    EXPECT_TRUE(card->view().largeText);
    const CardLayout shown = card->layoutShown();
    EXPECT_TRUE(shown.tall);
    EXPECT_TRUE(shown.pictureInTopRow);
    EXPECT_EQ(shown.nameLines, 0);
    EXPECT_EQ(shown.statusLines, 0);
    // The menu shares the top row with the picture, above the full-width button; 42 points even with a
    // picture.
    EXPECT_LT(card->menuButton()->geometry().bottom(), card->connectButton()->y());
    EXPECT_GT(card->connectButton()->width(), card->width() * 3 / 4);
    EXPECT_EQ(readoutX(), besidePicture - (76 - 42));
    shoot(screen.get(), "home-large-text.png");
}

// A status too long for its two lines is set a little smaller; a short one, and any status in large text,
// keeps its own size.
TEST(MacCardDisplay, ALongStatusShrinksALittleAndTheButtonsGrowWithLargeText) {
    clienttest::app();
    MacCard card;
    card.resize(300, 120);
    CardView view;
    view.id = "a";
    view.name = "Studio";
    const auto statusSize = [&] {
        for (auto* label : card.findChildren<QLabel*>())
            if (label->text() == QString::fromStdString(view.status.shown)) return label->font().pointSizeF();
        return 0.0;
    };
    const auto present = [&](std::string status, bool largeText) {
        view.status = {status, status, Tone::warn};
        view.largeText = largeText;
        card.present(view);
        QApplication::processEvents();
    };
    card.show();
    present("This network", false);
    const double own = statusSize();
    ASSERT_GT(own, 0);
    const std::string longStatus =
        "Not answering on any of its addresses: the last try by this network, by the "
        "cable and over the relay all ended without an answer";
    present(longStatus, false);
    EXPECT_NEAR(statusSize(), own * 0.9, 0.01);
    ASSERT_TRUE(card.grab().save("card-long-status.png"));
    present(longStatus, true);
    EXPECT_NEAR(statusSize(), own, 0.01);
    present("This network", false);
    EXPECT_NEAR(statusSize(), own, 0.01);

    // The buttons' labels grow with large text, and the buttons with them.
    auto* button = card.connectButton();
    const int regular = button->sizeHint().height();
    view.fontScale = 1.65;
    present("This network", false);
    EXPECT_GT(button->sizeHint().height(), regular + 4);
    ASSERT_TRUE(card.grab().save("card-larger-text.png"));
}

// The status changes as the checks answer ("Checking…", then what the probe found): the card keeps its
// layout and its height, so its button stays under the pointer.
TEST(MacCardDisplay, ACardKeepsItsLayoutAndHeightWhileItsChecksAnswer) {
    clienttest::app();
    for (int width : {300, 420}) {
        SCOPED_TRACE(width);
        MacCard card;
        card.resize(width, 90);
        CardView view;
        view.id = "a";
        view.name = "debian-workstation";
        card.show();
        std::optional<std::pair<int, bool>> first;
        for (const std::string status :
             {"Checking\u2026", "No answer: it may be off, asleep or shut",
              "There, but Quorvane Host is not running", "This network \u00b7 locked", "Tailscale"}) {
            SCOPED_TRACE(status);
            view.status = {status, status, Tone::warn};
            card.present(view);
            QApplication::processEvents();
            const std::pair now{card.minimumHeight(), card.layoutShown().tall};
            if (!first) first = now;
            EXPECT_EQ(now, *first);
            if (status.starts_with("There") || status.starts_with("Tailscale"))
                ASSERT_TRUE(card.grab().save(QString::fromStdString(
                    (quorvane::testing::screenFolder("home") /
                     ("card-" + std::to_string(width) + "-" + status.substr(0, 5) + ".png"))
                        .string())));
        }
    }
}

// A check that answers while the card's menu is open (the host offers a terminal, a fresh reading came) adds
// its items once the menu has closed: the items under the pointer stay where they were.
TEST(MacCardDisplay, AnOpenCardMenuGainsNoItemUntilItCloses) {
    clienttest::app();
    MacCard card;
    card.resize(420, 90);
    CardView view;
    view.id = "a";
    view.name = "Studio";
    view.status = {"Checking\u2026", "Checking\u2026", Tone::muted};
    card.onSettings = [] {};
    card.present(view);
    card.show();
    QMenu* menu = card.menuButton()->menu();
    const auto texts = [menu] {
        QStringList out;
        for (auto* action : menu->actions())
            out << (action->isSeparator() ? "-" : action->text());
        return out;
    };
    menu->popup(card.mapToGlobal(QPoint(0, 0)));
    QApplication::processEvents();
    ASSERT_TRUE(menu->isVisible());
    const QStringList before = texts();
    view.status = {"This network", "This network", Tone::good};
    view.offersTerminal = true;
    view.freshReading = true;
    view.busy = true;
    card.present(view);
    EXPECT_EQ(texts(), before);
    EXPECT_FALSE(menu->actions().front()->isEnabled()) << "Hands off follows at once";
    menu->hide();
    QApplication::processEvents();
    EXPECT_TRUE(texts().contains("Terminal")) << texts().join(", ").toStdString();
    EXPECT_TRUE(texts().contains("How It's Doing"));
}

TEST(MacCardDisplay, ConnectingSwapsFadeTheOldFaceOut) {
    clienttest::app();
    MacCard card;
    card.resize(400, 90);
    CardView view;
    view.id = "a";
    view.name = "Studio";
    view.status = {"This network", "This network", Tone::good};
    card.present(view);
    card.show();
    QApplication::processEvents();
    EXPECT_FALSE(shared::MotionCover::over(&card));

    view.connectingHere = true;
    view.busy = true;
    card.present(view);
    EXPECT_EQ(card.connectButton()->text(), "Cancel");
    EXPECT_TRUE(card.connectButton()->isVisibleTo(&card));
    QPointer<shared::MotionCover> cover = shared::MotionCover::over(&card);
    ASSERT_TRUE(cover);
    EXPECT_EQ(cover->animation(), shared::motion::easeInOut(0.2));
    ASSERT_EQ(cover->layers().size(), 1u);
    cover->setTime(0.1);
    EXPECT_NEAR(cover->opacityOf(cover->layers()[0]), 0.5, 1e-6);
    QApplication::processEvents();
    ASSERT_TRUE(card.grab().save("card-connecting-fade.png"));
    cover->finish();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(cover);

    // Another redraw in the same state does not animate; leaving the state does.
    card.present(view);
    EXPECT_FALSE(shared::MotionCover::over(&card));
    view.connectingHere = false;
    view.busy = false;
    card.present(view);
    ASSERT_TRUE(shared::MotionCover::over(&card));
    EXPECT_EQ(card.connectButton()->text(), "Connect");
    EXPECT_TRUE(card.connectButton()->isEnabled());
}
