// Game controllers and quick actions over the real quorvane-host on a desktop of its own. The viewer's model
// is assembled as main assembles it, with SDL's virtual joystick standing in for a pad, so the real SDL path
// runs; the real viewer program runs a quick action through its "--run-action" automation. What arrives is
// read back from a window on the host's desktop.

#include "Client/Controllers/ControllerWiring.hpp"
#include "Client/Controllers/GameControllerInput.hpp"
#include "Client/Model/ClientModel.hpp"
#include "Client/Model/Connection.hpp"
#include "Client/Model/Pairing.hpp"
#include "Client/Session/ViewerSession.hpp"
#include "Platform/Base64.hpp"
#include "Platform/Controllers/Controllers.hpp"
#include "Platform/Defaults.hpp"
#include "Platform/KeyVault.hpp"
#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "Support/Inbox.hpp"
#include "Support/KeyboardWindow.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <SDL.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/stat.h>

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
        : x_(std::move(x)), folder_(folder) {
        std::filesystem::create_directories(folder_ / "host-run");
        ::chmod((folder_ / "host-run").c_str(), 0700);
    }
    bool start() {
        const auto codeFile = folder_ / "code";
        program_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{QUORVANE_HOST_PROGRAM, "--scratch", "--loopback-test",
                                     "--write-pairing-code", codeFile.string(), "--devices-may", "everything",
                                     "--log", (folder_ / "host.log").string()},
            std::vector<std::string>{"DISPLAY=" + x_->display(),
                                     "QUORVANE_HOME=" + (folder_ / "host-home").string(),
                                     "XDG_RUNTIME_DIR=" + (folder_ / "host-run").string(),
                                     "QT_QPA_PLATFORM=xcb", "PULSE_SERVER=unix:/nonexistent"},
            std::nullopt, (folder_ / "host.out").string());
        if (!program_->started() || !eventually([&] { return std::filesystem::exists(codeFile); }, 20s))
            return false;
        codeText_ = readAll(codeFile);
        while (!codeText_.empty() && std::isspace(static_cast<unsigned char>(codeText_.back())))
            codeText_.pop_back();
        code_ = PairingCode::read(codeText_);
        return code_.has_value();
    }
    ~PadHost() {
        if (program_) {
            program_->signal(SIGTERM);
            program_->waitForExit(10s);
        }
    }
    const XServer& x() const { return *x_; }
    const std::string& codeText() const { return codeText_; }
    std::string name() const { return code_ ? code_->hostName : std::string(); }
    std::string said() const { return readAll(folder_ / "host.log") + readAll(folder_ / "host.out"); }

private:
    std::unique_ptr<XServer> x_;
    std::filesystem::path folder_;
    std::unique_ptr<ChildProcess> program_;
    std::string codeText_;
    std::optional<PairingCode> code_;
};

bool bothProgramsBuilt() {
    return std::filesystem::exists(QUORVANE_HOST_PROGRAM) && std::filesystem::exists(QUORVANE_VIEWER_PROGRAM);
}

