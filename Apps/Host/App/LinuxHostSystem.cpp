/*
 * Carries out the host's start-up, settings and shut-down steps on a Linux desktop, largely by
 * passing each call on to a service or a shared manager. Start at login rests on one autostart
 * file, whose presence is also the reported status; a systemd user service is added where a user
 * manager runs. The parts held in services_ may be absent, and the methods that use them then do
 * nothing, answer false or give a reason in words. The watching_ flag, set when the watchers
 * start, decides how much restoreSpeakers lets go of.
 */
#include "Host/App/LinuxHostSystem.hpp"

#include "Host/App/LoginService.hpp"
#include "Host/App/PrivateFile.hpp"
#include "Host/Capture/ScreenCapturePermission.hpp"
#include "Host/Displays/DisplayManager.hpp"
#include "Host/Server/Tailscale.hpp"
#include "Platform/Input/InputPosting.hpp"
#include "Platform/Paths.hpp"
#include "Platform/Wayland/MutterBus.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Clipboard/MacClipboard.hpp"
#include "Shared/Install/InstallServices.hpp"

#include <QSocketNotifier>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace quorvane::host {

// Translates the choice into the server's own terms: automatic has no mode there and goes down as
// an empty optional.
void RealServerControl::setEncoderPreference(EncoderChoice choice) {
    encoder_ = choice;
    server_->setEncoderPreference(choice == EncoderChoice::lowLatency ? std::optional(EncoderMode::lowLatency)
                                  : choice == EncoderChoice::normal   ? std::optional(EncoderMode::normal)
                                                                      : std::nullopt);
}

void RealServerControl::setOnStatus(std::function<void(const HostStatus&)> onStatus) {
    server_->setOnStatus(std::move(onStatus));
}

void RealServerControl::pairingCodeForWindow(CodeDone done) {
    server_->pairingCodeForWindow(std::move(done));
}

void RealServerControl::givePairingCodeOut(CodeDone done) {
    server_->makePairingCode(std::move(done), true);
}

// Picks the system's name from os-release text: PRETTY_NAME wins, then NAME with VERSION, then
// plain "Linux". With only NAME="Debian GNU/Linux" and VERSION="12 (bookworm)" the result is
// "Debian GNU/Linux 12 (bookworm)". A key given twice keeps its last value.
std::string osReleaseDescription(const std::string& text) {
    std::istringstream lines(text);
    std::string line, pretty, name, version;
    const auto unquoted = [](std::string value) {
        // Strips one pair of matching quotes; the size check keeps a lone quote character from
        // being taken as both ends. A quoted empty value becomes an empty string, which the
        // fallbacks below treat as not given.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    };
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const auto key = line.substr(0, equals);
        const auto value = unquoted(line.substr(equals + 1));
        if (key == "PRETTY_NAME")
            pretty = value;
        else if (key == "NAME")
            name = value;
        else if (key == "VERSION")
            version = value;
    }
    if (!pretty.empty()) return pretty;
    if (!name.empty()) return version.empty() ? name : name + " " + version;
    return "Linux";
}

LinuxHostSystem::LinuxHostSystem() : copies_(SingleCopy::defaultFolder()) {}

LinuxHostSystem::~LinuxHostSystem() = default;

void LinuxHostSystem::listenForLaterCopies(std::function<void()> show) {
    const int fd = copies_.listen();
    if (fd < 0) {
        qlog("single copy: no link for later copies (" + SingleCopy::defaultFolder().string() +
             "); a second start cannot open this copy's panel");
        return;
    }
    // Knocks arrive on the main thread's event loop: nothing but an accept happens there.
    knocks_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    // The connection ends with the notifier, which knocks_ owns, so the captured this and show are
    // not used once the notifier is gone.
    QObject::connect(knocks_.get(), &QSocketNotifier::activated, [this, show = std::move(show)] {
        if (copies_.takeKnock()) show();
    });
}

void LinuxHostSystem::openLog(const std::filesystem::path& path) {
    FileLog::shared().open(path);
}

std::filesystem::path LinuxHostSystem::defaultLogPath() const {
    return platform::Paths::logs() / "host.log";
}

std::filesystem::path LinuxHostSystem::autostartFile() const {
    return shared::install::autostartFile();
}

std::filesystem::path LinuxHostSystem::program() {
    std::error_code error;
    // The link points at the running binary. If it cannot be read, an empty path goes on to
    // preferredProgram; setLoginItem tests the final result for being empty.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return shared::install::preferredProgram("quorvane-host", error ? std::filesystem::path() : self,
                                             platform::Paths::home());
}

LoginItemStatus LinuxHostSystem::loginItemStatus() {
    std::error_code error;
    // The file's presence is the whole state: its contents are not read, and an error while
    // looking counts as not registered.
    return std::filesystem::is_regular_file(autostartFile(), error) ? LoginItemStatus::enabled
                                                                    : LoginItemStatus::notRegistered;
}

