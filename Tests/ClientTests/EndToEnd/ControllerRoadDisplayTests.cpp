// Game controllers and quick actions over the real quorvane-host on a desktop of its own. The viewer's model
// and window are assembled in the test as main assembles them, with SDL's virtual joystick standing in for a
// pad, so the real SDL path runs. What arrives is read back from a window on the host's desktop or, for
// pads on a host without /dev/uhid, from the log of the host's stand-in pads.

#include "Client/App/MainWindow.hpp"
#include "Client/App/ViewerWindowAssembly.hpp"
#include "Client/App/WindowWiring.hpp"
#include "Client/Controllers/ControllerWiring.hpp"
#include "Client/Controllers/GameControllerInput.hpp"
#include "Client/Controllers/QuickActionsSheet.hpp"
#include "Client/Controllers/ShortcutsMenu.hpp"
#include "Client/Core/Connection.hpp"
#include "Client/Features/Status/Pairing.hpp"
#include "Client/Home/HomeServices.hpp"
#include "Client/Model/ClientModel.hpp"
#include "Client/Session/SessionMedia.hpp"
#include "Client/Session/ViewerSession.hpp"
#include "Client/Views/ScreenControls.hpp"
#include "ClientTests/Support/ClientTestSupport.hpp"
#include "Platform/Base64.hpp"
#include "Platform/Controllers/Controllers.hpp"
#include "Platform/Defaults.hpp"
#include "Platform/KeyVault.hpp"
#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "Support/HostProgram.hpp"
#include "Support/Inbox.hpp"
#include "Support/KeyboardWindow.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QToolButton>
#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>

#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#ifndef QUORVANE_HOST_PROGRAM
#define QUORVANE_HOST_PROGRAM ""
#endif
#ifndef QUORVANE_VIEWER_PROGRAM
#define QUORVANE_VIEWER_PROGRAM ""
#endif

namespace quorvane::client {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::ChildProcess;
using quorvane::testing::eventually;
using quorvane::testing::KeyboardWindow;
using quorvane::testing::readAll;
using quorvane::testing::XServer;

// quorvane-host on an X server of its own, with a pairing code written for the viewer.
class PadHost {
public:
    PadHost(std::unique_ptr<XServer> x, const std::filesystem::path& folder)
        : x_(std::move(x)), program_(folder, "host-") {}
    bool start(const std::vector<std::string>& more = {}) {
        return static_cast<bool>(
            program_.start({.environment = {"DISPLAY=" + x_->display(), "PULSE_SERVER=unix:/nonexistent"},
                            .switches = more}));
    }
    const XServer& x() const { return *x_; }
    const std::string& codeText() const { return program_.codeText(); }
    std::string name() const { return program_.code() ? program_.code()->hostName : std::string(); }
    std::string said() const { return program_.said(); }

private:
    std::unique_ptr<XServer> x_;
    quorvane::testing::HostProgram program_;
};

bool bothProgramsBuilt() {
    return std::filesystem::exists(QUORVANE_HOST_PROGRAM) && std::filesystem::exists(QUORVANE_VIEWER_PROGRAM);
}

// The viewer's model as main makes it (real network, real sessions, the controller wiring over SDL) and its
// window with the quick actions wired as main wires them, on a main queue the test pumps on real time.
class ModelViewer {
public:
    ModelViewer(const std::filesystem::path& folder, bool withPads) {
        clienttest::app();
        standard_ = std::make_shared<platform::Defaults>(folder / "client.json");
        const auto log = [this](std::string_view line) { say(line); };
        ClientModel::Environment env;
        env.switches.address = "127.0.0.1";
        env.switches.ephemeralKey = true;
        env.main = main_;
        env.standard = standard_;
        env.store = standard_;
        env.vault = std::make_shared<platform::KeyVault>(folder / "client-vault");
        env.work = platform::SerialQueue::make("quorvane.pairing");
        env.connector = std::make_shared<NetworkConnector>();
        env.log = log;
        env.makeSession = [this, log](const std::string& name) {
            ClientSession::Setup base;
            base.hostName = name;
            base.connector = std::make_shared<NetworkConnector>();
            base.datagrams = std::make_shared<NetworkDatagramConnector>();
            base.links = LinkJudge::system();
            base.callbackQueue = main_;
            const auto sessionQueue = platform::SerialQueue::make("quorvane.client");
            base.sessionQueue = sessionQueue;
            base.log = log;
            return ViewerSession::make(std::move(base), MediaSwitches{}, sessionQueue);
        };
        model = ClientModel::make(std::move(env));
        // The window as main assembles it, with the test's folders and SDL's controllers when pads are used.
        media_ = std::make_shared<SessionMedia>(
            MediaSwitches{}, [](std::string_view) {}, SessionClock::system(), false);
        ViewerWindowAssembly::Setup setup;
        setup.model = model;
        setup.main = main_;
        setup.appIcons = platform::SerialQueue::make("quorvane.app-icons");
        setup.standard = standard_;
        setup.media = [this](const std::shared_ptr<ClientSession>&) { return media_; };
        if (withPads) setup.controllers = platform::makeSdlControllers(log);
        setup.log = log;
        setup.homeServices = [this](const std::shared_ptr<ClientModel>& m) {
            home::HomeServices::Setup services;
            services.model = m;
            services.main = main_;
            return home::HomeServices::make(services);
        };
        setup.program = folder / "quorvane";
        setup.entryFile = folder / "applications" / "quorvane.desktop";
        setup.downloads = [folder] { return folder / "Downloads"; };
        setup.onScreen = false;
        setup.quitApplication = [] {};
        assembly_ = std::make_unique<ViewerWindowAssembly>(std::move(setup));
        window = &assembly_->window();
        parts = assembly_->controllerParts();
    }
    ~ModelViewer() {
        model->connection()->disconnect();
        pumpUntil([&] { return !model->connection()->session(); }, 10s);
        // Everything that logs goes while the lines are still kept.
        window = nullptr;
        parts.reset();
        assembly_.reset();
        media_.reset();
        model.reset();
    }

    bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
        return eventually(
            [&] {
                QApplication::processEvents();
                main_->drain();
                return condition();
            },
            limit);
    }
    void pumpFor(std::chrono::milliseconds time) {
        pumpUntil([] { return false; }, time);
    }
    ::testing::AssertionResult pairAndConnect(const PadHost& host) {
        std::optional<bool> paired;
        model->pairing()->pair(host.codeText(), [&](bool ok) { paired = ok; });
        if (!pumpUntil([&] { return paired.has_value(); }, 30s) || !*paired)
            return ::testing::AssertionFailure() << "not paired\n" << said() << host.said();
        model->connection()->windowChanged(1280, 800);
        model->connection()->connect(host.name());
        if (!pumpUntil([&] { return model->connection()->connected(); }, 30s))
            return ::testing::AssertionFailure() << "not connected\n" << said() << host.said();
        return ::testing::AssertionSuccess();
    }
    std::string said() {
        std::lock_guard lock(linesLock_);
        std::string all;
        for (const auto& l : lines_)
            all += l + "\n";
        return all;
    }

    std::shared_ptr<ClientModel> model;
    MainWindow* window = nullptr;
    std::shared_ptr<ControllerParts> parts;

private:
    void say(std::string_view line) {
        std::lock_guard lock(linesLock_);
        lines_.emplace_back(line);
    }
    std::shared_ptr<platform::ManualQueue> main_ =
        platform::ManualQueue::make("main", platform::SystemClock::shared());
    std::shared_ptr<platform::Defaults> standard_;
    std::unique_ptr<ViewerWindowAssembly> assembly_;
    std::shared_ptr<SessionMedia> media_;
    std::mutex linesLock_;
    std::vector<std::string> lines_;
};

// A pad of SDL's own, seen by the SDL backend as any controller; it keeps the last rumble asked of it.
struct VirtualPad {
    SDL_Joystick* joystick = nullptr;
    std::atomic<std::uint32_t> rumble{0};
    VirtualPad() {
        SDL_VirtualJoystickDesc desc{};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        desc.name = "Virtual pad";
        desc.userdata = this;
        desc.Rumble = [](void* self, Uint16 low, Uint16 high) {
            static_cast<VirtualPad*>(self)->rumble = std::uint32_t(low) << 16 | high;
            return 0;
        };
        const int index = SDL_JoystickAttachVirtualEx(&desc);
        if (index >= 0) joystick = SDL_JoystickOpen(index);
    }
    ~VirtualPad() {
        if (!joystick) return;
        const SDL_JoystickID id = SDL_JoystickInstanceID(joystick);
        SDL_JoystickClose(joystick);
        for (int i = 0; i < SDL_NumJoysticks(); ++i)
            if (SDL_JoystickGetDeviceInstanceID(i) == id) SDL_JoystickDetachVirtual(i);
    }
    void press(SDL_GameControllerButton button, bool down) {
        SDL_JoystickSetVirtualButton(joystick, button, down ? SDL_PRESSED : SDL_RELEASED);
    }
};

