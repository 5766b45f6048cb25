#pragma once

// The viewer's window as the program assembles it (the one assembly main makes, around a model with fake
// services), on manual queues, with a session that reaches an in-memory host end:
// what the window's controls send arrives there, and the test speaks for the host.

#include "Client/App/MainWindow.hpp"
#include "Client/App/ViewerWindowAssembly.hpp"
#include "Client/Controllers/ControllerWiring.hpp"
#include "Client/Core/Connection.hpp"
#include "Client/Core/Notices.hpp"
#include "Client/Core/SavedHosts.hpp"
#include "Client/Diagnostics/MenuChoice.hpp"
#include "Client/Features/Clipboard/ClipboardSharing.hpp"
#include "Client/Home/HomeScreen.hpp"
#include "Client/Home/HomeServices.hpp"
#include "Client/Home/LastScreens.hpp"
#include "Client/Model/ClientModel.hpp"
#include "Client/Session/SessionMedia.hpp"
#include "Client/Session/ViewerSession.hpp"
#include "Client/Views/ScreenControls.hpp"
#include "Client/Views/ViewerScreen.hpp"
#include "ClientTests/Model/ModelFixture.hpp"
#include "ClientTests/Model/SwitchLine.hpp"
#include "ClientTests/Support/ClientTestSupport.hpp"
#include "Platform/Defaults.hpp"
#include "Platform/KeyVault.hpp"
#include "QuorvaneKitTests/Session/ClientSessionFixture.hpp"
#include "Shared/Install/InstallOffer.hpp"
#include "Support/FakeOwnerCheck.hpp"
#include "Support/FakePasteboard.hpp"

#include <QApplication>
#include <QMenu>
#include <QMenuBar>

#include <memory>
#include <random>

namespace quorvane::client::testing {

// A menu bar item by its titles, as the user reaches it: each menu is filled as it opens.
inline QAction* menuBarItem(QMenuBar* bar, const std::vector<QString>& titles) {
    return MenuChoice::find(bar, titles);
}

struct LiveViewer {
    // What the viewer keeps in the user's folders (the file history among them) stays in the test's.
    quorvane::testing::TempHome home;
    quorvane::testing::TempFolder folder;
    std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::make("main");
    std::shared_ptr<platform::ManualQueue> sessionQ = platform::ManualQueue::make("session", main->clock());
    std::shared_ptr<platform::ManualQueue> hostQ = platform::ManualQueue::make("host", main->clock());
    std::shared_ptr<platform::ManualQueue> clipboardQ = platform::ManualQueue::make("clip", main->clock());
    std::shared_ptr<platform::ManualQueue> readerQ = platform::ManualQueue::make("read", main->clock());
    std::shared_ptr<platform::ManualQueue> workQ = platform::ManualQueue::make("work", main->clock());
    std::shared_ptr<platform::Defaults> standard =
        std::make_shared<platform::Defaults>(folder / "client.json");
    DeviceKey hostKey;
    std::shared_ptr<quorvane::testing::HostEnd> hostEnd = std::make_shared<quorvane::testing::HostEnd>(
        hostKey, std::make_shared<HandshakeReplayGuard>(folder / "replay"), hostQ);
    std::shared_ptr<quorvane::testing::FakeDatagrams> datagrams =
        std::make_shared<quorvane::testing::FakeDatagrams>();
    std::shared_ptr<quorvane::testing::FakePasteboard> board =
        std::make_shared<quorvane::testing::FakePasteboard>();
    std::vector<std::string> lines;
    int quitAsked = 0;
    // What ending the application does once the quit rule allows it (none: only counted).
    std::function<void()> endApplication;
    // What the home screen's network check finds: a computer with no network but loopback when set.
    bool noNetwork = false;

    std::shared_ptr<ClientModel> model;
    std::unique_ptr<ViewerWindowAssembly> assembly;
    std::shared_ptr<ScreenControls> controls;
    std::shared_ptr<SessionMedia> media;
    MainWindow* window = nullptr;
    std::shared_ptr<ControllerParts> controllerParts;
    std::shared_ptr<home::HomeServices> homeServices;
    home::HomeScreen* homeScreen = nullptr;

