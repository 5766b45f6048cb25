// The viewer's window as the program assembles it, against an in-memory host: the clipboard commands and
// typing with its question and progress, the card choices in the hello, the owner's password before an
// ask-first host, the host's pointer hold and the window's visibility, the badges over the picture, and
// forgetting a host from its card; and what repeated sessions leave behind.

#include "Client/App/ViewerOptions.hpp"
#include "Client/Controllers/QuickActionStore.hpp"
#include "Client/Controllers/QuickActionsSheet.hpp"
#include "Client/Controllers/ShortcutsMenu.hpp"
#include "Client/Core/LinkWatch.hpp"
#include "Client/Core/PamOwnerCheck.hpp"
#include "Client/Core/StreamQuality.hpp"
#include "Client/Features/Apps/RemoteApps.hpp"
#include "Client/Features/Files/FileSendQueue.hpp"
#include "Client/Features/Files/FileStatus.hpp"
#include "Client/Features/Files/FileTransfers.hpp"
#include "Client/Features/Status/Pairing.hpp"
#include "Client/Features/Status/StatusProbes.hpp"
#include "Client/Home/MacCard.hpp"
#include "Client/Model/Entry.hpp"
#include "Client/Views/PasswordDialog.hpp"
#include "Client/Views/PictureInPicture.hpp"
#include "Client/Views/ViewerToolbar.hpp"
#include "Client/Views/ViewerView.hpp"
#include "ClientTests/App/LiveViewer.hpp"
#include "QuorvaneKit/Media/ClientStats.hpp"
#include "QuorvaneKit/Pairing/CardChoices.hpp"
#include "QuorvaneKit/Pairing/NearbyAttempt.hpp"
#include "QuorvaneKit/Protocol/Clipboard.hpp"
#include "QuorvaneKit/Protocol/InputEvent.hpp"
#include "QuorvaneKit/Protocol/StreamMessages.hpp"
#include "Shared/Fade.hpp"
#include "Support/Screens.hpp"

#include "Shared/Brand.hpp"

#include <QAnimationDriver>
#include <QCursor>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>
#include <QWindow>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <malloc.h>
#include <sys/stat.h>

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;