std::optional<std::string> LinuxHostSystem::setLoginItem(bool on) {
    const auto file = autostartFile();
    std::error_code error;
    const auto log = [](const std::string& line) { qlog(line); };
    if (!on) {
        LoginService::remove(log);
        // Removing a file that is not there is no error, so turning the setting off twice succeeds
        // both times.
        std::filesystem::remove(file, error);
        if (error) {
            qlog("start at login: could not turn it off: " + error.message());
            return "Quorvane Host could not turn off start at login (" + error.message() + ").";
        }
        qlog("start at login: off");
        return std::nullopt;
    }
    // The installed host when there is one, so that rebuilding or removing a build folder leaves it working.
    const auto program = LinuxHostSystem::program();
    if (program.empty()) return "Quorvane Host could not find its own program file.";
    std::filesystem::create_directories(file.parent_path(), error);
    if (const auto failed = writePrivateFile(file, shared::install::autostartEntry(program))) {
        qlog("start at login: could not turn it on: " + *failed);
        return "Quorvane Host could not turn on start at login (" + *failed + ").";
    }
    qlog("start at login: on");
    // The entry starts it at login in the desktop's environment; where a systemd user manager runs, that
    // start hands over to a service of the manager's, which starts it again after a crash.
    if (!LoginService::managerRuns()) {
        LoginService::remove(log);
        qlog("start at login: this session has no systemd user manager; the host is not restarted after a "
             "crash");
    } else if (const auto failed = LoginService::install(program, log)) {
        qlog("start at login: the user service could not be set up (" + *failed +
             "); the host is not restarted after a crash");
    }
    return std::nullopt;
}

bool LinuxHostSystem::handOverToService() {
    return LoginService::handOver([](const std::string& line) { qlog(line); });
}

std::string LinuxHostSystem::loginItemHow() {
    return loginItemStatus() == LoginItemStatus::enabled ? LoginService::how() : std::string();
}

bool LinuxHostSystem::isAgent() const {
    const char* value = std::getenv("QUORVANE_AGENT");
    // Only the exact value 1 counts; an unset variable, or one holding "true", gives false.
    return value && std::string(value) == "1";
}

std::string LinuxHostSystem::osDescription() {
    // The first file that opens decides, even when it names nothing: osReleaseDescription then
    // gives "Linux" and the second path is not tried.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream file(path);
        if (!file) continue;
        std::stringstream text;
        text << file.rdbuf();
        return osReleaseDescription(text.str());
    }
    return "Linux";
}

std::optional<std::string> LinuxHostSystem::tailscaleCLI() {
    return Tailscale::cliPath();
}

void LinuxHostSystem::recoverDisplays() {
    DisplayManager::shared()->recoverAfterCrash();
    // The display's key repeat a killed run left switched off (it says so when it puts it back).
    platform::XInput::putBackLeftRepeat();
}

void LinuxHostSystem::watchDisplayHolding(std::function<void(bool, bool)> onHolding) {
    auto manager = DisplayManager::shared();
    // The callback is stored in the manager itself, so a shared pointer captured in it would keep
    // the manager alive for good.
    std::weak_ptr<DisplayManager> weak = manager;
    manager->onHoldingChanged = [weak, onHolding = std::move(onHolding)](bool holding) {
        const auto strong = weak.lock();
        // The second argument is true just when the manager still exists, has a display and uses
        // it as a second display. strong is tested first because the lock may come back empty.
        onHolding(holding,
                  strong && strong->display() && strong->use() == DisplayManager::Use::secondDisplay);
    };
}

void LinuxHostSystem::setHoldBackSecrets(bool on) {
    MacClipboard::holdBackSecrets = on;
}

namespace {

// GNOME's Wayland desktop shared through its compositor (asked once: the desktop a process runs on stays).
bool sharesWayland() {
    // A local static runs the probe on the first call alone, and its initialisation is
    // thread-safe; later calls read the stored answer.
    static const bool shares = platform::probeWayland().shareable();
    return shares;
}

} // namespace

bool LinuxHostSystem::accessibilityTrusted() {
    // On X any client of the display may post input; on GNOME's Wayland desktop the compositor's session
    // takes it; without a display there is nothing to post to.
    if (sharesWayland()) return true;
    const char* display = std::getenv("DISPLAY");
    // A DISPLAY that is set but empty counts as no display.
    return display && *display;
}

bool LinuxHostSystem::screenRecordingGranted() {
    // A value from the X11 check counts as not granted. The check is skipped when the Wayland
    // desktop can be shared.
    return sharesWayland() || !ScreenCapturePermission::x11()().has_value();
}

void LinuxHostSystem::releaseDisplays() {
    DisplayManager::shared()->release(0, nullptr, false);
}

} // namespace quorvane::host

namespace quorvane::host {

bool LinuxHostSystem::speakersLeftSilenced() {
    return services_.speakers && services_.speakers->hasLeftovers();
}

// Called at start-up when an earlier run left them silenced, and at shut-down (after the watchers started):
// then every session's hold is let go as well.
void LinuxHostSystem::restoreSpeakers() {
    if (!services_.speakers) return;
    if (watching_)
        services_.speakers->releaseAll();
    else
        services_.speakers->restoreLeftovers();
}

void LinuxHostSystem::startWatchers() {
    if (watching_) return;
    // Not cleared again here, so a second call returns above. restoreSpeakers reads the same flag:
    // to put back only an earlier run's leftovers, it has to be called before this point.
    watching_ = true;
    if (services_.lock) services_.lock->start();
    if (services_.status) services_.status->start();
}

bool LinuxHostSystem::setLidMode(const std::string& mode) {
    return services_.lid && services_.lid->set(mode);
}

std::optional<std::string> LinuxHostSystem::lidModeUnavailable() {
    if (!services_.lid) return "Quorvane Host has no lid-closed setting here.";
    return services_.lid->unavailable();
}

std::optional<std::string> LinuxHostSystem::sessionManagerMissing() {
    // A missing lock service and one that cannot lock lead to the same text.
    if (services_.lock && services_.lock->canLock()) return std::nullopt;
    return "Locking this computer and keeping it awake go through the system's session manager "
           "(systemd-logind), which does not answer here.";
}

void LinuxHostSystem::applyReachableSetting() {
    if (services_.power) services_.power->applyReachableSetting();
}

} // namespace quorvane::host
