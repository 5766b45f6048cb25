/*
 * Builds the viewer's window with everything joined to it, and takes it apart again in a fixed
 * order. The constructor makes the controls and the window first, then the controllers, the home
 * screen, the terminal sheet, the link actions, the settings and the quit rule, since later parts
 * are handed earlier ones. The parts talk through callbacks, most of which hold weak pointers and
 * do nothing once their target is gone; the destructor clears those stored in objects that may
 * live longer. A quit request goes from the window through quit() to the quit rule, which may
 * delay the end until the session is gone.
 */
#include "Client/App/ViewerWindowAssembly.hpp"

#include "Client/Actions/LinkHandler.hpp"
#include "Client/Actions/ViewerActions.hpp"
#include "Client/App/SettingsWiring.hpp"
#include "Client/App/WindowWiring.hpp"
#include "Client/Controllers/ControllerWiring.hpp"
#include "Client/Controllers/GameControllerInput.hpp"
#include "Client/Core/Connection.hpp"
#include "Client/Core/SavedHosts.hpp"
#include "Client/Diagnostics/InputSelfTest.hpp"
#include "Client/Diagnostics/MenuChoice.hpp"
#include "Client/Features/Terminal/TerminalSheet.hpp"
#include "Client/Features/Terminal/Terminals.hpp"
#include "Client/Home/HomeRules.hpp"
#include "Client/Home/HomeScreen.hpp"
#include "Client/Home/HomeServices.hpp"
#include "Client/Model/ClientModel.hpp"
#include "Client/Session/SessionMedia.hpp"
#include "Client/Views/ScreenControls.hpp"
#include "Client/Views/ShortcutStore.hpp"
#include "Platform/Controllers/Controllers.hpp"
#include "Platform/Paths.hpp"
#include "Shared/Install/InstallOffer.hpp"

#include <QApplication>
#include <QImage>
#include <QPointer>
#include <QScreen>

namespace quorvane::client {

namespace {

// Keeps a session's picture as its saved host's last screen when the connection says so.
class LastScreenKeeper final : public ConnectionSteps {
public:
    // The services and the saved hosts are held weakly, so this object does not prolong their
    // lives.
    LastScreenKeeper(std::weak_ptr<home::HomeServices> home, std::weak_ptr<const SavedHosts> saved,
                     MainWindow::MediaFor media)
        : home_(std::move(home)), saved_(std::move(saved)), media_(std::move(media)) {}

    // Gives up silently at each step that yields nothing: no services or store, keeping turned
    // off, no media for the session, or no picture yet.
    void keepLastScreen(const std::shared_ptr<ClientSession>& session, const std::string& hostID) override {
        const auto services = home_.lock();
        const auto store = services ? services->lastScreens() : nullptr;
        // Asked before the snapshot, so no picture is taken when none would be kept.
        if (!store || !store->enabled()) return;
        const auto found = media_ ? media_(session) : nullptr;
        if (!found) return;
        auto image = std::make_shared<QImage>(found->snapshot());
        if (image->isNull()) return;
        // The buffer does not copy the pixels: data points into the QImage, and owner keeps that
        // image alive for as long as the buffer exists. The stride comes from the image because
        // its rows may be padded beyond the width.
        auto picture = std::make_shared<platform::PixelBuffer>();
        picture->width = image->width();
        picture->height = image->height();
        picture->stride = int(image->bytesPerLine());
        picture->data = image->constBits();
        picture->owner = image;
        // Looks the host up when it is called and not now, so a host removed in between is no
        // longer accepted; a saved-hosts list that is gone counts as not containing it.
        store->keep(picture, hostID, [saved = saved_](const std::string& id) {
            auto still = saved.lock();
            return still && still->contains(id);
        });
    }

private:
    const std::weak_ptr<home::HomeServices> home_;
    const std::weak_ptr<const SavedHosts> saved_;
    const MainWindow::MediaFor media_;
};

} // namespace

ViewerWindowAssembly::ViewerWindowAssembly(Setup setup) : setup_(std::move(setup)) {
    const auto& model = setup_.model;
    const Log log = setup_.log;
    const std::weak_ptr<ClientModel> weakModel = model;
    const std::weak_ptr<Connection> weakConnection = model->connection();
    addInputTest();

    shortcuts_ = std::make_shared<ShortcutStore>(setup_.standard);
    controls_ = std::make_shared<ScreenControls>(*model, setup_.standard, shortcuts_, log);
    controls_->appIcons = setup_.appIcons;
    // Rounded to the nearest whole rate: 59.94 Hz + 0.5 is cut to 60. Without a screen the field
    // keeps its own default.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        controls_->screenFPS = int(screen->refreshRate() + 0.5);

    window_ = std::make_unique<MainWindow>(model, controls_, setup_.media, log, setup_.onScreen);
    // Callbacks hold this guarded pointer and not the window itself, so a late call after the
    // window's end does nothing.
    QPointer<MainWindow> windowPointer(window_.get());
    watchPictureVisibility(*window_, model->connection());
    window_->setReduceMotion(setup_.look.reduceMotion);
    const auto refresh = [windowPointer] {
        if (windowPointer) windowPointer->refresh();
    };
    // The window follows the model's parts itself; these are the views' own settings.
    controls_->changed = refresh;
    controls_->shortcuts().changed = refresh;

    // Game controllers and quick actions: the reader, the per-host choices and the store, joined to the
    // model.
    ControllerParts::Setup controllerSetup;
    controllerSetup.model = model;
    controllerSetup.standard = setup_.standard;
    controllerSetup.controllers = setup_.controllers;
    controllerSetup.main = setup_.main;
    controllerSetup.pretendHostTakesController = setup_.pretendHostTakesController;
    controllerSetup.log = log;
    controllerParts_ = ControllerParts::make(std::move(controllerSetup));
    const std::weak_ptr<GameControllerInput> weakPads = controllerParts_->input;
    // The signal exists only on a GUI application, hence the cast. The connection has no receiver
    // object that would end it, so its handle is kept for the destructor to disconnect.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        appState_ = QObject::connect(app, &QGuiApplication::applicationStateChanged,
                                     [weakPads](Qt::ApplicationState state) {
                                         if (auto pads = weakPads.lock())
                                             pads->setAppActive(state == Qt::ApplicationActive);
                                     });
    addQuickActions(*window_, controllerParts_, weakConnection);