// Named: the test files are compiled in batches, where file-local names would meet.
namespace viewerwiring {

std::filesystem::path screens() {
    return quorvane::testing::screenFolder("viewer-wiring");
}

void picture(QWidget* widget, const std::string& file) {
    // The screen switch's cover runs on the real clock (under half a second): the picture waits it out.
    quorvane::testing::saveScreen(widget, screens() / file, std::chrono::milliseconds(700));
}

QAction* cardItem(home::MacCard* card, const QString& title) {
    for (QToolButton* button : card->findChildren<QToolButton*>())
        if (QMenu* menu = button->menu()) {
            Q_EMIT menu->aboutToShow();
            for (QAction* a : menu->actions())
                if (a->text() == title) return a;
        }
    return nullptr;
}

QMessageBox* openBox(QWidget* under) {
    for (QMessageBox* box : under->findChildren<QMessageBox*>())
        if (box->isVisible()) return box;
    return nullptr;
}

QAbstractButton* boxButton(QMessageBox* box, const QString& title) {
    for (QAbstractButton* b : box->buttons())
        if (b->text() == title) return b;
    return nullptr;
}

Bytes utf8(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

struct ViewerWiringDisplay : ::testing::Test {
    QApplication& app = clienttest::app();
};

TEST_F(ViewerWiringDisplay, ClipboardItemsSendGetAndTypeThroughTheModel) {
    LiveViewer viewer;
    viewer.goLive();
    viewer.board->copy({{platform::PasteboardTypes::plainText, utf8("hello")}});
    viewer.settle();
    const auto sent = viewer.received<ClipboardContent>().size();
    QMenuBar* bar = viewer.window->menuBar();

    QAction* send = menuBarItem(bar, {"Session", "Clipboard", "Send Clipboard to Studio"});
    ASSERT_TRUE(send);
    ASSERT_TRUE(send->isEnabled());
    send->trigger();
    viewer.settle();
    auto clipboards = viewer.received<ClipboardContent>();
    ASSERT_EQ(clipboards.size(), sent + 1);
    EXPECT_EQ(clipboards.back().text(), "hello");
    EXPECT_EQ(viewer.model->notices()->notice(), "Clipboard sent to the computer: text, 5 characters");

    menuBarItem(bar, {"Session", "Clipboard", "Get Clipboard from Studio"})->trigger();
    viewer.settle();
    clipboards = viewer.received<ClipboardContent>();
    ASSERT_EQ(clipboards.size(), sent + 2);
    EXPECT_EQ(clipboards.back().kind, ClipboardContent::Kind::request);

    menuBarItem(bar, {"Session", "Clipboard", "Type Clipboard on Studio"})->trigger();
    viewer.settle();
    EXPECT_EQ(viewer.received<InputEvent>(), InputEvent::typingEvents("hello"));
}

// Files copied in a file manager (a URI list on the clipboard) go to the host; anything else copied earns a
// notice that says how to copy files.
TEST_F(ViewerWiringDisplay, FilesCopiedInTheFileManagerAreSent) {
    LiveViewer viewer;
    viewer.goLive(Capabilities::clipboard | Capabilities::files);
    const auto file = viewer.folder / "copied notes.txt";
    std::ofstream(file) << "a few words";
    QMenuBar* bar = viewer.window->menuBar();
    QAction* send =
        menuBarItem(bar, {"Session", "Clipboard", "Send Files Copied in the File Manager to Studio"});
    ASSERT_TRUE(send);
    ASSERT_TRUE(send->isEnabled());

    viewer.board->copy({{platform::PasteboardTypes::plainText, utf8("just words")}});
    viewer.settle();
    send->trigger();
    viewer.settle();
    EXPECT_EQ(viewer.model->notices()->notice(), FileTransfers::nothingCopied);
    EXPECT_TRUE(viewer.model->files()->queue()->items().empty());

    viewer.board->copy({{"text/uri-list", utf8("# copied\r\n" + ViewerOptions::fileLink(file) + "\r\n")}});
    viewer.settle();
    send->trigger();
    const auto& items = viewer.model->files()->queue()->items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front().host, "Studio");
    EXPECT_EQ(items.front().name, "copied notes.txt");
}

TEST_F(ViewerWiringDisplay, TypingAMultiLineClipboardAsksFirstShowsWhatIsLeftAndStops) {
    LiveViewer viewer;
    viewer.goLive();
    const std::string text = std::string(50, 'a') + "\n" + std::string(49, 'b');
    viewer.board->copy({{platform::PasteboardTypes::plainText, utf8(text)}});
    viewer.settle();
    ViewerScreen* screen = viewer.window->viewerScreen();
    ASSERT_TRUE(screen);

    // Cancel: nothing typed, the question gone.
    menuBarItem(viewer.window->menuBar(), {"Session", "Clipboard", "Type Clipboard on Studio"})->trigger();
    viewer.settle();
    QMessageBox* question = screen->typingQuestion();
    ASSERT_TRUE(question);
    EXPECT_TRUE(question->isVisible());
    EXPECT_EQ(question->text(), "Type the clipboard on the computer?");
    EXPECT_EQ(question->informativeText(),
              "100 characters in 2 lines. Each line ends with the Return key being pressed on the computer.");
    picture(question, "typing-question.png");
    boxButton(question, "Cancel")->click();
    viewer.settle();
    EXPECT_FALSE(viewer.model->clipboard()->typingToConfirm());
    EXPECT_TRUE(viewer.received<InputEvent>().empty());

    // Type it: the first piece goes at once, the progress shows the rest with its Stop.
    menuBarItem(viewer.window->menuBar(), {"Session", "Clipboard", "Type Clipboard on Studio"})->trigger();
    viewer.settle();
    question = screen->typingQuestion();
    ASSERT_TRUE(question);
    boxButton(question, "Type it")->click();
    viewer.settle();
    EXPECT_FALSE(viewer.model->clipboard()->typingToConfirm());
    EXPECT_EQ(viewer.received<InputEvent>(), InputEvent::typingEvents(std::string(40, 'a')));
    EXPECT_FALSE(screen->typingBar()->isHidden());
    EXPECT_EQ(screen->typingText()->text(), "Typing on the computer… 60 to go");
    picture(viewer.window, "typing-progress.png");
    viewer.wait(0.03);
    EXPECT_EQ(screen->typingText()->text(), "Typing on the computer… 20 to go");

    screen->typingStop()->click();
    viewer.settle();
    EXPECT_TRUE(screen->typingBar()->isHidden());
    EXPECT_EQ(viewer.model->notices()->notice(), "Stopped typing");
    viewer.wait(0.1);
    // What went before the Stop, and nothing after it.
    auto typed = InputEvent::typingEvents(std::string(40, 'a'));
    for (const auto& event : InputEvent::typingEvents(std::string(10, 'a') + "\n" + std::string(29, 'b')))
        typed.push_back(event);
    EXPECT_EQ(viewer.received<InputEvent>(), typed);
}

TEST_F(ViewerWiringDisplay, TheHelloAsksForTheCardsChoices) {
    struct Case {
        const char* what;
        CardChoices card;
        bool byName;
        std::optional<SessionChoices> asked;
    };
    CardChoices privacy;
    privacy.privacy = true;
    privacy.onEnd = CardChoices::OnEnd::nothing;
    CardChoices lit;
    lit.screen = CardChoices::Screen::lit;
    CardChoices logOut;
    logOut.onEnd = CardChoices::OnEnd::logOut;
    const std::vector<Case> cases{
        {"privacy", privacy, false, SessionChoices{true, true, SessionEndAction::lock}},
        {"lit screen", lit, false, SessionChoices{false, std::nullopt, std::nullopt}},
        {"log out asks for a lock, kept by name", logOut, true,
         SessionChoices{std::nullopt, std::nullopt, SessionEndAction::lock}},
        {"nothing chosen", CardChoices{}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LiveViewer viewer;
        viewer.pair();
        const SavedHost host = viewer.model->savedHosts()->paired().front();
        CardChoicesStore(viewer.standard).set(c.card, c.byName ? host.name : host.id());
        viewer.model->connection()->connect("Studio");
        viewer.wait(0.35);
        const auto hellos = viewer.received<Hello>();
        ASSERT_EQ(hellos.size(), 1u);
        EXPECT_EQ(hellos[0].sessionChoices, c.asked);
        EXPECT_FALSE(hellos[0].ownDisplay);
    }

    // The card's hands-off connection leaves the host as it is, whatever the card says.
    LiveViewer viewer;
    viewer.pair();
    const SavedHost host = viewer.model->savedHosts()->paired().front();
    CardChoicesStore(viewer.standard).set(privacy, host.id());
    viewer.settle();
    home::MacCard* card = viewer.homeScreen->card(host.id());
    ASSERT_TRUE(card);
    QAction* handsOff = cardItem(card, "Connect in Hands Off");
    ASSERT_TRUE(handsOff);
    handsOff->trigger();
    viewer.wait(0.35);
    const auto hellos = viewer.received<Hello>();
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0].sessionChoices, HandsOffConnect::leaveAsIs);
    EXPECT_EQ(hellos[0].ownDisplay, true);
    EXPECT_TRUE(
        viewer.logged("Hands off connection: asking Studio to leave its display, screens, keyboard and "
                      "end of session as they are"));
}

// A host that cannot darken its screen (the one on a Wayland desktop) applies the rest of privacy mode and
// says so in its answer: the viewer says what it did not allow.
TEST_F(ViewerWiringDisplay, WhatTheHostDidNotApplyOfTheCardsChoicesIsSaid) {
    LiveViewer viewer;
    viewer.pair();
    CardChoices privacy;
    privacy.privacy = true;
    CardChoicesStore(viewer.standard).set(privacy, viewer.model->savedHosts()->paired().front().id());
    viewer.model->connection()->connect("Studio");
    viewer.wait(0.35);
    ASSERT_TRUE(viewer.hostEnd->channel);
    auto ack = studioAck(Capabilities::clipboard | Capabilities::hostActions);
    // As such a host answers: no privacy mode among what it offers, the rest applied as asked.
    ack.moreCapabilities = MoreCapabilities::sessionEndChoice | MoreCapabilities::ownDisplay;
    ack.sessionChoices = SessionChoices{false, true, SessionEndAction::lock};
    viewer.hostEnd->channel->send(ack);
    viewer.settle();
    viewer.model->connection()->session()->callbacks().onFirstPicture();
    viewer.settle();
    const std::string said = "Studio did not allow: a dark screen.";
    EXPECT_EQ(viewer.model->notices()->notice(), said);
    EXPECT_TRUE(viewer.logged("session choices: " + said));
    picture(viewer.window, "choices-not-applied.png");
    // It stays up long enough to read, then goes.
    viewer.wait(5.5);
    EXPECT_EQ(viewer.model->notices()->notice(), said);
    viewer.wait(1);
    EXPECT_FALSE(viewer.model->notices()->notice());
}

