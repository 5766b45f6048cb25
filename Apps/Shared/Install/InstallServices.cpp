/*
 * Supplies what the install offer needs from the machine: facts about this build and process, the
 * search for installed and running copies, and the actions behind its answers. facts() and
 * services() gather these for InstallOffer, which calls the services as its stages advance. The
 * texts of the autostart entry and the systemd unit are built here too, and after an install both
 * files are rewritten to name the new program. That rewrite compares whole texts, so a changed
 * template also changes existing files at the next retarget.
 */
#include "Shared/Install/InstallServices.hpp"

#include "Platform/Paths.hpp"

#include <QObject>
#include <QProcess>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::shared::install {

namespace fs = std::filesystem;

std::string buildNumber() {
    return QUORVANE_BUILD_NUMBER;
}

bool releasedBuild() {
    return QUORVANE_RELEASED_BUILD != 0;
}

std::optional<fs::path> buildFolder() {
    const fs::path folder = QUORVANE_BUILD_FOLDER;
    std::error_code error;
    // cmake_install.cmake is the script that cmake --install runs, so a folder without it is of no
    // use. The error code overload makes an unreadable folder count as gone instead of throwing.
    if (!fs::is_regular_file(folder / "cmake_install.cmake", error)) return std::nullopt;
    return folder;
}

std::string execArgument(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // The quoting rule's backslash, itself escaped by the string rule: a backslash takes four.
        if (c == '\\')
            out += "\\\\\\\\";
        else if (c == '%')
            out += "%%";
        else if (c == '"' || c == '`' || c == '$')
            out += std::string("\\\\") + c;
        else
            out += c;
    }
    return out + "\"";
}

// The Exec line cannot set a variable itself, so env sets QUORVANE_AGENT and then starts the host.
std::string autostartEntry(const fs::path& host) {
    return "[Desktop Entry]\nType=Application\nName=Quorvane Host\nExec=env QUORVANE_AGENT=1 " +
           execArgument(host.string()) + "\nIcon=quorvane-host\nX-GNOME-Autostart-enabled=true\n";
}

fs::path autostartFile() {
    // Paths::config() is the program's own folder; its parent is the one that the desktop's
    // autostart folder lies in.
    return platform::Paths::config().parent_path() / "autostart" / "quorvane-host.desktop";
}

namespace {
// One quoted word of a unit file's command line: its specifiers and variables are written doubled.
std::string unitArgument(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // Here one backslash is enough, unlike in execArgument(), as a unit file has a single
        // level of quoting. A path /opt/50%/x comes out as "/opt/50%%/x".
        if (c == '\\' || c == '"')
            out += std::string("\\") + c;
        else if (c == '%' || c == '$')
            out += std::string(2, c);
        else
            out += c;
    }
    return out + "\"";
}
} // namespace

// Restarts come 2 s after a failure and at most four starts are allowed within 60 s. A host that
// fails at once starts at about 0, 2, 4 and 6 s, and the next start is refused.
std::string serviceUnit(const fs::path& host) {
    // Restarted when it ends by a signal or a failing status; a Quit or a stop from the user ends it for
    // good. A host that fails again and again (its desktop gone at logout) is left stopped.
    return "[Unit]\n"
           "Description=Quorvane Host\n"
           "StartLimitIntervalSec=60\n"
           "StartLimitBurst=4\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "Environment=QUORVANE_AGENT=1 QUORVANE_SERVICE=1\n"
           "ExecStart=" +
           unitArgument(host.string()) +
           "\n"
           "Restart=on-failure\n"
           "RestartSec=2\n";
}

fs::path serviceFile() {
    return platform::Paths::config().parent_path() / "systemd" / "user" / serviceName;
}

