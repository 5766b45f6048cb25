/*
 * Drives a real MainWindow over a fixture model and checks what it shows as a session starts, runs
 * and ends. Tests connect through the model, report phases and call the session's callbacks by
 * hand, then run the queues so the window catches up; endSession lets the session's own work run
 * until it is gone. Animations are moved to chosen times or finished outright instead of being
 * waited for. Many tests also save pictures to a folder for viewing, and these are not compared
 * with stored ones. The window depends on the model, controls and media, so it is built last and
 * destroyed first.
 */
#include "Client/App/MainWindow.hpp"
#include "Client/Session/SessionMedia.hpp"
#include "Client/Views/Alerts.hpp"
#include "Client/Views/ScreenControls.hpp"
#include "Client/Views/ShortcutSettings.hpp"
#include "Client/Views/ViewerScreen.hpp"
#include "Client/Views/ViewerToolbar.hpp"
#include "Client/Views/ViewerView.hpp"
#include "ClientTests/Model/ModelFixture.hpp"
#include "ClientTests/Support/ClientTestSupport.hpp"
#include "Shared/BrandViews.hpp"
#include "Shared/Fade.hpp"
#include "Shared/MotionCover.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <filesystem>

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;
using Phase = ClientSession::Phase;
namespace motion = quorvane::shared::motion;

namespace {

// A test picture: colour bars over a gradient, with a white square at the centre.
class TestFrame final : public platform::VideoFrame {
public:
    // The width is widened to size_t before multiplying, so the byte count is not computed in int.
    TestFrame(int w, int h) : bytes(std::size_t(w) * h * 4) {
        width = w;
        height = h;
        layout = Layout::bgra;
        fullRange = true;
        // Each triple is blue, green, red, to match the bgra layout: the first bar, 40, 40, 200,
        // is red.
        static const std::uint8_t bars[6][3] = {{40, 40, 200},  {40, 180, 40},  {200, 80, 40},
                                                {40, 200, 220}, {200, 40, 200}, {220, 220, 220}};
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                std::uint8_t* p = &bytes[(std::size_t(y) * w + x) * 4];
                // Six equal bars. At a width of 1280, x = 213 gives 1278 / 1280 = 0 and x = 214
                // gives 1284 / 1280 = 1, so the second bar starts at 214.
                const auto* bar = bars[std::min(5, x * 6 / w)];
                // Brightness runs from 0.4 in the top row to almost 1 in the bottom one, so a
                // value of 200 starts as 80. A picture drawn upside down would be noticed.
                const double shade = 0.4 + 0.6 * y / h;
                for (int c = 0; c < 3; ++c)
                    p[c] = std::uint8_t(bar[c] * shade);
                // Both axes use the width, which keeps it a square. For 1280 by 800 the limit is
                // 128, so it covers x 513 to 767 and y 273 to 527. It overwrites the bar's colour,
                // so it must come after it.
                if (std::abs(x - w / 2) < w / 10 && std::abs(y - h / 2) < w / 10) p[0] = p[1] = p[2] = 255;
                p[3] = 255;
            }
        // The plane points into bytes, so bytes must not be resized after this, and a copy of the
        // frame would still point at the first one's pixels. A row is w * 4 bytes with no padding.
        planes.push_back({bytes.data(), w * 4, w, h});
    }
    Bytes bytes;
};

// The folder lies under the directory the tests are run from. Creating it again when it exists
// does nothing, so each save can call this.
std::filesystem::path screensFolder() {
    auto folder = std::filesystem::current_path() / "screens";
    std::filesystem::create_directories(folder);
    return folder;
}

// The screen switch shows where it ends.
void finishMotion(QWidget* window) {
    // Found first: finishing a fade removes its effect object.
    std::vector<QPointer<shared::MotionCover>> covers;
    // QPointer becomes null when its object is deleted, and finishing one motion may delete others
    // in the list; hence the check before each finish.
    std::vector<QPointer<shared::Fade>> fades;
    // The search goes through all descendants but leaves out the window itself.
    for (QObject* child : window->findChildren<QObject*>()) {
        if (auto* cover = dynamic_cast<shared::MotionCover*>(child)) covers.emplace_back(cover);
        if (auto* fade = dynamic_cast<shared::Fade*>(child)) fades.emplace_back(fade);
    }
    for (auto& cover : covers)
        if (cover) cover->finish();
    for (auto& fade : fades)
        if (fade) fade->finish();
}