// Messages that come one after another in a session (a batch of files failing one by one) share one alert,
// which says the latest, rather than piling alerts up.
TEST_F(ViewerWiringDisplay, MessagesInASessionShareOneAlert) {
    LiveViewer viewer;
    viewer.goLive();
    const auto alerts = [&] {
        std::vector<QMessageBox*> shown;
        for (QWidget* w : QApplication::allWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) shown.push_back(box);
        return shown;
    };
    viewer.model->notices()->setMessage(
        "\"a.txt\" did not arrive at Studio: there is not enough space on Studio.");
    viewer.settle();
    viewer.model->notices()->setMessage(
        "2 files did not arrive at Studio. The first, \"b.txt\": there is not "
        "enough space on Studio.");
    viewer.settle();
    const auto shown = alerts();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown.front()->informativeText().startsWith("2 files did not arrive"))
        << shown.front()->informativeText().toStdString();
    shown.front()->close();
    viewer.settle();
}

TEST_F(ViewerWiringDisplay, AnAskFirstHostWaitsForTheOwnersPasswordInADialog) {
    const auto pamQueue = platform::ManualQueue::make("quorvane.owner-check");
    QPointer<QWidget> parent;
    auto check = std::make_shared<PamOwnerCheck>(passwordDialog([&] { return parent.data(); }), pamQueue);
    LiveViewer viewer(check);
    parent = viewer.window;
    viewer.pair(true);
    const SavedHost host = viewer.model->savedHosts()->paired().front();
    const auto dialog = [&]() -> QInputDialog* {
        for (QInputDialog* d : viewer.window->findChildren<QInputDialog*>())
            if (d->isVisible()) return d;
        return nullptr;
    };

    // Cancelled: no session, no message.
    viewer.model->connection()->connect("Studio");
    viewer.settle();
    QInputDialog* asked = dialog();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->textEchoMode(), QLineEdit::Password);
    EXPECT_TRUE(asked->labelText().startsWith("Connect to Studio."));
    picture(asked, "owner-password.png");
    asked->reject();
    viewer.settle();
    pamQueue->drain();
    viewer.settle();
    EXPECT_FALSE(viewer.model->connection()->session());
    EXPECT_FALSE(viewer.model->notices()->message());

    // A wrong password is checked by PAM and refused.
    viewer.model->connection()->connect("Studio");
    viewer.settle();
    asked = dialog();
    ASSERT_TRUE(asked);
    asked->setTextValue("not-the-password-3f9a");
    asked->accept();
    viewer.settle();
    EXPECT_FALSE(dialog());
    EXPECT_EQ(pamQueue->drain(), 1u);
    viewer.settle();
    EXPECT_FALSE(viewer.model->connection()->session());
    EXPECT_EQ(viewer.model->notices()->message(), "That was not accepted. Try again.");
    EXPECT_TRUE(std::any_of(viewer.lines.begin(), viewer.lines.end(),
                            [](const std::string& l) { return l.starts_with("owner check failed: "); }));
}

TEST_F(ViewerWiringDisplay, TheHostsPointerHoldReachesTheViewAndAHiddenWindowPausesThePicture) {
    LiveViewer viewer;
    viewer.goLive();
    ViewerView* view = viewer.window->viewerScreen()->view();
    EXPECT_FALSE(view->lockRule().hostHeld);
    viewer.hostSends(PointerHeld{true});
    EXPECT_TRUE(view->lockRule().hostHeld);
    viewer.hostSends(PointerHeld{false});
    EXPECT_FALSE(view->lockRule().hostHeld);

    const auto pausedAsks = [&] {
        std::vector<bool> out;
        for (const auto& options : viewer.received<ClientOptions>())
            if (options.paused) out.push_back(*options.paused);
        return out;
    };
    viewer.window->showMinimized();
    viewer.settle();
    EXPECT_EQ(pausedAsks(), std::vector<bool>{true});
    viewer.window->showNormal();
    viewer.settle();
    EXPECT_EQ(pausedAsks(), (std::vector<bool>{true, false}));

    // In the floating window the picture is still seen: hiding the window pauses nothing.
    viewer.model->connection()->setPictureInPicture(true);
    viewer.settle();
    viewer.window->hide();
    viewer.settle();
    EXPECT_EQ(pausedAsks(), (std::vector<bool>{true, false, false}));
}

// The picture's area is measured under the toolbar before the session asks for it: the hello's view is the
// area the picture has once it shows, pixel for pixel, so no second view is asked for. The floating picture
// opens clear of the window's bars; full screen is the picture alone (no menu bar, no toolbar) and asks for
// that area.
TEST_F(ViewerWiringDisplay, TheFirstViewIsThePicturesAreaAndFullScreenIsThePictureAlone) {
    LiveViewer viewer;
    viewer.window->resize(1240, 800);
    viewer.settle();
    viewer.goLive();
    const auto hellos = viewer.received<Hello>();
    ASSERT_EQ(hellos.size(), 1u);
    ViewerScreen* screen = viewer.window->viewerScreen();
    // The view in the screen's own pixels: points times the scale the screen really has.
    const double scale = viewer.window->screen()->devicePixelRatio();
    const auto pixels = [scale](int points) { return Viewport::evenPixels(points, scale); };
    EXPECT_EQ(hellos[0].viewportWidth, pixels(screen->width()));
    EXPECT_EQ(hellos[0].viewportHeight, pixels(screen->height()));
    EXPECT_EQ(hellos[0].scale, scale);
    viewer.wait(1);
    EXPECT_TRUE(viewer.received<Viewport>().empty()) << "the first view was the picture's already";

    viewer.model->connection()->setPictureInPicture(true);
    viewer.settle();
    QWidget* panel = screen->pictureInPicture()->panel();
    ASSERT_TRUE(panel);
    QWidget* toolbar = viewer.window->viewerToolbar();
    const QRect bars(viewer.window->frameGeometry().topLeft(),
                     toolbar->mapToGlobal(QPoint(toolbar->width(), toolbar->height())));
    EXPECT_FALSE(panel->frameGeometry().intersects(bars)) << "the floating picture covers the toolbar";
    viewer.model->connection()->setPictureInPicture(false);
    viewer.settle();

    viewer.window->showFullScreen();
    viewer.settle();
    EXPECT_FALSE(viewer.window->menuBar()->isVisible());
    EXPECT_FALSE(toolbar->isVisible());
    EXPECT_EQ(screen->size(), viewer.window->size());
    EXPECT_EQ(viewer.model->notices()->notice().value_or("").rfind("Full screen: ", 0), 0u)
        << "it says how to leave";
    viewer.wait(0.5);
    ASSERT_EQ(viewer.received<Viewport>().size(), 1u);
    EXPECT_EQ(viewer.received<Viewport>().back().width, pixels(screen->width()));
    EXPECT_EQ(viewer.received<Viewport>().back().height, pixels(screen->height()));
    viewer.window->showNormal();
    viewer.settle();
    EXPECT_TRUE(viewer.window->menuBar()->isVisible());
    EXPECT_TRUE(toolbar->isVisible());
}

