/*
 * Lets a systemd user service run the host, so that the manager can start it again after a crash.
 * Installing writes the unit file and reloads the manager but starts nothing; a later hand-over
 * passes on the desktop's variables and restarts the unit, and its true result tells the caller to
 * quit. No state is kept in memory: the answers come from the unit file, the manager's socket and
 * the environment. The systemctl calls block the calling thread while they run.
 */
#include "Host/App/LoginService.hpp"

#include "Host/App/PrivateFile.hpp"
#include "Shared/Install/InstallServices.hpp"

#include <QProcess>
#include <QStringList>

#include <cstdlib>

namespace quorvane::host {

namespace {

// What the desktop session gives its programs and a service started by the manager would lack.
const QStringList desktopVariables{
    "DISPLAY",          "WAYLAND_DISPLAY",         "XAUTHORITY", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP",
    "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS"};

// systemctl --user with `arguments`; empty when it ran and succeeded, else what went wrong. Bounded: a
// manager that does not answer costs seconds, not the host.
std::optional<std::string> systemctl(QStringList arguments) {
    arguments.prepend("--user");
    QProcess process;
    // Merged, so that readAll below also returns what systemctl writes to standard error.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("systemctl", arguments);
    if (!process.waitForStarted(5000)) return std::string("systemctl could not be started");
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(1000);
        return std::string("systemctl did not finish");
    }
    // The exit code means something only after a normal exit, so the status is tested first.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        // Line breaks are folded into spaces and the text is cut to 200 characters, so the reason
        // fits in one log line.
        auto said = QString::fromUtf8(process.readAll()).simplified().left(200).toStdString();
        return "systemctl " + arguments.join(' ').toStdString() + " failed" +
               (said.empty() ? "" : ": " + said);
    }
    return std::nullopt;
}

} // namespace

bool LoginService::managerRuns() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An empty value counts as unset; otherwise the path below would be relative to the working
    // directory.
    if (!runtime || !*runtime) return false;
    std::error_code error;
    return std::filesystem::exists(std::filesystem::path(runtime) / "systemd" / "private", error);
}

bool LoginService::installed() {
    std::error_code error;
    return std::filesystem::is_regular_file(shared::install::serviceFile(), error);
}

bool LoginService::runningAsService() {
    const char* value = std::getenv("QUORVANE_SERVICE");
    return value && std::string(value) == "1";
}

std::optional<std::string> LoginService::install(const std::filesystem::path& program, const Log& log) {
    const auto file = shared::install::serviceFile();
    std::error_code error;
    // A failure here is not reported by itself: the write below then fails and gives the reason.
    std::filesystem::create_directories(file.parent_path(), error);
    if (const auto failed = writePrivateFile(file, shared::install::serviceUnit(program))) return failed;
    if (const auto failed = systemctl({"daemon-reload"})) {
        // Without this, installed() would report a service the manager has not read, and handOver
        // would try to start it.
        std::filesystem::remove(file, error);
        return failed;
    }
    log("start at login: restarted after a crash by the user service " +
        std::string(shared::install::serviceName));
    return std::nullopt;
}

void LoginService::remove(const Log& log) {
    std::error_code error;
    // Also false when there was no file, so removing twice neither reloads the manager nor logs.
    if (!std::filesystem::remove(shared::install::serviceFile(), error)) return;
    if (managerRuns()) systemctl({"daemon-reload"});
    log("start at login: the user service is removed");
}

bool LoginService::handOver(const Log& log) {
    // The service's own process must stop here, or it would restart its own unit.
    if (runningAsService() || !installed()) return false;
    if (!managerRuns()) {
        log("start at login: no systemd user manager runs; this copy serves, and is not restarted after a "
            "crash");
        return false;
    }
    // Imported before the restart, because a service gets its environment when it starts.
    // Variables this session lacks are left out.
    QStringList import{"import-environment"};
    for (const auto& name : desktopVariables)
        if (std::getenv(name.toUtf8().constData())) import << name;
    // A service still running from an earlier login has an earlier desktop's display: restarted.
    for (const auto& step :
         {import, QStringList{"daemon-reload"}, QStringList{"restart", shared::install::serviceName}}) {
        // The first failed step ends the hand-over, and false keeps this copy serving.
        if (const auto failed = systemctl(step)) {
            log("start at login: the user service could not be started (" + *failed + "); this copy serves");
            return false;
        }
    }
    log("start at login: handed over to the user service " + std::string(shared::install::serviceName) +
        "; this copy quits");
    return true;
}

std::string LoginService::how() {
    if (installed() && managerRuns()) return "Started again after a crash by this session's systemd.";
    return "Not started again after a crash: this session has no systemd user manager.";
}

} // namespace quorvane::host