// Ends every running motion below the widget before grabbing it, so the picture shows the final
// state. A test that wants to look at a fade or cover midway must not call this first. The result
// of writing the file is not checked, so a failed write does not fail the test.
void save(QWidget* widget, const std::string& name) {
    finishMotion(widget);
    QApplication::processEvents();
    widget->grab().save(QString::fromStdString((screensFolder() / name).string()), "PNG");
}

// Matches the whole title, including a real ellipsis character, and does not look into submenus.
// Returns null when nothing matches, so callers assert before using a result they are unsure of.
QAction* actionNamed(QMenu* menu, const QString& title) {
    for (QAction* action : menu->actions())
        if (action->text() == title) return action;
    return nullptr;
}

struct MainWindowDisplay : ModelFixture {
    std::shared_ptr<ClientModel> model;
    std::shared_ptr<ScreenControls> controls;
    std::shared_ptr<SessionMedia> media;
    std::unique_ptr<MainWindow> window;

    void SetUp() override {
        ModelFixture::SetUp();
        clienttest::app();
        // Keeps the sessions' own work from running, so phases change when a test reports them;
        // endSession and the Disconnect test turn it on to let a goodbye through.
        runSessions = false;
        model = start();
        // No address: a session that starts is refused at once, and nothing dials.
        model->savedHosts()->setPaired({host("Studio", 1)});
        controls =
            std::make_shared<ScreenControls>(*model, standard, std::make_shared<ShortcutStore>(standard),
                                             [this](std::string_view l) { lines.emplace_back(l); });
        controls->screenFPS = 60;
        // One media object is handed to the window for every session, so a test can put a picture
        // on its screen directly.
        media = std::make_shared<SessionMedia>(
            MediaSwitches{}, [](std::string_view) {}, SessionClock::system(), false);
        window = std::make_unique<MainWindow>(
            model, controls, [this](const std::shared_ptr<ClientSession>&) { return media; },
            [this](std::string_view l) { lines.emplace_back(l); }, false);
        // As the program wires it: the window follows the model's parts itself, and the controls' own
        // settings through this.
        controls->changed = [this] { window->refresh(); };
        window->resize(1100, 720);
        window->show();
        QApplication::processEvents();
    }
    void TearDown() override {
        // The callback reaches for the window, so it is cleared before the window goes. The window
        // in turn goes before the base fixture takes down what the model stands on.
        controls->changed = nullptr;
        window.reset();
        ModelFixture::TearDown();
    }
    // The user's end of the session: the session says goodbye on its own queue and ends.
    void endSession() {
        // Disconnecting only asks for the end. Up to 30 steps of 0.1, three seconds of test time,
        // then let the session finish. The loop stops early once it is gone and does not fail if
        // it stays, so callers check that themselves.
        model->connection()->disconnect();
        runSessions = true;
        for (int i = 0; i < 30 && model->connection()->session(); ++i)
            advance(0.1);
        runSessions = false;
    }
    // A connected session with its first picture.
    void connectLive() {
        // The order matters: connecting creates the session, and the replies and callbacks used
        // below belong to it. The viewer screen is there only after the model's changes have been
        // run.
        model->connection()->connect("Studio");
        report(*model, Phase::connected());
        DevicePermissions allows;
        model->connection()->session()->replies()->received(allows);
        model->connection()->session()->callbacks().onFirstPicture();
        run();
        // A failed assertion in a helper returns from the helper alone; the calling test goes on.
        ASSERT_TRUE(
            media->screen->show(std::make_shared<FramePicture>(1, std::make_shared<TestFrame>(1280, 800))));
        // The same size as the test frame, so the view lays the picture out in its true
        // proportions.
        window->viewerScreen()->view()->setStreamSize({1280, 800});
        QApplication::processEvents();
    }
};

} // namespace