// A host with no session manager sends the usual capabilities; its status answer refuses this device
// locking although the device may control it, so the Lock item is off with the reason under it.
TEST_F(ViewerWiringDisplay, AHostThatCannotLockHasTheLockItemOffWithTheReason) {
    const auto lockItems = [](LiveViewer& viewer) {
        QAction* session = menuBarItem(viewer.window->menuBar(), {"Session"});
        Q_EMIT session->menu()->aboutToShow();
        std::pair<QAction*, QAction*> found{nullptr, nullptr};
        for (QAction* a : session->menu()->actions()) {
            if (a->text().startsWith("Lock ")) found.first = a;
            if (a->text().contains("cannot lock its screen: no session manager runs there")) found.second = a;
        }
        return found;
    };
    LiveViewer viewer;
    viewer.pair();
    viewer.hostEnd->reply.lock = false;
    viewer.model->probes()->checkHostsNow();
    viewer.settle();
    viewer.goLive();
    const auto [lock, reason] = lockItems(viewer);
    ASSERT_TRUE(lock);
    EXPECT_FALSE(lock->isEnabled());
    EXPECT_TRUE(reason) << "the reason is under the item";

    // The same answer to a device that may only watch is its own refusal: no session-manager reason.
    LiveViewer watcher;
    watcher.pair();
    watcher.hostEnd->reply.lock = false;
    watcher.model->probes()->checkHostsNow();
    watcher.settle();
    watcher.goLive(Capabilities::clipboard | Capabilities::hostActions, DevicePermissions::watchOnly);
    EXPECT_FALSE(lockItems(watcher).second);
}

TEST_F(ViewerWiringDisplay, BadgesShowHandsOffWatchOnlyAndTheAdministratorWindow) {
    LiveViewer viewer;
    viewer.goLive();
    ViewerScreen* screen = viewer.window->viewerScreen();
    EXPECT_TRUE(screen->handsOffBadge()->isHidden());
    EXPECT_TRUE(screen->watchOnlyNotice()->isHidden());
    EXPECT_TRUE(screen->adminBadge()->isHidden());

    menuBarItem(viewer.window->menuBar(), {"Session", "Hands Off"})->trigger();
    viewer.settle();
    EXPECT_FALSE(screen->handsOffBadge()->isHidden());
    picture(viewer.window, "hands-off-badge.png");
    screen->handsOffStop()->click();
    viewer.settle();
    EXPECT_FALSE(viewer.model->connection()->watchOnly());
    EXPECT_TRUE(screen->handsOffBadge()->isHidden());

    // The wire reads no administrator-window report from a peer (see HostState::fromJson): the session's
    // report is made here as the session would make it.
    HostState blocked;
    blocked.adminWindowBlocks = true;
    viewer.model->connection()->session()->replies()->received(blocked);
    viewer.settle();
    EXPECT_FALSE(screen->adminBadge()->isHidden());
    EXPECT_EQ(screen->adminBadge()->text(), "An administrator window on the computer is blocking control");
    picture(viewer.window, "admin-badge.png");

    viewer.hostSends(DevicePermissions::watchOnly);
    EXPECT_FALSE(screen->watchOnlyNotice()->isHidden());
    EXPECT_EQ(screen->watchOnlyNotice()->text(), "That computer lets this device watch only.");
    // Hands off under a watch-only host shows no badge: the sentence says it already.
    viewer.model->connection()->setWatchOnly(true);
    viewer.settle();
    EXPECT_TRUE(screen->handsOffBadge()->isHidden());
    picture(viewer.window, "watch-only.png");
}

TEST_F(ViewerWiringDisplay, ACardsForgetAsksAndThenForgetsTheHost) {
    LiveViewer viewer;
    viewer.pair();
    const SavedHost host = viewer.model->savedHosts()->paired().front();
    home::MacCard* card = viewer.homeScreen->card(host.id());
    ASSERT_TRUE(card);
    cardItem(card, "Forget…")->trigger();
    viewer.settle();
    QMessageBox* box = openBox(viewer.homeScreen);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "Forget Studio?");
    EXPECT_EQ(box->informativeText(), "It will have to be paired before it can connect.");
    picture(viewer.window, "forget-question.png");
    boxButton(box, "Cancel")->click();
    viewer.settle();
    EXPECT_EQ(viewer.model->savedHosts()->paired().size(), 1u);

    card = viewer.homeScreen->card(host.id());
    cardItem(card, "Forget…")->trigger();
    viewer.settle();
    box = openBox(viewer.homeScreen);
    ASSERT_TRUE(box);
    boxButton(box, "Forget")->click();
    viewer.settle();
    EXPECT_TRUE(viewer.model->savedHosts()->paired().empty());
    EXPECT_FALSE(viewer.homeScreen->card(host.id()));
}

TEST_F(ViewerWiringDisplay, ALinkThatDoesNotKeepUpOffersTheDataSaverForThisSession) {
    LiveViewer viewer(nullptr, {"--strained-link"});
    viewer.goLive();
    ViewerScreen* screen = viewer.window->viewerScreen();
    EXPECT_TRUE(screen->linkNotice()->isHidden());
    viewer.wait(6);
    ASSERT_FALSE(screen->linkNotice()->isHidden());
    EXPECT_EQ(screen->linkText()->text(), "The connection is not keeping up");
    EXPECT_EQ(screen->linkAction()->text(), "Use data saver");
    EXPECT_TRUE(viewer.logged("the connection has not kept up for 7 of the last 10 seconds (last: test "
                              "flag): offering data saver for "
                              "this session"));
    picture(viewer.window, "link-offer.png");

    screen->linkAction()->click();
    viewer.settle();
    EXPECT_TRUE(viewer.model->connection()->quality().sessionDataSaver());
    EXPECT_EQ(screen->linkText()->text(), "Data saver is on for this session");
    EXPECT_EQ(screen->linkAction()->text(), "Undo");
    picture(viewer.window, "link-taken.png");
    screen->linkAction()->click();
    viewer.settle();
    EXPECT_FALSE(viewer.model->connection()->quality().sessionDataSaver());
    EXPECT_TRUE(screen->linkNotice()->isHidden());
    EXPECT_EQ(viewer.model->notices()->notice(), "Data saver off");

    // The close button ends a notice before its time.
    viewer.model->linkWatch()->notKeepingUp("test");
    viewer.settle();
    EXPECT_FALSE(screen->linkNotice()->isHidden());
    screen->linkClose()->click();
    viewer.settle();
    EXPECT_TRUE(screen->linkNotice()->isHidden());
}

