#include "Host/App/HostAssembly.hpp"

#include "Host/App/SessionWiring.hpp"
#include "Host/Diagnostics/FileAids.hpp"
#include "Host/Diagnostics/GestureTest.hpp"
#include "Host/Displays/DisplayManager.hpp"
#include "Host/Files/HostFileIntake.hpp"
#include "Host/Input/LoginAgent.hpp"
#include "Host/Input/MadeInput.hpp"
#include "Host/Server/ScratchRun.hpp"
#include "Host/Sound/AppSoundCapture.hpp"

#include "Platform/Accessibility/AccessibleFocus.hpp"
#include "Platform/Audio/SoundRoutes.hpp"
#include "Platform/Clipboard/QtPasteboard.hpp"
#include "Platform/Descriptors.hpp"
#include "Platform/Fetch/Fetcher.hpp"
#include "Platform/Input/InputPosting.hpp"
#include "Platform/Notify/DesktopNotifications.hpp"
#include "Platform/Paths.hpp"
#include "Platform/Wayland/MutterBus.hpp"
#include "Platform/Wayland/WaylandDesktop.hpp"
#include "Platform/Windows/HostWindows.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "Shared/Install/InstallServices.hpp"
#include "Shared/ShortTime.hpp"

namespace quorvane::host {

namespace {

class BusSink final : public NotificationSink {
public:
    explicit BusSink(std::shared_ptr<platform::DesktopNotifications> bus) : bus_(std::move(bus)) {}
    void post(const std::string& title, const std::string& body) override {
        bus_->notify(title, body, [](std::optional<std::string> error) {
            if (error) qlog("notifications: not posted: " + *error);
        });
    }

private:
    std::shared_ptr<platform::DesktopNotifications> bus_;
};

// Without a session bus the notices go to the log.
class LogSink final : public NotificationSink {
public:
    void post(const std::string&, const std::string& body) override { qlog("notification: " + body); }
};

// Apps' sound that a run which ended without cleaning up left on an output of its own goes back to where it
// played.
void putBackAppSound(platform::Defaults& record, const std::shared_ptr<platform::DispatchQueue>& events) {
    if (!AppSoundCapture::hasLeftovers(record)) return;
    const auto routes = platform::connectSoundRoutes(events);
    if (!routes)
        return qlog(
            "audio: the last run left apps' sound moved, and there is no sound server to put it back");
    if (AppSoundCapture::putBackLeftovers(*routes, record))
        qlog("audio: the last run left apps' sound moved; put back");
}

// What the steps below share: the options, the queues, the stores and this machine's services, made once.
struct Made {
    const HostOptions& options;
    const HostThreads& threads;
    std::shared_ptr<platform::Defaults> standard{};
    std::shared_ptr<HostPreferences> preferences{};
    std::shared_ptr<platform::Workspace> workspace{};
    std::shared_ptr<platform::FocusReader> focus{};
    std::shared_ptr<PasswordPromptWatcher> prompt{};
    LinuxHostSystem::Services services{};
    // The hot corners: set in the settings window, read by each session.
    std::shared_ptr<platform::Defaults> corners{};
};

void say(const std::string& line) {
    qlog(line);
}

// Scratch runs keep their key, devices, permissions, settings and records apart from the real ones: every
// store below, and every reader of the standard defaults, takes its scratch twin.
void openStores(Made& made) {
    ScratchRun::set(made.options.scratch);
    platform::Defaults::setStandardDomain(ScratchRun::defaultsDomain());
    // The one manager of virtual displays, on the main queue (its records named for a scratch run, above).
    DisplayManager::makeShared(made.threads.main);
    made.standard = platform::Defaults::standard();
    made.preferences = std::make_shared<HostPreferences>(made.standard, made.options.preferences);
    made.corners = platform::Defaults::open(ScratchRun::named("dock"));
}

// The one window filler, on its own connection to the window manager.
std::shared_ptr<WindowFiller> windowFiller(const HostThreads& threads) {
    std::string noFill;
    auto desk = platform::connectHostWindows({}, noFill);
    if (!desk) {
        say("window fill: the desktop's windows cannot be read (" + noFill + "); not offered");
        return nullptr;
    }
    WindowFiller::Parts fill;
    fill.queue = threads.desktop;
    fill.windows = std::move(desk);
    fill.log = say;
    return WindowFiller::make(std::move(fill));
}

// This machine's session services, made once; each connect logs one line and gives null when its service is
// missing, and every user copes with null.
void connectMachine(Made& made) {
    const auto& threads = made.threads;
    const auto& standard = made.standard;
    const auto login = platform::connectLogind();
    // GNOME's Wayland desktop through its compositor and its own shortcuts; an X display through EWMH.
    made.workspace = platform::probeWayland().shareable() ? platform::WaylandDesktop::shared()->workspace()
                                                          : platform::connectWorkspace();
    auto& services = made.services;
    services.lock = ScreenLockWatcher::make(login, made.workspace);
    services.status =
        MacStatusSampler::make(threads.watch, made.workspace, platform::MachineReadings(), hostVersion);
    services.speakers = SpeakerSilencer::make(platform::connectSpeakers(threads.audio), standard);
    putBackAppSound(*standard, threads.audio);
    // The display's key repeat, switched off for posted keys during sessions, is recorded there meanwhile.
    platform::XInput::recordRepeatIn(standard);
    services.power = PowerKeeper::make(login, made.workspace, standard, threads.watch);
    // The lid-closed mode sits with the awake setting and is checked with it.
    services.lid = LidHelper::make(login, standard);
    services.power->keepLid(services.lid);
    made.focus = platform::connectAccessibleFocus();
    if (!made.focus) made.focus = std::make_shared<platform::NoFocusReader>();
    made.prompt = PasswordPromptWatcher::make(threads.accessibility, made.focus);
    services.windowFiller = windowFiller(threads);
}

// The device-permission test override of scratch runs, said once in the log.
void overridePermissions(DevicePermissionStore& permissions, const std::string& words) {
    const auto may = DevicePermissions::fromList(words).value_or(DevicePermissions::watchOnly);
    permissions.setOverride(may);
    std::string line = "TEST MODE: every device may do only this: ";
    if (may == DevicePermissions::everything) {
        line += "everything";
    } else {
        line += "everything but ";
        bool first = true;
        for (const auto kind : may.withheld()) {
            line += (first ? "" : ", ") + std::string(toString(kind));
            first = false;
        }
    }
    say(line);
}

std::shared_ptr<DevicePermissionStore> permissionStore(const Made& made) {
    auto permissions =
        std::make_shared<DevicePermissionStore>(made.standard, made.preferences, made.services.lock);
    // An unreadable book refuses every device until the user decides again (the book itself keeps the stored
    // bytes until the next change replaces them).
    if (!PermissionBook::load(*made.standard).readable())
        say("device permissions: what was stored could not be read, so no device may do anything until they "
            "are set again at this computer");
    if (made.options.scratch && made.options.devicesMay)
        overridePermissions(*permissions, *made.options.devicesMay);
    return permissions;
}

// The sessions over this desktop, told the server's name and port through `serving` once it is made.
std::shared_ptr<SessionAdmission> sessions(const Made& made, const HostAssembly& assembly,
                                           const std::shared_ptr<std::weak_ptr<HostServer>>& serving) {
    SessionWiring wiring;
    wiring.threads = made.threads;
    wiring.devices = assembly.devices;
    wiring.permissions = assembly.permissions;
    wiring.preferences = made.preferences;
    wiring.lock = made.services.lock;
    wiring.workspace = made.workspace;
    wiring.speakers = made.services.speakers;
    wiring.power = made.services.power;
    wiring.lid = made.services.lid;
    wiring.prompt = made.prompt;
    wiring.textFocus = platform::textFocusOf(made.focus);
    wiring.windowFiller = made.services.windowFiller;
    wiring.corners = made.corners;
    wiring.hostName = [serving] {
        const auto server = serving->lock();
        return server ? server->hostName() : std::string();
    };
    // Media comes to the control port's number; asked on the server's queue.
    wiring.mediaPort = [serving]() -> std::uint16_t {
        const auto server = serving->lock();
        if (!server) return HostServer::port;
        return server->listeningPort().value_or(server->loopbackPort().value_or(HostServer::port));
    };
    wiring.log = say;
    return wiring.make(made.options);
}

// The server over sockets, with the sessions, the files and the terminals it hands devices to.
std::shared_ptr<HostServer> hostServer(const Made& made, const HostAssembly& assembly) {
    const auto& threads = made.threads;
    HostServer::Environment env;
    env.queue = threads.server;
    env.background = threads.background;
    env.main = threads.main;
    env.preferences = made.preferences;
    env.lock = made.services.lock;
    env.macStatus = made.services.status;
    env.devices = assembly.devices;
    env.permissions = assembly.permissions;
    env.vault = std::make_shared<platform::KeyVault>(platform::KeyVault::standard());
    const auto replays = HandshakeReplayGuard::defaultFile();
    env.replayGuard = std::make_shared<HandshakeReplayGuard>(replays.parent_path() /
                                                             ScratchRun::named(replays.filename().string()));
    env.descriptorLimit = platform::descriptorLimit();
    auto serving = std::make_shared<std::weak_ptr<HostServer>>();
    auto intake = HostFileIntake::standard(threads.files, assembly.permissions, threads.filesSearch);
    intake.sendQueue = threads.filesSend;
    // A sender is told which computer has no room: this one, by the name devices know it by.
    intake.hostName = [serving] {
        const auto server = serving->lock();
        return server ? server->hostName() : std::string();
    };
    addFileTestAids(intake, made.options.lockedForFiles, made.options.slowFolders);
    env.fileIntakes = HostFileIntake::maker(std::move(intake));
    env.terminals = threads.terminals;
    // A cable pairing turned down straight after a connected device's input is not held against the caller.
    env.lastRemoteInput = [] { return SessionInput::last(); };
    env.sessions = sessions(made, assembly, serving);
    auto server = HostServer::make(std::move(env));
    *serving = server;
    return server;
}

// Connect notices on the session bus; without one they go to the log.
std::shared_ptr<ConnectNotifier> notifier(const std::shared_ptr<HostPreferences>& preferences) {
    std::string whyNot;
    std::shared_ptr<NotificationSink> sink;
    if (auto bus = platform::sessionBusNotifications(&whyNot)) {
        sink = std::make_shared<BusSink>(std::move(bus));
    } else {
        say("notifications: no session bus (" + whyNot + "); connect notices go to this log");
        sink = std::make_shared<LogSink>();
    }
    return std::make_shared<ConnectNotifier>(sink, [preferences] { return preferences->notifyOnConnect(); });
}

std::shared_ptr<UpdateChecker> updateChecker(const Made& made) {
    UpdateChecker::Services updates;
    updates.main = made.threads.main;
    updates.background = made.threads.background;
    updates.fetcher = platform::makeWebFetcher();
    updates.standard = made.standard;
    updates.running = hostVersion;
    updates.system = SystemRelease::read();
    updates.shortTime = shared::shortTime;
    return UpdateChecker::make(UpdateCheck::Platform::linuxDesktop,
                               UpdateChecker::testFeed(made.options.updateFeed), std::move(updates));
}

// Offered from a build folder only (never with switches, so never in a scratch run). Start at login names
// the installed host once there is one; a scratch run leaves it alone.
std::shared_ptr<shared::InstallOffer> installOffer(const Made& made,
                                                   const std::weak_ptr<LinuxHostSystem>& system) {
    auto facts =
        shared::install::facts("Quorvane Host", hostVersion, LoginAgent::isAgent(), made.options.anySwitch);
    facts.canStartAtLogin = true;
    auto offer =
        shared::InstallOffer::make(std::move(facts), shared::install::services(
                                                         made.threads.main, made.standard, "quorvane-host",
                                                         [system] {
                                                             if (const auto s = system.lock()) s->terminate();
                                                         },
                                                         say));
    if (!made.options.scratch && shared::install::installedCopy("quorvane-host", platform::Paths::home()))
        shared::install::retargetAutostart(LinuxHostSystem::program(), say);
    return offer;
}

// The gesture test of the settings window: this display's input and windows, run on the main queue.
std::function<void(bool)> gestureTest(const Made& made, const std::weak_ptr<LinuxHostSystem>& system) {
    return [main = made.threads.main, options = made.options, threads = made.threads, system](bool allowed) {
        GestureTest::Parts parts;
        parts.main = main;
        if (auto input = platform::XInput::connect()) {
            InputInjector::Settings settings;
            settings.noInput = options.preferences.noInput;
            settings.logKeys = options.logKeys;
            settings.repeatTiming = input->takeOverRepeat();
            settings.displayRepeats = input->repeatsByItself();
            parts.injector = InputInjector::make(input, input, settings, threads.input);
            parts.poster = std::move(input);
        }
        std::string noWindows;
        parts.windowAt = [windows = platform::connectHostWindows("", noWindows)](
                             int x, int y) -> std::optional<std::uint32_t> {
            const auto list = windows ? windows->windows() : std::nullopt;
            for (const auto& w : list.value_or(std::vector<platform::HostWindow>{}))
                if (!w.minimized && x >= w.x && x < w.x + w.width && y >= w.y && y < w.y + w.height)
                    return w.id;
            return std::nullopt;
        };
        parts.log = say;
        parts.end = [system] {
            if (const auto s = system.lock()) s->terminate();
        };
        GestureTest::run(std::move(parts), allowed);
    };
}

// The model the windows show, over the server and this machine.
std::shared_ptr<HostModel> hostModel(const Made& made, const HostAssembly& assembly) {
    HostModel::Environment model;
    model.options = made.options;
    model.main = made.threads.main;
    model.system = assembly.system;
    model.server = assembly.control;
    model.store = made.standard;
    model.log = say;
    model.loadPaired = [devices = assembly.devices] { return devices->load(); };
    model.renamePaired = [devices = assembly.devices](const std::string& id, const std::string& to) {
        devices->rename(id, to);
    };
    model.removePaired = [devices = assembly.devices](const std::string& id) { devices->remove(id); };
    model.preferences = made.preferences;
    model.corners = made.corners;
    model.pasteboard = platform::QtPasteboard::make();
    model.notifier = notifier(made.preferences);
    model.updates = updateChecker(made);
    model.install = installOffer(made, assembly.system);
    model.gestureTest = gestureTest(made, assembly.system);
    return HostModel::make(std::move(model));
}

} // namespace

HostAssembly HostAssembly::make(const HostOptions& options, const HostThreads& threads) {
    Made made{.options = options, .threads = threads};
    openStores(made);
    connectMachine(made);
    HostAssembly assembly;
    assembly.permissions = permissionStore(made);
    assembly.devices = std::make_shared<PairedDevices>(
        made.standard, KeyStore::account(KeyStore::hostAccount, options.scratch),
        assembly.permissions->hooks());
    assembly.server = hostServer(made, assembly);
    assembly.control = std::make_shared<RealServerControl>(assembly.server);
    assembly.system = std::make_shared<LinuxHostSystem>();
    assembly.system->attach(made.services);
    assembly.model = hostModel(made, assembly);
    return assembly;
}

} // namespace quorvane::host