TEST_F(MainWindowDisplay, TheRootViewSwitchesBetweenHomeAndViewerWithTheSession) {
    EXPECT_FALSE(window->showingViewer());
    EXPECT_EQ(window->minimumSize(), QSize(640, 420));
    EXPECT_EQ(window->windowTitle(), "Quorvane");
    save(window.get(), "main-window-home.png");

    model->connection()->connect("Studio");
    run();
    // The viewer is shown as soon as the session exists, while it is still connecting, with the
    // cover over it.
    ASSERT_TRUE(window->showingViewer());
    EXPECT_EQ(window->minimumSize(), QSize(800, 500));
    EXPECT_EQ(window->windowTitle(), "Studio — Connecting");
    ASSERT_TRUE(window->viewerScreen());
    EXPECT_TRUE(window->viewerScreen()->cover()->isVisible());
    EXPECT_EQ(window->viewerScreen()->coverWord()->text(), "Connecting…");
    EXPECT_EQ(window->viewerScreen()->coverButton()->text(), "Cancel");
    save(window.get(), "viewer-connecting.png");

    report(*model, Phase::connected());
    model->connection()->session()->callbacks().onFirstPicture();
    run();
    // The cover fades out with a short ease-out.
    shared::Fade* fade = shared::Fade::of(window->viewerScreen()->cover());
    ASSERT_TRUE(fade);
    // The fade is already heading for hidden, though the cover is still visible until it finishes.
    EXPECT_FALSE(fade->showing());
    // The fade's time is set by hand, so the check does not depend on how fast the machine is. At
    // this moment little of the cover may be left, but some must be.
    fade->setTime(0.175);
    EXPECT_GT(fade->opacity(), 0);
    EXPECT_LT(fade->opacity(), 0.4);
    EXPECT_TRUE(window->viewerScreen()->cover()->isVisible());
    fade->finish();
    EXPECT_FALSE(window->viewerScreen()->cover()->isVisible());
    EXPECT_EQ(window->windowTitle(), "Studio");
    // In a session the keys go to the host, Ctrl+Q with them: the Quit item shows no shortcut and says so.
    QAction* quit = actionNamed(window->fileMenu(), "Quit Quorvane");
    // This pointer is used again after the session, so the window has to change the same action in
    // place: its shortcut is empty now and must be Ctrl+Q afterwards.
    ASSERT_TRUE(quit);
    EXPECT_TRUE(quit->shortcut().isEmpty());
    EXPECT_EQ(quit->toolTip(), "During a session Ctrl+Q goes to Studio.");

    endSession();
    EXPECT_EQ(quit->shortcut(), QKeySequence("Ctrl+Q"));
    EXPECT_FALSE(model->connection()->session());
    EXPECT_FALSE(window->showingViewer());
    EXPECT_EQ(window->minimumSize(), QSize(640, 420));
    EXPECT_FALSE(window->viewerToolbar()->isVisible());
}