TEST(ControllerRoadDisplay, APadsButtonsArriveAsTheMappedKeysInAHostWindow) {
    if (!bothProgramsBuilt()) FAIL() << "the programs are not built";
    quorvane::testing::TempFolder folder;
    auto x = XServer::start(XServer::Kind::xvfb, 1280, 800);
    if (!x) GTEST_SKIP() << "no X server is installed here";
    PadHost host(std::move(x), folder / "host");
    ASSERT_TRUE(host.start()) << host.said();
    ModelViewer viewer(folder.path(), true);
    ASSERT_TRUE(viewer.parts->input) << viewer.said();
    ASSERT_TRUE(viewer.pairAndConnect(host));

    VirtualPad pad;
    ASSERT_TRUE(pad.joystick) << SDL_GetError();
    ASSERT_TRUE(viewer.pumpUntil([&] { return viewer.parts->input->live(); }, 5s)) << viewer.said();
    // This host makes no virtual pads without /dev/uhid, so the pad plays as keys and mouse.
    EXPECT_FALSE(viewer.parts->input->padMode()) << viewer.said();
    KeyboardWindow window(host.x().display(), 200, 200, 400, 300, 0x30A050);
    // Presses in the first half second after the pad is chosen wait to be let go: press after it.
    viewer.pumpFor(700ms);
    std::string typed;
    for (int attempt = 0; attempt < 5 && typed.find("rqe") == std::string::npos; ++attempt) {
        for (const auto button : {SDL_CONTROLLER_BUTTON_X, SDL_CONTROLLER_BUTTON_LEFTSHOULDER,
                                  SDL_CONTROLLER_BUTTON_RIGHTSHOULDER}) {
            pad.press(button, true);
            viewer.pumpFor(60ms);
            pad.press(button, false);
            viewer.pumpFor(60ms);
        }
        typed += window.typed();
    }
    EXPECT_NE(typed.find("rqe"), std::string::npos) << typed << "\n" << viewer.said() << host.said();
    EXPECT_NE(viewer.said().find("game controller Virtual pad drives the session"), std::string::npos)
        << viewer.said();
}

// A host that may make pads (here stand-ins where /dev/uhid does not open) gets the pad's presses as pad
// states, and the rumble its game asks for comes back to the pad.
TEST(ControllerRoadDisplay, PadModePressesReachTheHostsPadAndItsRumbleComesBack) {
    if (!bothProgramsBuilt()) FAIL() << "the programs are not built";
    quorvane::testing::TempFolder folder;
    auto x = XServer::start(XServer::Kind::xvfb, 1280, 800);
    if (!x) GTEST_SKIP() << "no X server is installed here";
    PadHost host(std::move(x), folder / "host");
    ASSERT_TRUE(host.start({"--stand-in-pads"})) << host.said();
    ModelViewer viewer(folder.path(), true);
    ASSERT_TRUE(viewer.parts->input) << viewer.said();
    ASSERT_TRUE(viewer.pairAndConnect(host));
    // Where /dev/uhid opens the host makes real pads (and no game here asks for rumble); elsewhere stand-ins.
    const bool realPads = ::access("/dev/uhid", R_OK | W_OK) == 0;
    EXPECT_EQ(host.said().find("game pads are stand-ins") == std::string::npos, realPads) << host.said();

    VirtualPad pad;
    ASSERT_TRUE(pad.joystick) << SDL_GetError();
    ASSERT_TRUE(viewer.pumpUntil([&] { return viewer.parts->input->live(); }, 5s)) << viewer.said();
    EXPECT_TRUE(viewer.parts->input->padMode()) << viewer.said() << host.said();
    pad.press(SDL_CONTROLLER_BUTTON_A, true);
    // 0xC0 and 0x40 on the left (big) and right (small) motors, each scaled to the full range.
    const std::uint32_t asked = std::uint32_t(0xC0 * 257) << 16 | (0x40 * 257);
    if (!realPads) {
        EXPECT_TRUE(
            viewer.pumpUntil([&] { return host.said().find(": south l2 0 r2 0") != std::string::npos; }, 10s))
            << viewer.said() << host.said();
        EXPECT_TRUE(viewer.pumpUntil([&] { return pad.rumble == asked; }, 10s))
            << pad.rumble << "\n"
            << viewer.said() << host.said();
    } else {
        EXPECT_TRUE(viewer.pumpUntil(
            [&] { return host.said().find("gamepad 0: virtual DualSense made") != std::string::npos; }, 10s))
            << viewer.said() << host.said();
    }
    pad.press(SDL_CONTROLLER_BUTTON_A, false);
    if (!realPads) {
        EXPECT_TRUE(viewer.pumpUntil([&] { return pad.rumble == 0; }, 10s)) << viewer.said() << host.said();
        EXPECT_NE(host.said().find("stand-in pad QUORVANE-0: made as DualSense"), std::string::npos)
            << host.said();
    }
}