// A picture frozen by a link that stopped says so over the picture, a second at a time, before the session
// gives the link up: seconds reported with no datagram at all after the first picture.
TEST_F(ViewerWiringDisplay, AFrozenPictureSaysNothingHasComeFromTheHost) {
    LiveViewer viewer;
    viewer.goLive();
    ViewerScreen* screen = viewer.window->viewerScreen();
    const auto second = [&](std::int64_t datagrams) {
        ClientStats stats;
        stats.datagramsExpected = datagrams;
        viewer.model->connection()->session()->callbacks().onStats(stats);
        viewer.settle();
    };
    viewer.model->connection()->session()->callbacks().onFirstPicture();
    second(40);
    second(0);
    EXPECT_TRUE(screen->linkNotice()->isHidden());
    second(0);
    ASSERT_FALSE(screen->linkNotice()->isHidden());
    EXPECT_EQ(screen->linkText()->text(), "Nothing has come from Studio for 2 s");
    EXPECT_TRUE(screen->linkAction()->isHidden());
    EXPECT_TRUE(screen->linkClose()->isHidden());
    picture(viewer.window, "link-quiet.png");
    second(0);
    EXPECT_EQ(screen->linkText()->text(), "Nothing has come from Studio for 3 s");
    second(12);
    EXPECT_TRUE(screen->linkNotice()->isHidden()) << "gone once something comes";
}

TEST_F(ViewerWiringDisplay, FileMenuChecksAgainAndMinimiseAndPairFollowTheirRules) {
    LiveViewer viewer(nullptr, {"--connect", "Studio", "--minimize"});
    QAction* check = menuBarItem(viewer.window->menuBar(), {"File", "Check Again"});
    ASSERT_TRUE(check);
    EXPECT_EQ(check->shortcut(), QKeySequence("Ctrl+R"));
    EXPECT_FALSE(check->isEnabled()) << "no saved host yet";
    viewer.pair();
    EXPECT_TRUE(check->isEnabled());
    viewer.wait(0.5);
    // "--connect" reaches the host; "--minimize" folds the window 2.5 s after it showed.
    ASSERT_TRUE(viewer.model->connection()->session());
    EXPECT_FALSE(check->isEnabled()) << "no checks during a session";
    EXPECT_FALSE(menuBarItem(viewer.window->menuBar(), {"File", "Pair Another Computer…"})->isEnabled());
    EXPECT_FALSE(viewer.window->isMinimized());
    viewer.wait(2);
    EXPECT_TRUE(viewer.window->isMinimized());
}

TEST_F(ViewerWiringDisplay, CheckAgainAsksTheSavedHostsAgain) {
    LiveViewer viewer;
    viewer.pair();
    viewer.wait(5);
    QAction* check = menuBarItem(viewer.window->menuBar(), {"File", "Check Again"});
    ASSERT_TRUE(check && check->isEnabled());
    const auto channel = viewer.hostEnd->channel;
    check->trigger();
    viewer.settle();
    EXPECT_NE(viewer.hostEnd->channel, channel) << "no new status dial";

    // A nearby pairing under way holds "Pair Another Computer…" back.
    QAction* pair = menuBarItem(viewer.window->menuBar(), {"File", "Pair Another Computer…"});
    EXPECT_TRUE(pair->isEnabled());
    viewer.model->pairing()->stageNearbyAttempt(NearbyAttempt("Attic", false));
    viewer.settle();
    EXPECT_FALSE(pair->isEnabled());
    viewer.model->pairing()->cancelNearby();
    viewer.settle();
    EXPECT_TRUE(pair->isEnabled());
}

// "--address" on a computer whose only network is that address's: the status probes dial the address, and the
// card says how the host answered there rather than that there is no network.
TEST_F(ViewerWiringDisplay, StatusProbesDialTheAddressGivenAndTheCardSaysHowTheHostAnswered) {
    LiveViewer viewer(nullptr, {"--address", "127.0.0.1"});
    viewer.noNetwork = true;
    // Paired by a code that carried no address.
    const SavedHost saved("Studio", viewer.hostKey.publicKeyBytes(), {});
    viewer.model->savedHosts()->setPaired({saved});
    viewer.model->probes()->checkHostsNow();
    viewer.wait(1);
    ASSERT_FALSE(viewer.hostEnd->dialled.empty()) << "no status probe";
    EXPECT_EQ(viewer.hostEnd->dialled.front(), HostEndpoint::hostPort("127.0.0.1", saved.port));
    auto* card = viewer.homeScreen->card(saved.id());
    ASSERT_TRUE(card);
    EXPECT_EQ(card->view().status.shown, "This computer");
    EXPECT_EQ(card->view().status.tone, home::Tone::good);
}