TEST_F(MainWindowDisplay, TheViewerGrowsOutOfTheCardAndFadesAwayWithReducedMotion) {
    // The point is a fraction of the width and height, here a quarter across and three quarters
    // down. It has to be set before connecting, because the switch picks it up when it starts.
    window->setOpeningAnchor({0.25, 0.75});
    model->connection()->connect("Studio");
    run();
    ASSERT_TRUE(window->showingViewer());
    QWidget* stack = window->centralWidget();
    // Held by a QPointer because the cover deletes itself after finishing, which is checked below.
    QPointer<shared::MotionCover> cover = shared::MotionCover::over(stack);
    ASSERT_TRUE(cover);
    EXPECT_EQ(cover->animation(), shared::motion::spring(0.45, 0.9));
    EXPECT_EQ(cover->geometry(), stack->rect());
    ASSERT_EQ(cover->layers().size(), 2u);
    // The layers are in stacking order, the home screen below and the viewer above. These
    // references point into the cover, so they must not be used once it has finished.
    const auto& home = cover->layers()[0];
    const auto& viewer = cover->layers()[1];
    cover->setTime(0);
    EXPECT_EQ(cover->opacityOf(home), 1);
    EXPECT_EQ(cover->opacityOf(viewer), 0);
    EXPECT_DOUBLE_EQ(cover->scaleOf(viewer), 0.9);
    EXPECT_EQ(viewer.anchor, QPointF(0.25, 0.75));
    // Early in the growth the two opacities must add up to 1, so one screen appears exactly as
    // fast as the other goes.
    cover->setTime(0.08);
    EXPECT_GT(cover->opacityOf(viewer), 0.3);
    EXPECT_LT(cover->opacityOf(viewer), 0.8);
    EXPECT_NEAR(cover->opacityOf(home), 1 - cover->opacityOf(viewer), 1e-9);
    QApplication::processEvents();
    // Grabbed directly instead of through save, which would finish the motion and lose the
    // half-grown state.
    window->grab().save(QString::fromStdString((screensFolder() / "switch-to-viewer-growing.png").string()));
    cover->setTime(motion::duration(cover->animation()));
    EXPECT_DOUBLE_EQ(cover->scaleOf(viewer), 1);
    cover->finish();
    QApplication::processEvents();
    // Processing events outside a running event loop does not carry out deferred deletions, so
    // they are sent explicitly before the pointer is expected to be null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(cover);

    // Back home with reduced motion: a quick fade, the viewer above the home screen.
    window->setReduceMotion(true);
    endSession();
    ASSERT_FALSE(window->showingViewer());
    cover = shared::MotionCover::over(stack);
    ASSERT_TRUE(cover);
    EXPECT_EQ(cover->animation(), shared::motion::easeInOut(0.2));
    // The stacking is the same as on the way in: the first layer, the home screen, appears from
    // nothing while the second, the viewer, goes to nothing.
    ASSERT_EQ(cover->layers().size(), 2u);
    EXPECT_EQ(cover->layers()[0].fromOpacity, 0);
    EXPECT_EQ(cover->layers()[1].toOpacity, 0);
    // Equal start and end scales mean that neither screen grows or shrinks.
    for (const auto& layer : cover->layers())
        EXPECT_EQ(layer.fromScale, layer.toScale);

    // Reduced motion going in: a fade without growing.
    cover->finish();
    model->connection()->connect("Studio");
    run();
    cover = shared::MotionCover::over(stack);
    ASSERT_TRUE(cover);
    EXPECT_EQ(cover->layers()[1].fromScale, 1);
    EXPECT_EQ(cover->layers()[1].fromOpacity, 0);
}

TEST_F(MainWindowDisplay, TheStagedDemonstrationSwitchesWithoutMotion) {
    // The fixture's window is taken down before its model is replaced, and the callback that
    // refreshes it before that. The controls refer to the model they were built with, so they are
    // made anew too.
    controls->changed = nullptr;
    window.reset();
    model = start({"quorvane", "--stage"});
    model->savedHosts()->setPaired({host("Studio", 1)});
    controls = std::make_shared<ScreenControls>(*model, standard, std::make_shared<ShortcutStore>(standard),
                                                [](std::string_view) {});
    window = std::make_unique<MainWindow>(
        model, controls, [this](const std::shared_ptr<ClientSession>&) { return media; },
        [](std::string_view) {}, false);
    window->show();
    EXPECT_EQ(window->screenMotion().animation.curve, shared::motion::Curve::none);
    model->connection()->connect("Studio");
    run();
    EXPECT_TRUE(window->showingViewer());
    // No cover may exist at all: the switch happens directly, not as a motion of zero length.
    EXPECT_FALSE(shared::MotionCover::over(window->centralWidget()));
}