std::optional<InstallOffer::Installed> installedCopy(const std::string& name, const fs::path& home) {
    // The order decides: the first prefix with an executable program wins, even if a later one
    // holds a newer build.
    for (const fs::path& prefix : {home / ".local", fs::path("/usr/local"), fs::path("/usr")}) {
        const auto program = prefix / "bin" / name;
        if (::access(program.c_str(), X_OK) != 0) continue;
        std::ifstream file(prefix / "share" / "quorvane" / "build");
        std::string build;
        // A copy without a readable build file still counts as installed, with an unknown build.
        if (!std::getline(file, build) || build.empty()) build = "?";
        return InstallOffer::Installed{prefix, program, build};
    }
    return std::nullopt;
}

fs::path preferredProgram(const std::string& name, const fs::path& self, const fs::path& home) {
    // Asked first, so that an installed copy names itself even when another one comes earlier in
    // the search.
    if (InstallPlace::classify(self.string(), home.string()) == InstallPlace::Place::installed) return self;
    if (const auto copy = installedCopy(name, home)) return copy->program;
    return self;
}

std::vector<int> runningCopies(const fs::path& program, const fs::path& proc) {
    std::vector<int> copies;
    struct stat wanted {};
    // Without the file there is no device and inode to compare with, so nothing can match.
    if (::stat(program.c_str(), &wanted) != 0) return copies;
    const int self = int(::getpid());
    const auto uid = ::getuid();
    std::error_code error;
    // If the folder cannot be opened, the error code leaves the loop without entries and the
    // result is empty.
    for (const auto& entry : fs::directory_iterator(proc, error)) {
        const auto name = entry.path().filename().string();
        // Only the folders named by a number are processes; /proc holds other entries such as
        // "self" and "meminfo".
        if (name.empty() ||
            !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const int pid = std::atoi(name.c_str());
        // The ids may be handed to kill(), where 0 or a negative number means a group of
        // processes. Leaving out this process keeps it from being asked to quit.
        if (pid <= 0 || pid == self) continue;
        struct stat owner {};
        // The owner of a process's folder is the user it runs as. A process that ended since the
        // listing fails here or at the link below and is passed over.
        if (::stat(entry.path().c_str(), &owner) != 0 || owner.st_uid != uid) continue;
        std::error_code linkError;
        const auto running = fs::read_symlink(entry.path() / "exe", linkError);
        struct stat other {};
        if (linkError || ::stat(running.c_str(), &other) != 0) continue;
        // Device and inode together identify a file, whatever path led to it.
        if (other.st_dev == wanted.st_dev && other.st_ino == wanted.st_ino) copies.push_back(pid);
    }
    std::sort(copies.begin(), copies.end());
    return copies;
}

namespace {
// Only rewrites a file that exists: without one start at login is off, and creating it would turn
// it on.
bool retarget(const fs::path& file, const std::string& wanted, const fs::path& host,
              const std::function<void(const std::string&)>& log) {
    std::ifstream in(file);
    if (!in) return false;
    std::stringstream now;
    now << in.rdbuf();
    in.close();
    if (now.str() == wanted) return true;
    // Written beside the target, since a rename replaces a file in one step only within one file
    // system. The process id keeps two programs doing this at once from sharing a partial file.
    const fs::path partial = file.string() + ".new-" + std::to_string(::getpid());
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << wanted;
    }
    std::error_code error;
    fs::rename(partial, file, error);
    if (error) {
        fs::remove(partial, error);
        if (log) log("start at login: could not point it at " + host.string());
        return false;
    }
    if (log) log("start at login: starts " + host.string());
    return true;
}
} // namespace

bool retargetAutostart(const fs::path& host, const std::function<void(const std::string&)>& log) {
    // The service, where there is one, starts the program itself (the entry only hands over to it).
    retarget(serviceFile(), serviceUnit(host), host, nullptr);
    return retarget(autostartFile(), autostartEntry(host), host, log);
}