// With Stats on in a live session, the pointer over the statistics box still reaches the host, as far as the
// picture's top-left corner (where a hot corner waits).
TEST_F(ViewerWiringDisplay, ThePointerOverTheStatisticsBoxReachesTheHost) {
    LiveViewer viewer;
    viewer.goLive();
    if (!viewer.controls->showStats()) viewer.controls->run(Command::stats);
    viewer.settle();
    ViewerScreen* screen = viewer.window->viewerScreen();
    QLabel* box = screen->statsBox();
    ASSERT_TRUE(box && box->isVisible()) << "Stats is on";
    picture(viewer.window, "stats-on.png");
    ViewerView* view = screen->view();
    ASSERT_TRUE(view);
    QWidget* top = view->window();
    QWindow* window = top->windowHandle();
    ASSERT_TRUE(window);
    // Moves as the window system gives them: the window finds the widget under the pointer.
    const auto moveTo = [&](QPoint inView) {
        const QPoint inWindow = view->mapTo(top, inView);
        QMouseEvent move(QEvent::MouseMove, QPointF(inWindow), QPointF(window->mapToGlobal(inWindow)),
                         Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QGuiApplication::sendEvent(window, &move);
        viewer.settle();
    };
    // The box and the picture are siblings over the screen.
    const QRect boxInView(view->mapFrom(screen, box->geometry().topLeft()), box->size());
    const QRect picture = view->videoRect().toAlignedRect();
    for (const QPoint at : {boxInView.center(), boxInView.bottomRight() + QPoint(4, 4), picture.topLeft()}) {
        ASSERT_TRUE(picture.contains(at)) << at.x() << "," << at.y();
        const auto before = viewer.received<InputEvent>().size();
        moveTo(at);
        const auto sent = viewer.received<InputEvent>();
        ASSERT_EQ(sent.size(), before + 1) << "no move sent at " << at.x() << "," << at.y();
        EXPECT_TRUE(sent.back().is<InputEvent::PointerAbsolute>());
    }
    EXPECT_EQ(viewer.received<InputEvent>().back(), InputEvent::pointerAbsolute(0, 0)) << "the corner itself";
}

// The window's animations on a clock of the test's: each stands where the test left it, however long the
// machine takes between two steps.
class HeldAnimations : public QAnimationDriver {
public:
    HeldAnimations() { install(); }
    ~HeldAnimations() override { uninstall(); }
    // Since the driver last started: the animation system adds it to where its time stood then.
    qint64 elapsed() const override { return now_ - startedAt_; }
    void step(std::chrono::milliseconds by) {
        now_ += by.count();
        if (isRunning()) advance();
    }

protected:
    void start() override {
        startedAt_ = now_;
        QAnimationDriver::start();
    }

private:
    qint64 now_ = 0, startedAt_ = 0;
};

// The picture is live from the moment it shows: while the connecting cover fades out over it, a key and a
// click meant for it reach the host, and neither lands on the cover (whose Cancel would end the session).
TEST_F(ViewerWiringDisplay, TheFirstClickAndKeyAsThePictureShowsReachTheHostThroughTheFadingCover) {
    LiveViewer viewer;
    HeldAnimations animations;
    viewer.pair();
    viewer.model->connection()->connect("Studio");
    viewer.wait(0.35);
    // The switch from the home screen is over; then the host answers and the first picture comes.
    animations.step(std::chrono::milliseconds(1000));
    viewer.settle();
    viewer.answer();
    ASSERT_TRUE(viewer.window->showingViewer());
    ViewerScreen* screen = viewer.window->viewerScreen();
    animations.step(std::chrono::milliseconds(100));
    viewer.settle();
    const shared::Fade* fade = shared::Fade::of(screen->cover());
    ASSERT_TRUE(fade && !fade->showing() && screen->cover()->isVisible() && fade->opacity() > 0.2)
        << "the cover is fading out over the picture";

    ViewerView* view = screen->view();
    QWidget* top = view->window();
    QWindow* window = top->windowHandle();
    ASSERT_TRUE(window);
    const QPoint inWindow = view->mapTo(top, view->videoRect().toAlignedRect().center());
    const auto before = viewer.received<InputEvent>().size();
    // Space, as the window system gives it to the window: to the widget with the keyboard.
    for (const auto type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent key(type, Qt::Key_Space, Qt::NoModifier, quint32(57 + 8), 0, 0, " ");
        QGuiApplication::sendEvent(window, &key);
        viewer.settle();
    }
    for (const auto type : {QEvent::MouseMove, QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        const auto held = type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton;
        QMouseEvent mouse(type, QPointF(inWindow), QPointF(window->mapToGlobal(inWindow)),
                          type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held, Qt::NoModifier);
        QGuiApplication::sendEvent(window, &mouse);
        viewer.settle();
    }
    EXPECT_TRUE(viewer.model->connection()->connected()) << "the cover's Cancel took the key";
    const auto all = viewer.received<InputEvent>();
    const std::vector<InputEvent> sent(all.begin() + std::ptrdiff_t(before), all.end());
    const auto has = [&](const InputEvent& wanted) {
        return std::find(sent.begin(), sent.end(), wanted) != sent.end();
    };
    EXPECT_TRUE(has(InputEvent::key(49, true))) << "Space";
    EXPECT_TRUE(has(InputEvent::key(49, false))) << "Space";
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const InputEvent& e) {
        const auto* at = e.as<InputEvent::PointerAbsolute>();
        return at && std::fabs(at->x - 0.5f) < 0.01f && std::fabs(at->y - 0.5f) < 0.01f;
    })) << "the move to the picture's centre";
    EXPECT_TRUE(has(InputEvent::button(0, true, 1))) << "the press";
    EXPECT_TRUE(has(InputEvent::button(0, false, 1))) << "the release";
}

TEST_F(ViewerWiringDisplay, MadeUpTextFocusReportsFollowTheFirstShownSessionAndAnOpenedApp) {
    LiveViewer viewer(nullptr, {"--pretend-text-focus", "1:in,2.5:tapped,x:out,3:up",
                                "--pretend-text-focus-on-open", "tapped"});
    const auto reports = [&] {
        return std::count_if(viewer.lines.begin(), viewer.lines.end(), [](const std::string& l) {
            return l.starts_with("keyboard: the made-up host reports ");
        });
    };
    viewer.wait(5);
    EXPECT_EQ(reports(), 0) << "nothing before a session shows";
    viewer.goLive();
    viewer.wait(1);
    EXPECT_TRUE(viewer.logged(
        "keyboard: the made-up host reports focused true, tapped false, secure false (test flag)"));
    viewer.wait(1.5);
    EXPECT_TRUE(viewer.logged(
        "keyboard: the made-up host reports focused true, tapped true, secure false (test flag)"));
    viewer.wait(5);
    EXPECT_EQ(reports(), 2);

    viewer.model->remoteApps()->openApp(InstalledApp{"app-1", "Notes", "", "", ""});
    viewer.wait(1);
    EXPECT_TRUE(viewer.logged("keyboard: the made-up host opened the app and reports focused true, tapped "
                              "true, secure false (test flag)"));
}

// With no sound server on this computer the session goes on silent, and the user is told so: a notice when
// the sound would start, and the Sound popover says why and the toolbar shows the sound off.
TEST_F(ViewerWiringDisplay, WithoutASoundServerTheUserIsToldTheHostsSoundCannotPlay) {
    const char* was = std::getenv("PULSE_SERVER");
    const std::optional<std::string> before = was ? std::optional<std::string>(was) : std::nullopt;
    ::setenv("PULSE_SERVER", "unix:/nonexistent/quorvane-test", 1);
    {
        LiveViewer viewer;
        viewer.goLive(Capabilities::clipboard | Capabilities::hostActions | Capabilities::audio);
        viewer.settle();
        EXPECT_TRUE(viewer.model->connection()->soundCannotPlay());
        EXPECT_EQ(viewer.model->notices()->notice(), Connection::noSoundSentence);

        ViewerToolbar* toolbar = viewer.window->viewerToolbar();
        ASSERT_NE(toolbar, nullptr);
        viewer.controls->run(Command::soundPopover);
        viewer.settle();
        bool said = false;
        for (QLabel* label : toolbar->findChildren<QLabel*>())
            said = said || (label->isVisible() && label->text().toStdString() == Connection::noSoundSentence);
        EXPECT_TRUE(said) << "the Sound popover does not say why there is no sound";
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->windowFlags().testFlag(Qt::Popup)) {
                w->grab().save(QString::fromStdString((screens() / "no-sound-popover.png").string()), "PNG");
                w->hide();
            }
    }
    if (before)
        ::setenv("PULSE_SERVER", before->c_str(), 1);
    else
        ::unsetenv("PULSE_SERVER");
}