TEST_F(MainWindowDisplay, AGivenHomePageTakesThePlaceOfTheEmptyOne) {
    auto* page = new QWidget;
    window->setHomePage(page);
    EXPECT_EQ(window->homePage(), page);
    EXPECT_FALSE(window->showingViewer());
    EXPECT_TRUE(page->isVisible());
    int asked = 0;
    // With this handler set, the menu item calls it and leaves no request in the controls, which
    // the last check confirms.
    window->pairRequested = [&] { ++asked; };
    QAction* pair = actionNamed(window->fileMenu(), "Pair Another Computer…");
    ASSERT_TRUE(pair);
    pair->trigger();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(controls->menuRequest, std::nullopt);
}

TEST_F(MainWindowDisplay, TheSessionMenuRunsTheModelsActions) {
    connectLive();
    QMenu* menu = window->sessionMenu();
    // The menu is filled when it is about to open. Emitting the signal fills it without showing
    // it, and it is emitted again before each lookup so that the action found is a current one.
    Q_EMIT menu->aboutToShow();
    ASSERT_TRUE(actionNamed(menu, "Stats"));
    // Read first, so the test holds whether the statistics start shown or hidden.
    const bool stats = controls->showStats();
    actionNamed(menu, "Stats")->trigger();
    EXPECT_EQ(controls->showStats(), !stats);
    EXPECT_EQ(window->viewerScreen()->statsBox()->isVisible(), !stats);

    Q_EMIT menu->aboutToShow();
    actionNamed(menu, "Hands Off")->trigger();
    EXPECT_TRUE(controls->watchOnly());
    EXPECT_EQ(window->subtitle(), "Hands Off");

    Q_EMIT menu->aboutToShow();
    QAction* disconnect = actionNamed(menu, "Disconnect");
    ASSERT_TRUE(disconnect);
    // Meta is the Super key on Linux.
    EXPECT_EQ(disconnect->shortcut(), QKeySequence::fromString("Ctrl+Meta+W"));
    disconnect->trigger();
    // The session says goodbye on its own queue and ends; the window goes home.
    runSessions = true;
    // At most 20 steps of 0.1, two seconds of test time, for the goodbye; the expectations after
    // the loop catch a session that stays.
    for (int i = 0; i < 20 && model->connection()->session(); ++i)
        advance(0.1);
    EXPECT_FALSE(model->connection()->session());
    EXPECT_FALSE(window->showingViewer());
}

// The statistics box follows the session's statistics by itself, once a second, while the rest of the window
// waits for a change it shows.
TEST_F(MainWindowDisplay, TheStatisticsBoxFollowsTheStatistics) {
    // The box is off at first start: the user turns it on.
    model->settings()->setShowStats(true);
    connectLive();
    QLabel* box = window->viewerScreen()->statsBox();
    ASSERT_TRUE(box->isVisible());
    // Makes sure the text is not there beforehand, so that finding it later proves the update.
    EXPECT_FALSE(box->text().contains("path: relay"));
    ClientStats stats;
    stats.path = "relay";
    stats.fps = 57;
    // Only the statistics change here, with no new phase or notice, so the box has to pick them up
    // without the window's refresh being called.
    model->connection()->session()->callbacks().onStats(stats);
    run();
    EXPECT_TRUE(box->text().contains("path: relay")) << box->text().toStdString();
    EXPECT_TRUE(box->text().contains("57 fps")) << box->text().toStdString();
}

TEST_F(MainWindowDisplay, TheCloseGuardAsksDuringASession) {
    EXPECT_EQ(window->closeQuestion(), nullptr);
    connectLive();
    // close() returns at once with false: the question is shown without blocking, and the window
    // stays open until the user has answered.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    QMessageBox* box = window->closeQuestion();
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->text(), "Disconnect from Studio?");
    EXPECT_EQ(box->informativeText(), "The session ends.");
    save(box, "close-question.png");
    // No second question on top of the first.
    EXPECT_FALSE(window->close());
    EXPECT_EQ(window->closeQuestion(), box);
    QPushButton* cancel = nullptr;
    // Found by its title, since the box owns its buttons and gives no direct way to this one here.
    for (QAbstractButton* button : box->buttons())
        if (button->text() == "Cancel") cancel = qobject_cast<QPushButton*>(button);
    ASSERT_TRUE(cancel);
    cancel->click();
    QApplication::processEvents();
    EXPECT_TRUE(model->connection()->session());
    endSession();
    // With no session left there is nothing to ask, and the same call now closes the window.
    EXPECT_TRUE(window->close());
}