// An own text action stored for the host, run from the actions sheet the Shortcuts menu opens, then by name
// as "--run-action" runs it: each time its text is typed into a window on the host.
TEST(ControllerRoadDisplay, AQuickActionRunFromTheSheetOrByNameTypesIntoAHostWindow) {
    if (!bothProgramsBuilt()) FAIL() << "the programs are not built";
    quorvane::testing::TempFolder folder;
    auto x = XServer::start(XServer::Kind::xvfb, 1280, 800);
    if (!x) GTEST_SKIP() << "no X server is installed here";
    const std::string display = x->display();
    PadHost host(std::move(x), folder / "host");
    ASSERT_TRUE(host.start()) << host.said();
    KeyboardWindow window(display, 100, 100, 300, 200, 0x2040C0);

    const std::string actions =
        R"([{"id":"own-1","name":"Sign off","kind":"text","modifiers":0,"text":"thanks"}])";
    std::ofstream(folder / "client.json")
        << nlohmann::json{{"quickActions", {{host.name(), platform::base64Encode(asBytes(actions))}}}}.dump();
    ModelViewer viewer(folder.path(), false);
    ASSERT_TRUE(viewer.pairAndConnect(host));

    QMenu* shortcuts = nullptr;
    for (QAction* item : viewer.window->menuBar()->actions())
        if (item->menu() && item->text() == "Shortcuts") shortcuts = item->menu();
    ASSERT_TRUE(shortcuts);
    ASSERT_TRUE(shortcuts->menuAction()->isEnabled());
    // The menu fills itself as it opens.
    ASSERT_TRUE(dynamic_cast<ShortcutsMenu*>(shortcuts));
    dynamic_cast<ShortcutsMenu*>(shortcuts)->fill();
    QAction* edit = nullptr;
    for (QAction* item : shortcuts->actions())
        if (item->text() == "Edit Shortcuts and Text\u2026") edit = item;
    ASSERT_TRUE(edit);
    edit->trigger();
    auto* sheet = viewer.window->findChild<QuickActionsSheet*>();
    ASSERT_TRUE(sheet);
    QToolButton* run = sheet->rowButton("own-1", "run");
    ASSERT_TRUE(run);
    // A click as the mouse makes it: a press and a release over the button.
    const QPointF at(run->width() / 2.0, run->height() / 2.0);
    for (const auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent click(type, at, run->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(run, &click);
    }
    viewer.pumpFor(100ms);
    EXPECT_FALSE(viewer.window->findChild<QuickActionsSheet*>() &&
                 viewer.window->findChild<QuickActionsSheet*>()->isVisible());
    std::string typed;
    eventually(
        [&] {
            viewer.pumpFor(50ms);
            typed += window.typed();
            return typed.find("thanks") != std::string::npos;
        },
        10s);
    EXPECT_NE(typed.find("thanks"), std::string::npos) << typed << "\n" << viewer.said() << host.said();

    // "--run-action" finds the same action by name and runs it the same way.
    ASSERT_TRUE(viewer.model->runAction);
    viewer.model->runAction("Sign off");
    // The host is a Linux desktop (a "pc" on the wire): its default pins are a Linux desktop's.
    EXPECT_NE(viewer.said().find("run-action: Sign off, 1 events; pinned: Activities or applications menu, "
                                 "Switch windows, Close window, Lock the screen, Workspace to the right"),
              std::string::npos)
        << viewer.said();
    typed.clear();
    eventually(
        [&] {
            viewer.pumpFor(50ms);
            typed += window.typed();
            return typed.find("thanks") != std::string::npos;
        },
        10s);
    EXPECT_NE(typed.find("thanks"), std::string::npos) << typed;
}

} // namespace
} // namespace quorvane::client