// Files handed to the viewer with two computers paired and no session: the home screen asks which computer
// they go to; a host's button sends them there, and the question goes away.
TEST_F(ViewerWiringDisplay, HandedFilesAskWhichComputerOnTheHomeScreen) {
    LiveViewer viewer;
    viewer.model->savedHosts()->setPaired({SavedHost("Studio", viewer.hostKey.publicKeyBytes(), {"10.0.0.5"}),
                                           SavedHost("Den", Bytes(32, 9), {})});
    viewer.settle();
    const auto file = viewer.folder / "notes.txt";
    std::ofstream(file) << "a few words";
    viewer.model->entry().open(ViewerOptions::fileLink(file));
    viewer.model->entry().open(ViewerOptions::fileLink(file));
    viewer.settle();
    auto* question = viewer.homeScreen->placementQuestion();
    ASSERT_NE(question, nullptr);
    EXPECT_TRUE(question->isVisible());
    EXPECT_EQ(question->text().toStdString(), "Send to which computer?");
    EXPECT_EQ(question->informativeText().toStdString(), "2 files");
    QStringList buttons;
    QAbstractButton* den = nullptr;
    for (auto* b : question->buttons()) {
        buttons << b->text();
        if (b->text() == "Den") den = b;
    }
    EXPECT_EQ(buttons.join(","), "Studio,Den,Cancel");
    question->grab().save(QString::fromStdString((screens() / "send-to-which.png").string()), "PNG");
    ASSERT_NE(den, nullptr);
    den->click();
    // Both are queued for that host at once (where they then go is the queue's business).
    const auto& items = viewer.model->files()->queue()->items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items.front().host, "Den");
    EXPECT_EQ(items.back().host, "Den");
    viewer.settle();
    EXPECT_EQ(viewer.homeScreen->placementQuestion(), nullptr);
    EXPECT_FALSE(viewer.model->files()->filesToPlace());
}

// A file under way shows as the chip over the picture, with the whole queue's stop; a batch that ends with
// failures leaves the failed card on both screens until it is closed, and its "Files" opens the list.
TEST_F(ViewerWiringDisplay, TransfersShowAsTheChipAndAFailedBatchAsItsCard) {
    LiveViewer viewer;
    viewer.goLive();
    const auto file = viewer.folder / "notes.txt";
    std::ofstream(file) << "a few words";
    viewer.model->files()->sendFiles({file}, false, "Studio");
    viewer.settle();
    auto* stack = viewer.window->viewerScreen()->fileStatus();
    ASSERT_NE(stack, nullptr);
    ASSERT_TRUE(stack->chip()->isVisible());
    EXPECT_EQ(stack->chipTitle()->toolTip().toStdString(), "Sending notes.txt");
    EXPECT_NE(stack->chipSubtitle()->text().toStdString().find("to Studio"), std::string::npos);
    stack->grab().save(QString::fromStdString((screens() / "file-chip.png").string()), "PNG");
    stack->stopAll()->click();
    viewer.settle();
    EXPECT_FALSE(stack->chip()->isVisible());

    // A file that is gone by the time it is read fails its batch.
    viewer.model->files()->sendFiles({viewer.folder / "gone.txt"}, false, "Studio");
    viewer.wait(FileSendQueue::batchIdleSeconds + 1);
    ASSERT_EQ(viewer.model->files()->failedFiles().size(), 1u);
    ASSERT_NE(stack->failedCard(), nullptr);
    EXPECT_TRUE(stack->failedCard()->isVisible());
    EXPECT_NE(stack->failedCard()->findChild<QPushButton*>("try-again"), nullptr)
        << "a file put back where it was can go again";
    stack->grab().save(QString::fromStdString((screens() / "failed-card.png").string()), "PNG");
    // The home screen has the same card, and the record button now that there is a history.
    auto* home = viewer.homeScreen->fileStatus();
    ASSERT_NE(home, nullptr);
    ASSERT_NE(home->failedCard(), nullptr);
    EXPECT_FALSE(home->recordLink()->isHidden());
    // The record link is drawn in the home screen's colours: it reads on the light ground as on the dark.
    for (const auto appearance : {shared::Appearance::light, shared::Appearance::dark}) {
        shared::setCurrentAppearance(appearance);
        viewer.settle();
        const QImage drawn = home->recordLink()->grab().toImage();
        const int ground = shared::Brand::night.now().lightness();
        int inked = 0;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x)
                if (std::abs(QColor(drawn.pixel(x, y)).lightness() - ground) > 80) ++inked;
        EXPECT_GT(inked, 40) << (appearance == shared::Appearance::light ? "light" : "dark");
        drawn.save(QString::fromStdString(
            (screens() /
             (appearance == shared::Appearance::light ? "record-link-light.png" : "record-link-dark.png"))
                .string()));
    }
    home->failedCard()->findChild<QPushButton*>("files")->click();
    viewer.settle();
    EXPECT_TRUE(viewer.model->files()->showFileList());
    viewer.model->files()->setShowFileList(false);
    stack->failedCard()->findChild<QToolButton*>("close")->click();
    viewer.settle();
    EXPECT_TRUE(viewer.model->files()->failedFiles().empty());
    EXPECT_EQ(stack->failedCard(), nullptr);
    EXPECT_EQ(home->failedCard(), nullptr);
    // A pipe can never be sent: its card does not offer to try again.
    const auto pipe = viewer.folder / "a pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    viewer.model->files()->sendFiles({pipe}, false, "Studio");
    viewer.wait(FileSendQueue::batchIdleSeconds + 1);
    ASSERT_NE(stack->failedCard(), nullptr) << "the pipe did not fail";
    EXPECT_EQ(stack->failedCard()->findChild<QPushButton*>("try-again"), nullptr);
    stack->failedCard()->findChild<QToolButton*>("close")->click();
    viewer.settle();
    viewer.model->connection()->disconnect();
    viewer.wait(1);
    ASSERT_FALSE(viewer.window->showingViewer());
    viewer.homeScreen->grab().save(QString::fromStdString((screens() / "home-file-record.png").string()),
                                   "PNG");
}