TEST_F(MainWindowDisplay, ScreensAreRenderedForALook) {
    model->settings()->setShowStats(true);
    connectLive();
    model->notices()->showNotice("Saved to Pictures/Quorvane");
    run();
    ViewerScreen* screen = window->viewerScreen();
    EXPECT_TRUE(screen->statsBox()->isVisible());
    EXPECT_TRUE(screen->noticeCapsule()->isVisible());
    save(window.get(), "viewer-live.png");
    // The save above has already ended the motions, so this grab shows the picture with no cover
    // fading over it.
    const QImage shot = window->grab().toImage();
    // The picture's white centre square shows in the middle of the viewer.
    const QPoint centre = screen->mapTo(window.get(), screen->rect().center());
    // The view scales the frame but keeps it centred, so the middle of the viewer falls inside the
    // white square. Another colour means the picture is missing, covered or displaced.
    EXPECT_EQ(shot.pixelColor(centre), QColor(Qt::white));
    save(window->viewerToolbar(), "toolbar.png");

    QMenu* menu = window->sessionMenu();
    // popup returns at once, while exec would wait for a choice and block the test.
    menu->popup(QPoint(0, 0));
    save(menu, "session-menu.png");
    menu->hide();
    QToolButton* quality = window->viewerToolbar()->control("Quality");
    ASSERT_TRUE(quality && quality->menu());
    quality->menu()->popup(QPoint(0, 0));
    save(quality->menu(), "quality-menu.png");
    // A grey Sharp Text says why, on the item itself.
    QAction* sharp = nullptr;
    for (QAction* a : quality->menu()->actions())
        if (a->text() == "Sharp Text") sharp = a;
    ASSERT_TRUE(sharp);
    EXPECT_FALSE(sharp->isEnabled());
    EXPECT_NE(sharp->toolTip().indexOf("cannot"), -1) << sharp->toolTip().toStdString();
    // No mouse hovers here, so the help text is shown by hand at the middle of the item.
    QToolTip::showText(quality->menu()->mapToGlobal(quality->menu()->actionGeometry(sharp).center()),
                       sharp->toolTip(), quality->menu());
    // Qt's tooltip label is a private class, so it can be recognised only by its class name. If
    // none is visible, no picture is saved and the test still passes.
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->inherits("QTipLabel") && top->isVisible()) save(top, "quality-menu-sharp-text-help.png");
    QToolTip::hideText();
    quality->menu()->hide();
    QToolButton* view = window->viewerToolbar()->control("View");
    view->menu()->popup(QPoint(0, 0));
    save(view->menu(), "view-menu.png");
    view->menu()->hide();
    // Called twice: the first call opens the popover for its picture, the second closes it again.
    window->viewerToolbar()->toggleSoundPopover();
    save(window->viewerToolbar()->soundPopover(), "sound-popover.png");
    window->viewerToolbar()->toggleSoundPopover();

    QMessageBox* alert = makeAlert(window.get(), "Quorvane", "<b>Studio</b> sent: not bold", true);
    alert->show();
    // The label is found by the object name Qt gives it inside a message box. Plain text matters
    // because the message can hold words sent by the host: its tags must appear as characters and
    // not as formatting.
    EXPECT_EQ(alert->findChild<QLabel*>("qt_msgbox_informativelabel")->textFormat(), Qt::PlainText);
    save(alert, "alert.png");
    alert->close();

    QWidget brand;
    brand.setPalette(shared::Brand::palette(shared::Appearance::dark));
    // Without this a plain widget would not paint the palette's background.
    brand.setAutoFillBackground(true);
    auto* column = new QVBoxLayout(&brand);
    column->addWidget(new shared::Wordmark(28, "viewer"));
    column->addWidget(shared::makeSectionTitle("Your computers", &brand));
    column->addWidget(shared::makeEyebrow("Paired", &brand));
    auto* row = new QHBoxLayout;
    auto* connectButton = new shared::BrandButton("Connect", shared::BrandButton::Style::filled);
    auto* quiet = new shared::BrandButton("Pair…", shared::BrandButton::Style::quiet);
    auto* plain = new shared::BrandButton("Forget", shared::BrandButton::Style::plain);
    plain->setDestructive(true);
    row->addWidget(connectButton);
    row->addWidget(quiet);
    row->addWidget(plain);
    column->addLayout(row);
    brand.resize(420, 260);
    brand.show();
    save(&brand, "brand.png");
}