    addHome();
    terminalSheet_ = std::make_unique<TerminalSheet>(model->terminals(), window_.get());
    viewerActions_ = actions::ViewerActions::install(model, setup_.program, setup_.entryFile, log);
    // Installed for this user: the links and the desktop entry's actions start the installed viewer.
    if (const auto& offer = model->install()) {
        const std::weak_ptr<actions::ViewerActions> weakActions = viewerActions_;
        offer->onInstalled = [weakActions, log](const std::filesystem::path& prefix) {
            const auto program = prefix / "bin" / "quorvane";
            const auto actions = weakActions.lock();
            // Without an entry file there is nothing to point at the new program, so the actions
            // keep the old one too.
            if (!actions || actions->entryFile().empty()) return;
            // Two steps up from the entry file: for D/applications/x.desktop this passes D.
            LinkHandler::install(program, actions->entryFile().parent_path().parent_path(),
                                 platform::Paths::config().parent_path(), log);
            actions->setProgram(program);
        };
    }
    // Has to follow addHome(), which sets both homeScreen_ and homeServices_ used here.
    settings_ = SettingsWiring::install(*window_, homeScreen_,
                                        {model,
                                         setup_.standard,
                                         shortcuts_,
                                         controllerParts_,
                                         homeServices_->lastScreens(),
                                         log,
                                         setup_.downloads,
                                         {}});
    // Again a connection without a receiver, so the destructor has to end it by hand.
    aboutToQuit_ =
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [weakModel] {
            if (const auto m = weakModel.lock()) m->terminals()->closeTerminal();
        });
    keepLastScreens();

    if (const auto& steps = model->switches().menuChoose)
        new MenuChoice(window_->menuBar(), model->connection(), *steps, log);

    quitRule_ = std::make_unique<QuitRule>(setup_.main, log);
    quitRule_->setConnection(model->connection());
    // Captures `this` unguarded; the destructor clears the callback before the quit rule goes.
    window_->quitRequested = [this] { quit(); };
}

// First cuts the signals, the timer and the callbacks that could still reach parts of this object,
// then destroys those parts. The terminal sheet goes before the window it was given, while the
// controllers, the home services and the controls go after it.
ViewerWindowAssembly::~ViewerWindowAssembly() {
    QObject::disconnect(appState_);
    QObject::disconnect(aboutToQuit_);
    controllerParts_->input->stopReading();
    lastScreenTimer_.cancel();
    controls_->changed = nullptr;
    window_->quitRequested = nullptr;
    // Ends a wait that is still running; its reply never runs.
    quitRule_.reset();
    // Only the pointer is dropped: the wiring is a child of the window and is deleted with it.
    settings_ = nullptr;
    // The offer belongs to the model, which can outlive this object.
    if (const auto& offer = setup_.model->install()) offer->onInstalled = nullptr;
    viewerActions_.reset();
    terminalSheet_.reset();
    homeScreen_ = nullptr;
    window_.reset();
    controllerParts_.reset();
    homeServices_.reset();
    controls_.reset();
}

