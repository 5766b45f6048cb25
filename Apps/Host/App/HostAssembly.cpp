#include "Host/App/HostAssembly.hpp"

#include "Host/App/SessionWiring.hpp"
#include "Host/Diagnostics/GestureTest.hpp"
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
#include "Platform/Notify/DesktopNotifications.hpp"
#include "Platform/Paths.hpp"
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

} // namespace

HostAssembly HostAssembly::make(const HostOptions& options, const HostThreads& threads) {
    HostAssembly assembly;
    const auto& main = threads.main;
    const bool scratch = options.scratch;
    // Scratch runs keep their key, devices, permissions, settings and records apart from the real ones: every
    // store below, and every reader of the standard defaults, takes its scratch twin.
    ScratchRun::set(scratch);
    platform::Defaults::setStandardDomain(ScratchRun::defaultsDomain());
    auto standard = platform::Defaults::standard();
    auto store = standard;
    auto preferences = std::make_shared<HostPreferences>(store, options.preferences);

    // This machine's session services, made once; each connect logs one line and gives null when its
    // service is missing, and every user copes with null.
    const auto login = platform::connectLogind();
    const auto workspace = platform::connectWorkspace();
    LinuxHostSystem::Services services;
    services.lock = ScreenLockWatcher::make(login, workspace);
    services.status =
        MacStatusSampler::make(threads.macStatus, workspace, platform::MachineReadings(), hostVersion);
    services.speakers = SpeakerSilencer::make(platform::connectSpeakers(threads.speakers), standard);
    putBackAppSound(*standard, threads.audio);
    services.power = PowerKeeper::make(login, workspace, standard, threads.power);
    // The lid-closed mode sits with the awake setting and is checked with it.
    services.lid = LidHelper::make(login, standard);
    services.power->keepLid(services.lid);
    std::shared_ptr<platform::FocusReader> focus = platform::connectAccessibleFocus();
    if (!focus) focus = std::make_shared<platform::NoFocusReader>();
    const auto prompt = PasswordPromptWatcher::make(threads.passwordPrompt, focus);
    // The one window filler, on its own connection to the window manager.
    std::string noFill;
    if (auto desk = platform::connectHostWindows({}, noFill)) {
        WindowFiller::Parts fill;
        fill.queue = threads.windowFill;
        fill.windows = std::move(desk);
        fill.log = [](const std::string& line) { qlog(line); };
        services.windowFiller = WindowFiller::make(std::move(fill));
    } else {
        qlog("window fill: the desktop's windows cannot be read (" + noFill + "); not offered");
    }

    auto permissions = std::make_shared<DevicePermissionStore>(store, preferences, services.lock);
    // An unreadable book refuses every device until the user decides again (the book itself keeps the stored
    // bytes until the next change replaces them).
    if (!PermissionBook::load(*store).readable())
        qlog("device permissions: what was stored could not be read, so no device may do anything until they "
             "are set again at this computer");
    // The device-permission test override of scratch runs.
    if (scratch) {
        if (const auto& words = options.devicesMay) {
            const auto may = DevicePermissions::fromList(*words).value_or(DevicePermissions::watchOnly);
            permissions->setOverride(may);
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
            qlog(line);
        }
    }
    assembly.devices = std::make_shared<PairedDevices>(
        store, KeyStore::account(KeyStore::hostAccount, scratch), permissions->hooks());
    assembly.permissions = permissions;

    HostServer::Environment env;
    env.queue = threads.server;
    env.background = threads.background;
    env.main = main;
    env.preferences = preferences;
    env.lock = services.lock;
    env.macStatus = services.status;
    env.devices = assembly.devices;
    env.permissions = permissions;
    env.vault = std::make_shared<platform::KeyVault>(platform::KeyVault::standard());
    const auto replays = HandshakeReplayGuard::defaultFile();
    env.replayGuard = std::make_shared<HandshakeReplayGuard>(replays.parent_path() /
                                                             ScratchRun::named(replays.filename().string()));
    env.descriptorLimit = platform::descriptorLimit();
    auto intake = HostFileIntake::standard(threads.files, permissions, threads.filesSearch);
    intake.sendQueue = threads.filesSend;
    HostFileIntake::addTestAids(intake, options.lockedForFiles, options.slowFolders);
    env.fileIntakes = HostFileIntake::maker(std::move(intake));
    env.terminals = threads.terminals;
    // A cable pairing turned down straight after a connected device's input is not held against the caller.
    env.lastRemoteInput = [] { return SessionInput::last(); };
    auto serving = std::make_shared<std::weak_ptr<HostServer>>();
    SessionWiring wiring;
    wiring.threads = threads;
    wiring.devices = assembly.devices;
    wiring.permissions = permissions;
    wiring.preferences = preferences;
    wiring.lock = services.lock;
    wiring.workspace = workspace;
    wiring.speakers = services.speakers;
    wiring.power = services.power;
    wiring.lid = services.lid;
    wiring.prompt = prompt;
    wiring.textFocus = platform::textFocusOf(focus);
    wiring.windowFiller = services.windowFiller;
    // The hot corners: set in the settings window, read by each session.
    const auto corners = platform::Defaults::open(ScratchRun::named("dock"));
    wiring.corners = corners;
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
    wiring.log = [](const std::string& line) { qlog(line); };
    env.sessions = wiring.make(options);
    assembly.server = HostServer::make(std::move(env));
    *serving = assembly.server;
    assembly.control = std::make_shared<RealServerControl>(assembly.server);
    assembly.system = std::make_shared<LinuxHostSystem>();
    assembly.system->attach(std::move(services));

    HostModel::Environment model;
    model.options = options;
    model.main = main;
    model.system = assembly.system;
    model.server = assembly.control;
    model.store = store;
    model.log = [](const std::string& line) { qlog(line); };
    model.loadPaired = [devices = assembly.devices] { return devices->load(); };
    model.renamePaired = [devices = assembly.devices](const std::string& id, const std::string& to) {
        devices->rename(id, to);
    };
    model.removePaired = [devices = assembly.devices](const std::string& id) { devices->remove(id); };
    model.preferences = preferences;
    model.corners = corners;
    model.pasteboard = platform::QtPasteboard::make();
    std::string whyNot;
    std::shared_ptr<NotificationSink> sink;
    if (auto bus = platform::sessionBusNotifications(&whyNot)) {
        sink = std::make_shared<BusSink>(std::move(bus));
    } else {
        qlog("notifications: no session bus (" + whyNot + "); connect notices go to this log");
        sink = std::make_shared<LogSink>();
    }
    model.notifier =
        std::make_shared<ConnectNotifier>(sink, [preferences] { return preferences->notifyOnConnect(); });
    UpdateChecker::Services updates;
    updates.main = main;
    updates.background = threads.updates;
    updates.fetcher = platform::makeWebFetcher();
    updates.standard = standard;
    updates.running = hostVersion;
    updates.system = SystemRelease::read();
    updates.shortTime = shared::shortTime;
    model.updates = UpdateChecker::make(UpdateCheck::Platform::linuxDesktop,
                                        UpdateChecker::testFeed(options.updateFeed), std::move(updates));
    // Offered from a build folder only (never with switches, so never in a scratch run).
    const std::weak_ptr<LinuxHostSystem> weakSystem = assembly.system;
    model.install = shared::InstallOffer::make(
        shared::install::facts("Quorvane Host", hostVersion, LoginAgent::isAgent(), options.anySwitch),
        shared::install::services(
            main, standard, "quorvane-host",
            [weakSystem] {
                if (const auto s = weakSystem.lock()) s->terminate();
            },
            [](const std::string& line) { qlog(line); }));
    // Start at login names the installed host once there is one; a scratch run leaves it alone.
    if (!scratch && shared::install::installedCopy("quorvane-host", platform::Paths::home()))
        shared::install::retargetAutostart(LinuxHostSystem::program(),
                                           [](const std::string& line) { qlog(line); });
    model.gestureTest = [main, options, threads, system = std::weak_ptr(assembly.system)](bool allowed) {
        GestureTest::Parts parts;
        parts.main = main;
        if (auto input = platform::XInput::connect()) {
            InputInjector::Settings settings;
            settings.noInput = options.preferences.noInput;
            settings.logKeys = options.logKeys;
            parts.injector =
                InputInjector::make(input, input, settings, threads.keyRepeat, threads.hotCorners);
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
        parts.log = [](const std::string& line) { qlog(line); };
        parts.end = [system] {
            if (const auto s = system.lock()) s->terminate();
        };
        GestureTest::run(std::move(parts), allowed);
    };
    assembly.model = HostModel::make(std::move(model));
    return assembly;
}

} // namespace quorvane::host