    // `ownerCheck`: the model's owner check (none: a fake that confirms); `install`: the offer to install.
    explicit LiveViewer(std::shared_ptr<OwnerCheck> ownerCheck = nullptr,
                        const std::vector<std::string>& arguments = {},
                        std::shared_ptr<shared::InstallOffer> install = nullptr) {
        clienttest::app();
        ClientModel::Environment env;
        env.switches = modelSwitches(arguments);
        env.main = main;
        // The screen's scale as main reads it.
        env.screenScale = &ViewerWindowAssembly::screenScale;
        env.standard = standard;
        env.store = standard;
        env.vault = std::make_shared<platform::KeyVault>(folder / "vault");
        if (!ownerCheck) {
            auto fake = std::make_shared<FakeOwnerCheck>();
            ownerCheck = fake;
        }
        env.ownerCheck = ownerCheck;
        env.log = [this](std::string_view line) { lines.emplace_back(line); };
        env.makeSession = [this](const std::string& host) {
            ClientSession::Setup setup;
            setup.hostName = host;
            setup.connector = hostEnd;
            setup.datagrams = datagrams;
            setup.callbackQueue = main;
            setup.sessionQueue = sessionQ;
            setup.clock = SessionClock::manual(sessionQ);
            setup.log = [this](std::string_view line) { lines.emplace_back(line); };
            return ViewerSession::make(setup, MediaSwitches{}, sessionQ);
        };
        // The status probes reach the same host end.
        env.work = workQ;
        env.connector = hostEnd;
        env.pasteboard = [this] { return board; };
        env.clipboardQueues = {clipboardQ, readerQ};
        env.install = std::move(install);
        stageFromLine(env, arguments);
        model = ClientModel::make(std::move(env));
        model->quit = [this](int) { ++quitAsked; };

        // The window as main assembles it, with the test's fakes and folders.
        const auto log = [this](std::string_view line) { lines.emplace_back(line); };
        media = std::make_shared<SessionMedia>(
            MediaSwitches{}, [](std::string_view) {}, SessionClock::system(), false);
        ViewerWindowAssembly::Setup setup;
        setup.model = model;
        setup.main = main;
        setup.appIcons = workQ;
        setup.standard = standard;
        setup.media = [this](const std::shared_ptr<ClientSession>&) { return media; };
        setup.log = log;
        setup.pretendHostTakesController = stagingSwitches(arguments).pretendHostTakesController;
        // The home screen's services without the nearby search; the last screens are kept in the test's
        // folder, shrunk and written on the work queue.
        setup.homeServices = [this, aids = homeAids(arguments)](const std::shared_ptr<ClientModel>& m) {
            home::LastScreens::Setup shots;
            shots.main = main;
            shots.work = workQ;
            shots.defaults = standard;
            shots.folder = folder / "Last screens";
            home::HomeServices::Setup services;
            services.model = m;
            services.main = main;
            services.lastScreens = home::LastScreens::make(shots);
            services.noNetwork = [this] { return noNetwork; };
            services.aids = aids;
            return home::HomeServices::make(services);
        };
        setup.program = folder / "quorvane";
        setup.entryFile = folder / "applications" / "quorvane.desktop";
        setup.downloads = [this] { return folder / "Downloads"; };
        setup.onScreen = false;
        setup.quitApplication = [this] {
            ++quitAsked;
            if (endApplication) endApplication();
        };
        assembly = std::make_unique<ViewerWindowAssembly>(std::move(setup));
        controls = assembly->controls();
        window = &assembly->window();
        controllerParts = assembly->controllerParts();
        homeServices = assembly->homeServices();
        homeScreen = assembly->homeScreen();
        window->resize(1100, 720);
        window->show();
        settle();
    }
    ~LiveViewer() {
        if (model) model->connection()->disconnect();
        settle();
        controls.reset();
        controllerParts.reset();
        homeServices.reset();
        window = nullptr;
        homeScreen = nullptr;
        assembly.reset();
        model.reset();
        settle();
    }

    void settle() {
        for (int i = 0; i < 60; ++i) {
            QApplication::processEvents();
            if (sessionQ->drain() + hostQ->drain() + main->drain() + clipboardQ->drain() + readerQ->drain() +
                    workQ->drain() ==
                0)
                break;
        }
        QApplication::processEvents();
    }
    void wait(double seconds) {
        main->advance(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
        settle();
    }

    // The kind the paired host is known by and says it is in its handshake reply (none: a Mac).
    KindText hostKind;
    void pair(bool askFirst = false) {
        if (hostKind) hostEnd->reply.kind = hostKind;
        SavedHost saved("Studio", hostKey.publicKeyBytes(), {"10.0.0.5"}, Wire::defaultPort, std::nullopt,
                        hostKind);
        if (askFirst) saved.askFirst = true;
        model->savedHosts()->setPaired({saved});
        settle();
    }
    // The host answers the hello; the session is connected with its first picture.
    void answer(Capabilities capabilities = Capabilities::clipboard | Capabilities::hostActions |
                                            Capabilities::quality | Capabilities::chroma444,
                DevicePermissions permissions = DevicePermissions::everything) {
        ASSERT_TRUE(hostEnd->channel) << "the session never reached the host";
        hostEnd->channel->send(studioAck(capabilities, permissions));
        settle();
        ASSERT_TRUE(model->connection()->connected());
        model->connection()->session()->callbacks().onFirstPicture();
        settle();
    }
    void goLive(Capabilities capabilities = Capabilities::clipboard | Capabilities::hostActions |
                                            Capabilities::quality | Capabilities::chroma444,
                DevicePermissions permissions = DevicePermissions::everything) {
        pair();
        model->connection()->connect("Studio");
        wait(0.35);
        answer(capabilities, permissions);
        ASSERT_TRUE(window->showingViewer());
    }
    void hostSends(const ControlMessage& message) {
        hostEnd->channel->send(message);
        settle();
    }
    template <class T> std::vector<T> received() const { return hostEnd->all<T>(); }
    bool logged(std::string_view text) const {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
};

} // namespace quorvane::client::testing