// 0 means that there is no primary screen, here and in screenMaxFrameRate(), so callers must not
// divide by the result unchecked.
double ViewerWindowAssembly::screenScale() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->devicePixelRatio() : 0.0;
}

double ViewerWindowAssembly::screenMaxFrameRate() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->refreshRate() : 0.0;
}

// exit() ends the event loop without asking the windows first, as QCoreApplication::quit() does
// from Qt 6 on.
void ViewerWindowAssembly::endApplication() {
    QCoreApplication::exit(0);
}

void ViewerWindowAssembly::quit() {
    const std::function<void()> end = setup_.quitApplication ? setup_.quitApplication : &endApplication;
    // On true the end runs here; on false the rule has kept it to run later, or an earlier request
    // is already waiting. Either way it runs once.
    if (quitRule_->shouldQuit(end)) end();
}

void ViewerWindowAssembly::addInputTest() {
    const std::weak_ptr<Connection> weakConnection = setup_.model->connection();
    // The test goes on over time, so each callback looks up the connection and session afresh.
    // Without them an event counts as not sent, the cursor has no position and its shapes are a
    // default value.
    setup_.model->runInputTest = [weakConnection, log = setup_.log] {
        if (!weakConnection.lock()) return;
        InputSelfTest::Model test;
        // Read once at the start; a later change of the host's permission does not reach the
        // running test.
        if (const auto c = weakConnection.lock()) test.inputAllowed = c->hostSays().inputAllowed();
        test.send = [weakConnection](const InputEvent& event) {
            auto c = weakConnection.lock();
            if (!c || !c->session()) return false;
            c->session()->send(event);
            return true;
        };
        test.cursorPosition = [weakConnection]() -> std::optional<CursorPosition> {
            auto c = weakConnection.lock();
            return c && c->session() ? c->session()->cursorPosition() : std::nullopt;
        };
        test.cursorShapes = [weakConnection] {
            auto c = weakConnection.lock();
            return c && c->session() ? c->session()->cursorShapes() : ClientSession::CursorShapes{};
        };
        test.hasSession = [weakConnection] {
            auto c = weakConnection.lock();
            return c && c->session();
        };
        test.disconnect = [weakConnection] {
            if (auto c = weakConnection.lock()) c->disconnect();
        };
        InputSelfTest::run(std::move(test), log);
    };
}

void ViewerWindowAssembly::addHome() {
    const std::weak_ptr<ClientModel> weakModel = setup_.model;
    homeServices_ = setup_.homeServices(setup_.model);
    homeScreen_ = new home::HomeScreen(homeServices_);
    window_->setHomePage(homeScreen_);
    {
        // Qt already draws point sizes larger by the screen's font resolution.
        const QScreen* screen = QGuiApplication::primaryScreen();
        // Relative to 96 dots per inch: a screen at 120 gives 1.25, and no screen counts as 1.0.
        // Passing the factor along lets the text scale be worked out without applying it twice.
        const double dpiScale = screen ? screen->logicalDotsPerInchY() / 96.0 : 1.0;
        homeScreen_->setTextSizing(home::textSizing(setup_.look.textScale, dpiScale));
    }
    addCheckAgain(*window_, homeServices_);
    minimizeWindowsOnRequest(*setup_.model);
    QPointer<MainWindow> windowPointer(window_.get());
    QPointer<home::HomeScreen> homePointer(homeScreen_);
    homeScreen_->onOpeningAnchor = [windowPointer](home::UnitPoint anchor) {
        if (windowPointer) windowPointer->setOpeningAnchor(anchor);
    };
    window_->pairRequested = [homePointer] {
        if (homePointer) homePointer->openPairing();
    };
    homeScreen_->offersTerminal = [weakModel](const SavedHost& host) {
        const auto m = weakModel.lock();
        return m && m->terminals()->offersTerminal(host.name);
    };
    homeScreen_->onTerminal = [weakModel](const SavedHost& host) {
        if (const auto m = weakModel.lock()) m->terminals()->openTerminal(host.name, false);
    };
}

// The host's last screen is kept every 30 s while a session is connected and once more when it ends, for its
// card on the home screen.
void ViewerWindowAssembly::keepLastScreens() {
    const std::weak_ptr<Connection> weakConnection = setup_.model->connection();
    // Needs homeServices_, so this runs after addHome().
    lastScreenKeeper_ =
        std::make_shared<LastScreenKeeper>(homeServices_, setup_.model->savedHosts(), setup_.media);
    setup_.model->connection()->steps().add(lastScreenKeeper_);
    // The timer holds the connection weakly, and a tick after its end does nothing.
    lastScreenTimer_ = setup_.main->repeating(std::chrono::seconds(30), [weakConnection] {
        if (auto c = weakConnection.lock()) c->keepLastScreenNow();
    });
}

} // namespace quorvane::client