// A pad of SDL's own, seen by the SDL backend as any controller.
struct VirtualPad {
    SDL_Joystick* joystick = nullptr;
    VirtualPad() {
        SDL_VirtualJoystickDesc desc{};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        desc.name = "Virtual pad";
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

// The viewer's model as main makes it (real network, real sessions, the controller wiring over SDL), on a
// main queue the test pumps on real time.
TEST(ControllerRoadDisplay, APadsButtonsArriveAsTheMappedKeysInAHostWindow) {
    if (!bothProgramsBuilt()) FAIL() << "the programs are not built";
    quorvane::testing::TempFolder folder;
    auto x = XServer::start(XServer::Kind::xvfb, 1280, 800);
    if (!x) GTEST_SKIP() << "no X server is installed here";
    PadHost host(std::move(x), folder / "host");
    ASSERT_TRUE(host.start()) << host.said();

    auto main = platform::ManualQueue::make("main", platform::SystemClock::shared());
    std::vector<std::string> lines;
    std::mutex linesLock;
    const auto log = [&](std::string_view line) {
        std::lock_guard lock(linesLock);
        lines.emplace_back(line);
    };
    const auto said = [&] {
        std::lock_guard lock(linesLock);
        std::string all;
        for (const auto& l : lines)
            all += l + "\n";
        return all;
    };
    ClientModel::Environment env;
    env.switches.address = "127.0.0.1";
    env.switches.ephemeralKey = true;
    env.main = main;
    const auto standard = std::make_shared<platform::Defaults>(folder / "client.json");
    env.standard = standard;
    env.store = standard;
    env.vault = std::make_shared<platform::KeyVault>(folder / "client-vault");
    env.work = platform::SerialQueue::make("quorvane.pairing");
    env.connector = std::make_shared<NetworkConnector>();
    env.log = log;
    env.makeSession = [&](const std::string& name) {
        ClientSession::Setup base;
        base.hostName = name;
        base.connector = std::make_shared<NetworkConnector>();
        base.datagrams = std::make_shared<NetworkDatagramConnector>();
        base.links = LinkJudge::system();
        base.callbackQueue = main;
        const auto sessionQueue = platform::SerialQueue::make("quorvane.client");
        base.sessionQueue = sessionQueue;
        base.log = log;
        return ViewerSession::make(std::move(base), MediaSwitches{}, sessionQueue);
    };
    auto model = ClientModel::make(std::move(env));
    ControllerParts::Setup setup;
    setup.model = model;
    setup.standard = standard;
    setup.controllers = platform::makeSdlControllers(log);
    ASSERT_TRUE(setup.controllers) << said();
    setup.main = main;
    setup.log = log;
    auto parts = ControllerParts::make(std::move(setup));
    const auto pumpUntil = [&](const std::function<bool()>& condition, std::chrono::milliseconds limit) {
        return eventually(
            [&] {
                main->drain();
                return condition();
            },
            limit);
    };

    std::optional<bool> paired;
    model->pairing()->pair(host.codeText(), [&](bool ok) { paired = ok; });
    ASSERT_TRUE(pumpUntil([&] { return paired.has_value(); }, 30s)) << said();
    ASSERT_TRUE(*paired) << said() << host.said();
    model->connection()->windowChanged(1280, 800);
    model->connection()->connect(host.name());
    ASSERT_TRUE(pumpUntil([&] { return model->connection()->connected(); }, 30s)) << said() << host.said();

    VirtualPad pad;
    ASSERT_TRUE(pad.joystick) << SDL_GetError();
    ASSERT_TRUE(pumpUntil([&] { return parts->input->live(); }, 5s)) << said();
    // This host makes no virtual pads without /dev/uhid, so the pad plays as keys and mouse.
    EXPECT_FALSE(parts->input->padMode()) << said();
    KeyboardWindow window(host.x().display(), 200, 200, 400, 300, 0x30A050);
    // Presses in the first half second after the pad is chosen wait to be let go: press after it.
    pumpUntil([] { return false; }, 700ms);
    std::string typed;
    for (int attempt = 0; attempt < 5 && typed.find("rqe") == std::string::npos; ++attempt) {
        for (const auto button : {SDL_CONTROLLER_BUTTON_X, SDL_CONTROLLER_BUTTON_LEFTSHOULDER,
                                  SDL_CONTROLLER_BUTTON_RIGHTSHOULDER}) {
            pad.press(button, true);
            pumpUntil([] { return false; }, 60ms);
            pad.press(button, false);
            pumpUntil([] { return false; }, 60ms);
        }
        typed += window.typed();
    }
    EXPECT_NE(typed.find("rqe"), std::string::npos) << typed << "\n" << said() << host.said();
    EXPECT_NE(said().find("game controller Virtual pad drives the session"), std::string::npos) << said();
    model->connection()->disconnect();
    pumpUntil([&] { return !model->connection()->session(); }, 10s);
}

// The real viewer, with an own text action stored for the host, runs it by name: its text is typed into a
// window on the host.
TEST(ControllerRoadDisplay, AQuickActionRunByTheViewerTypesIntoAHostWindow) {
    if (!bothProgramsBuilt()) FAIL() << "the programs are not built";
    quorvane::testing::TempFolder folder;
    // Apart from the viewer's own display, so that nothing but the host's window takes the host's keys.
    auto x = XServer::start(XServer::Kind::xvfb, 1280, 800);
    auto viewerX = XServer::start(XServer::Kind::xvfb, 1280, 800);
    if (!x || !viewerX) GTEST_SKIP() << "no X server is installed here";
    const std::string display = x->display();
    PadHost host(std::move(x), folder / "host");
    ASSERT_TRUE(host.start()) << host.said();
    KeyboardWindow window(display, 100, 100, 300, 200, 0x2040C0);

    const auto viewerHome = folder / "viewer-home";
    std::filesystem::create_directories(viewerHome / ".config" / "quorvane");
    const std::string actions =
        R"([{"id":"own-1","name":"Sign off","kind":"text","modifiers":0,"text":"thanks"}])";
    std::ofstream(viewerHome / ".config" / "quorvane" / "client.json")
        << nlohmann::json{{"quickActions", {{host.name(), platform::base64Encode(asBytes(actions))}}}}.dump();
    std::filesystem::create_directories(folder / "viewer-run");
    ::chmod((folder / "viewer-run").c_str(), 0700);
    const auto viewerLog = folder / "viewer.log";
    ChildProcess viewer({QUORVANE_VIEWER_PROGRAM, "--scratch", "--ephemeral-key", "--address", "127.0.0.1",
                         "--log", viewerLog.string(), "--pair", host.codeText(), "--connect", host.name(),
                         "--run-action", "Sign off", "--audio-silent", "--seconds", "30"},
                        {"DISPLAY=" + viewerX->display(), "HOME=" + viewerHome.string(),
                         "QUORVANE_HOME=" + viewerHome.string(),
                         "XDG_RUNTIME_DIR=" + (folder / "viewer-run").string(), "QT_QPA_PLATFORM=xcb",
                         "PULSE_SERVER=unix:/nonexistent"},
                        std::nullopt, (folder / "viewer.out").string());
    ASSERT_TRUE(eventually([&] { return readAll(viewerLog).find("run-action: ") != std::string::npos; }, 40s))
        << readAll(viewerLog) << host.said();
    const auto said = readAll(viewerLog);
    EXPECT_NE(
        // The host is a PC: its default pins are a PC's.
        said.find(
            "run-action: Sign off, 1 events; pinned: Start menu, Switch app, Task Manager, Close window, "
            "Copy"),
        std::string::npos)
        << said;
    std::string typed;
    eventually(
        [&] {
            typed += window.typed();
            return typed.find("thanks") != std::string::npos;
        },
        10s);
    EXPECT_NE(typed.find("thanks"), std::string::npos) << typed << "\n" << said << host.said();
    viewer.stop();
}

} // namespace
} // namespace quorvane::client