// canStartAtLogin is not filled in here and stays false unless the caller sets it.
InstallOffer::Facts facts(const std::string& appName, const std::string& version, bool startedAtLogin,
                          bool hasTestArguments) {
    InstallOffer::Facts facts;
    facts.appName = appName;
    std::error_code error;
    // The kernel's link names the program file itself, however it was started. If it cannot be
    // read, the path is left empty.
    facts.program = fs::read_symlink("/proc/self/exe", error);
    facts.home = platform::Paths::home();
    facts.version = version;
    facts.build = buildNumber();
    facts.releasedBuild = releasedBuild();
    facts.startedAtLogin = startedAtLogin;
    facts.hasTestArguments = hasTestArguments;
    facts.buildFolder = buildFolder();
    return facts;
}

InstallOffer::Services services(std::shared_ptr<platform::DispatchQueue> main,
                                std::shared_ptr<platform::Defaults> store, const std::string& programName,
                                std::function<void()> quit, std::function<void(const std::string&)> log) {
    InstallOffer::Services s;
    s.main = std::move(main);
    s.store = std::move(store);
    s.installed = [programName] { return installedCopy(programName, platform::Paths::home()); };
    s.running = [](const fs::path& program) { return runningCopies(program); };
    // Only sends the request and returns at once; InstallOffer polls for the end of the processes.
    s.askToQuit = [](const std::vector<int>& pids) {
        for (int pid : pids)
            ::kill(pid, SIGTERM);
    };
    // The install step of the build folder, stripped, into the prefix: it runs on as a process of its own and
    // its end arrives on the event loop.
    s.install = [log](const fs::path& build, const fs::path& prefix,
                      std::function<void(std::optional<std::string>)> done) {
        // Has no parent and outlives this call; whichever of the two handlers below ends the run
        // deletes it.
        auto* process = new QProcess;
        process->setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(
            process, &QProcess::finished, process, [process, done](int status, QProcess::ExitStatus how) {
                const std::string output = process->readAll().trimmed().toStdString();
                process->deleteLater();
                if (how == QProcess::NormalExit && status == 0) return done(std::nullopt);
                // Without a line break find_last_of gives npos, and npos + 1 is 0, so the whole
                // output is taken. Error output is merged in, so the last line is usually the
                // reason for the failure.
                const auto lastLine = output.substr(output.find_last_of('\n') + 1);
                done(lastLine.empty() ? "the install step ended with status " + std::to_string(status)
                                      : lastLine);
            });
        QObject::connect(process, &QProcess::errorOccurred, process,
                         [process, done](QProcess::ProcessError error) {
                             // finished does not follow a failed start, but it does follow a
                             // crash. Handling the failed start alone here makes done run once in
                             // either case.
                             if (error != QProcess::FailedToStart) return;
                             process->deleteLater();
                             done("cmake could not be started");
                         });
        if (log)
            log("install: " QUORVANE_CMAKE " --install " + build.string() + " --prefix " + prefix.string());
        // The arguments go to cmake as a list without a shell, so spaces in the paths need no
        // quoting.
        process->start(QUORVANE_CMAKE, {"--install", QString::fromStdString(build.string()), "--prefix",
                                        QString::fromStdString(prefix.string()), "--strip"});
    };
    s.retarget = [log](const fs::path& prefix) {
        // Names the host whichever program made the install, as the host is the one started at
        // login.
        return retargetAutostart(prefix / "bin" / "quorvane-host", log);
    };
    // The other copy starts once this process has ended, so the one-copy rules see this one gone.
    s.startInstead = [](const fs::path& program) {
        // kill -0 sends no signal and only tests whether the process exists. The second "sh" is
        // $0, $1 is this process's id, and after the shift "$@" is the program. Success here means
        // that the shell was started, not the program.
        return QProcess::startDetached(
            "/bin/sh", {"-c", "while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done; shift; exec \"$@\"",
                        "sh", QString::number(::getpid()), QString::fromStdString(program.string())});
    };
    s.quit = std::move(quit);
    // Moved last, as the lambdas above take copies of it.
    s.log = std::move(log);
    return s;
}

} // namespace quorvane::shared::install