// Session › Shortcuts and the toolbar's Shortcuts menu list the quick actions of the host; one chosen goes to
// the host as it would from the menu bar's own Shortcuts menu, and the edit entry opens the sheet over the
// window. Without control of the host the submenu is closed.
TEST_F(ViewerWiringDisplay, SessionShortcutsRunQuickActionsAndOpenTheirSheet) {
    {
        LiveViewer viewer;
        viewer.pair();
        QAction* shortcuts = menuBarItem(viewer.window->menuBar(), {"Session", "Shortcuts"});
        ASSERT_TRUE(shortcuts);
        EXPECT_FALSE(shortcuts->isEnabled()) << "no session";
        viewer.model->connection()->connect("Studio");
        viewer.wait(0.35);
        auto permissions = DevicePermissions::everything;
        permissions.control = false;
        viewer.answer(Capabilities::clipboard | Capabilities::hostActions, permissions);
        shortcuts = menuBarItem(viewer.window->menuBar(), {"Session", "Shortcuts"});
        ASSERT_TRUE(shortcuts);
        EXPECT_FALSE(shortcuts->isEnabled()) << "the host gives no control";
    }

    LiveViewer viewer;
    viewer.goLive();
    auto& store = *viewer.controllerParts->quick;
    store.save(QuickAction::typing("own.sign", "Sign & send", "Regards"));
    viewer.settle();
    const auto spotlight = store.resolve("common.spotlight");
    ASSERT_TRUE(spotlight);
    QMenuBar* bar = viewer.window->menuBar();
    QAction* shortcuts = menuBarItem(bar, {"Session", "Shortcuts"});
    ASSERT_TRUE(shortcuts);
    ASSERT_TRUE(shortcuts->isEnabled());
    picture(shortcuts->menu(), "session-shortcuts-menu.png");

    // A pinned shortcut sends its keys; one of the user's own texts is typed.
    QAction* run = menuBarItem(bar, {"Session", "Shortcuts", ShortcutsMenu::title(*spotlight)});
    ASSERT_TRUE(run);
    run->trigger();
    viewer.settle();
    EXPECT_EQ(viewer.received<InputEvent>(), spotlight->events());
    QAction* own = menuBarItem(bar, {"Session", "Shortcuts", "Yours", "Sign && send"});
    ASSERT_TRUE(own);
    own->trigger();
    viewer.settle();
    auto expected = spotlight->events();
    for (const auto& event : InputEvent::typingEvents("Regards"))
        expected.push_back(event);
    EXPECT_EQ(viewer.received<InputEvent>(), expected);

    // The toolbar's menu holds the same entries.
    QToolButton* button = viewer.window->viewerToolbar()->control("Shortcuts");
    ASSERT_TRUE(button && button->menu());
    ASSERT_TRUE(button->isEnabled());
    Q_EMIT button->menu()->aboutToShow();
    ASSERT_FALSE(button->menu()->actions().isEmpty());
    EXPECT_EQ(button->menu()->actions().front()->text(),
              menuBarItem(bar, {"Session", "Shortcuts"})->menu()->actions().front()->text());
    EXPECT_EQ(button->menu()->actions().back()->text(), "Edit Shortcuts and Text…");
    // Its menu closed with the pointer elsewhere, the button no longer looks pressed or hovered (the menu
    // took the pointer's leave).
    QCursor::setPos(button->mapToGlobal(QPoint(-200, -200)));
    button->setDown(true);
    button->setAttribute(Qt::WA_UnderMouse, true);
    Q_EMIT button->menu()->aboutToHide();
    viewer.settle();
    EXPECT_FALSE(button->isDown());
    EXPECT_FALSE(button->underMouse());

    // The edit entry opens the quick actions sheet over the window, from either place.
    QAction* edit = menuBarItem(bar, {"Session", "Shortcuts", "Edit Shortcuts and Text…"});
    ASSERT_TRUE(edit);
    ASSERT_TRUE(edit->isEnabled());
    edit->trigger();
    viewer.settle();
    QuickActionsSheet* sheet = nullptr;
    for (auto* open : viewer.window->findChildren<QuickActionsSheet*>())
        if (open->isVisible()) sheet = open;
    ASSERT_TRUE(sheet) << "no quick actions sheet";
    EXPECT_FALSE(viewer.controls->menuRequest);
    EXPECT_TRUE(sheet->rowButton("own.sign", "run"));
    picture(sheet, "session-shortcuts-sheet.png");
    sheet->close();
    viewer.settle();
    button->menu()->actions().back()->trigger();
    viewer.settle();
    int open = 0;
    for (auto* shown : viewer.window->findChildren<QuickActionsSheet*>())
        open += shown->isVisible();
    EXPECT_EQ(open, 1) << "the toolbar's edit entry";
}

// Sessions leave nothing behind in the window: after 40 of them (each connected, its picture shown, its
// menus opened, and ended) the window holds the objects it held after 5, and the heap is within 5 MB of what
// it was then. The window fills its Session menu again at every change; each fill used to keep the
// submenus of the last, about half a megabyte a session.
TEST_F(ViewerWiringDisplay, FortySessionsLeaveTheWindowAndTheHeapAsFiveDid) {
    LiveViewer viewer;
    viewer.pair();
    const auto oneSession = [&] {
        viewer.model->connection()->connect("Studio");
        viewer.wait(0.35);
        viewer.answer();
        ASSERT_TRUE(viewer.window->showingViewer());
        for (QAction* top : viewer.window->menuBar()->actions())
            if (QMenu* menu = top->menu()) Q_EMIT menu->aboutToShow();
        viewer.settle();
        viewer.model->connection()->disconnect();
        viewer.settle();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        viewer.settle();
    };
    const auto objects = [&] { return viewer.window->findChildren<QObject*>().size(); };
    for (int n = 0; n < 5; ++n)
        ASSERT_NO_FATAL_FAILURE(oneSession()) << "session " << n;
    const auto objectsAfterFive = objects();
    const auto heapAfterFive = ::mallinfo2().uordblks;
    for (int n = 5; n < 40; ++n)
        ASSERT_NO_FATAL_FAILURE(oneSession()) << "session " << n;
    EXPECT_EQ(objects(), objectsAfterFive);
    const auto heap = ::mallinfo2().uordblks;
    EXPECT_LT(heap, heapAfterFive + (5u << 20))
        << "the heap grew " << (heap - heapAfterFive) / 1024 << " KiB over 35 sessions";
}

} // namespace viewerwiring