TEST_F(MainWindowDisplay, TheShortcutSectionRecordsTheNextKey) {
    auto store = std::make_shared<ShortcutStore>(standard);
    ShortcutSettings section(store);
    section.resize(560, 420);
    section.show();
    QApplication::processEvents();
    section.recorderButton(KeyboardShortcutAction::stats)->click();
    EXPECT_EQ(section.recorderButton(KeyboardShortcutAction::stats)->text(), "Type the keys…");
    QKeyEvent taken(QEvent::KeyPress, Qt::Key_W, Qt::ControlModifier | Qt::MetaModifier, "w");
    // The key goes to another button of the section, not to the one being recorded, so recording
    // has to catch it wherever the focus is. Ctrl+Super+W belongs to Disconnect, so it is refused
    // and the old keys, Super+I, stay.
    QApplication::sendEvent(section.restoreButton(), &taken);
    EXPECT_EQ(section.refusalLabel(KeyboardShortcutAction::stats)->text(), "Already used by Disconnect.");
    EXPECT_EQ(section.recorderButton(KeyboardShortcutAction::stats)->text(), "Super+I");

    section.recorderButton(KeyboardShortcutAction::letGo)->click();
    // Escape while recording is not taken as a key: it leaves the action without a shortcut. That
    // is a change from the defaults, so the restore button must be enabled.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(section.restoreButton(), &escape);
    EXPECT_EQ(section.recorderButton(KeyboardShortcutAction::letGo)->text(), "None");
    EXPECT_TRUE(section.restoreButton()->isEnabled());
    save(&section, "shortcut-settings.png");
    // Restoring also clears the refusal left from the first attempt, and with everything at its
    // default the button has nothing more to do.
    section.restoreButton()->click();
    EXPECT_FALSE(section.restoreButton()->isEnabled());
    EXPECT_TRUE(section.refusalLabel(KeyboardShortcutAction::stats)->text().isEmpty());
}

// A second viewer's window opens whole on the screen, as the first does: not left to fall below and right
// of it, partly off the screen. A kept frame larger than the screen is brought within it.
TEST_F(MainWindowDisplay, ASecondWindowOpensWholeOnTheScreen) {
    // The available area leaves out panels and docks, so a window hidden behind one counts as not
    // whole.
    const QRect room = window->screen()->availableGeometry();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 1) {
            // A frame kept from a larger screen.
            QMainWindow big;
            // Shifted by 200 and 150 and larger by 600 and 400, this frame would reach 800 beyond
            // the right edge and 550 below the bottom.
            big.setGeometry(room.x() + 200, room.y() + 150, room.width() + 600, room.height() + 400);
            // Stored under the window's own key as base64 text, so the second window finds it as a
            // frame kept from an earlier run.
            standard->set(MainWindow::frameKey, big.saveGeometry().toBase64().toStdString());
        }
        // The fixture's window stays open meanwhile, so this one is a second window in both
        // rounds.
        MainWindow second(
            model, controls, [this](const std::shared_ptr<ClientSession>&) { return media; },
            [this](std::string_view l) { lines.emplace_back(l); }, false);
        second.show();
        QApplication::processEvents();
        // The frame includes the title bar and borders, which must fit on the screen as well as
        // the contents.
        const QRect frame = second.frameGeometry();
        EXPECT_TRUE(room.contains(frame))
            << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height()
            << " on a screen of " << room.width() << "x" << room.height();
    }
}
