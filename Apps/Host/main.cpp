// The host program: a Qt application whose main thread runs the host model's start-up and, at the end,
// its shut-down order. SIGTERM and SIGINT arrive through a signalfd in the event loop, so a signal always
// ends the process through that order.

#include "Host/App/HostAssembly.hpp"
#include "Host/App/LinuxHostSystem.hpp"
#include "Host/App/TerminalCode.hpp"
#include "Host/Diagnostics/GamepadSelfTest.hpp"
#include "Host/Windows/HostWindows.hpp"
#include "Platform/Allocator.hpp"
#include "Platform/Descriptors.hpp"
#include "Platform/Log.hpp"
#include "Platform/Net.hpp"
#include "Platform/Paths.hpp"
#include "Platform/Wayland/QtOutputs.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Base/PictureTrace.hpp"
#include "Shared/MainQueue.hpp"

#include <QApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <variant>

using namespace quorvane;
using namespace quorvane::host;

namespace {

// Blocks the ending signals in every thread (called before any thread starts) and reads them from a
// descriptor instead. (The programs the host starts get their signals back as a shell gives them.)
int endingSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

void printPairingCode(const PairingCode& code) {
    const auto text = code.encoded();
    std::string out = "\nThis host: " + code.hostName + ", control port " + std::to_string(code.port);
    // The code's own addresses, else this machine's (the code then carries none, and a device finds the host
    // by any of them).
    std::vector<std::string> addresses = code.addresses;
    if (addresses.empty())
        if (const auto all = platform::net::interfaceAddresses())
            for (const auto& a : *all)
                if (a.up && a.text != "127.0.0.1" && a.text != "::1" && a.text.rfind("fe80", 0) != 0)
                    addresses.push_back(a.text);
    if (!addresses.empty()) {
        out += ", addresses";
        for (const auto& address : addresses)
            out += " " + address;
    }
    out += "\nPairing code (valid for five minutes):\n" + text + "\n";
    if (const auto picture = terminalQRCode(text)) out += "\n" + *picture;
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

// The command line, read once: the options to run with, or the status to end with at once ("--help", a
// refused line).
std::variant<HostOptions, int> readCommandLine(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    auto parsed = HostOptions::parse(arguments);
    if (parsed.help) {
        std::fputs(HostOptions::help(parsed.helpAll).c_str(), stdout);
        return 0;
    }
    if (!parsed.options) {
        std::fprintf(stderr, "quorvane-host: %s\n\n%s", parsed.refusal.value_or("").c_str(),
                     HostOptions::help().c_str());
        return 2;
    }
    return std::move(*parsed.options);
}

// Where log lines go, and the picture-time trace when asked for.
void openLogs(const HostOptions& options) {
    platform::setLogSink([](std::string_view line) { qlog(std::string(line)); });
    if (options.pictureTimes && !picturetrace::open(*options.pictureTimes))
        std::fprintf(stderr, "quorvane-host: %s cannot be written\n", options.pictureTimes->c_str());
}

// A plain run's own log file. A copy started with switches (tests, scratch runs) opens its log later, at
// "--log", and is never offered to install.
void openOwnLog(const HostOptions& options) {
    if (!options.anySwitch) FileLog::shared().open(platform::Paths::logs() / "host.log");
}

// Without a display the host still serves (no picture); Qt then works off screen.
void workOffScreenWithoutDisplay() {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!display || !*display) && (!wayland || !*wayland) && !std::getenv("QT_QPA_PLATFORM")) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        qlog("no display: the host runs without a screen to share");
    }
}

// The host's windows keep clear of the desktop's panels by its work area, which Qt reads on a desktop of
// several displays (a session's own display beside the real one) only when told to.
void followTheWorkArea() {
    ::setenv("QT_RELY_ON_NET_WORKAREA_ATOM", "1", 0);
}

// How the run ends: the start's own exit status, or the event loop's after the shut-down order.
struct Ending {
    int status = 0;
    bool stopping = false;
};

// A signal, or the system's own request, runs the model's shut-down order and then leaves the event loop.
// Every step runs as its own turn of the main queue, so nothing here waits for the main thread.
void endThroughShutDown(QObject* owner, int signalFd, const std::shared_ptr<platform::LoopQueue>& main,
                        const HostAssembly& host, Ending& ending) {
    const auto shutDown = [&ending, queue = main.get(), weak = std::weak_ptr<HostModel>(host.model)] {
        if (ending.stopping) return;
        ending.stopping = true;
        queue->async([queue, weak] {
            if (const auto model = weak.lock()) model->willTerminate();
            queue->async([] { QCoreApplication::quit(); });
        });
    };
    host.system->onTerminate = shutDown;

    auto* notifier = new QSocketNotifier(signalFd, QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, [signalFd, shutDown] {
        signalfd_siginfo info{};
        while (::read(signalFd, &info, sizeof info) == sizeof info) {
            qlog(std::string("quitting: ") + (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"));
            shutDown();
        }
    });
}

// Qt ends the process itself (exit(1)) right after it says that the connection to the display broke: the
// display's X server or the Wayland compositor ended, and nothing of the event loop turns again. The
// shut-down order runs in that moment, before Qt ends the process: the device is told goodbye, the speakers
// are given back their sound and what else the host changed is put back (what lived in the ended server is
// recorded for the next start), so the next start finds nothing left to lift.
// Qt may say it from more than one thread (Wayland's events are read on a thread of their own, and the main
// thread finds the broken connection too), each exiting right after: the first runs the shut-down order, and
// any other waits for it to finish before it returns to its exit.
QtMessageHandler qtHandler = nullptr;
std::function<void(const char* what)> whenDisplayEnds;
std::mutex displayEnding;

void qtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (qtHandler) qtHandler(type, context, text);
    if (type != QtWarningMsg) return;
    const char* what = text.startsWith(QStringLiteral("The X11 connection broke")) ? "the display's X server"
                       : text.startsWith(QStringLiteral("The Wayland connection broke"))
                           ? "the Wayland compositor"
                           : nullptr;
    if (!what) return;
    std::lock_guard guard(displayEnding);
    if (!whenDisplayEnds) return;
    const auto end = std::move(whenDisplayEnds);
    whenDisplayEnds = nullptr;
    end(what);
}

void endWithTheDisplay(const HostAssembly& host, Ending& ending) {
    whenDisplayEnds = [&ending, weak = std::weak_ptr<HostModel>(host.model)](const char* what) {
        if (ending.stopping) return;
        ending.stopping = true;
        qlog(std::string("quitting: ") + what + " ended");
        if (const auto model = weak.lock()) model->willTerminate();
    };
    qtHandler = qInstallMessageHandler(qtMessage);
}

// A start by hand while another copy serves asks it to open its panel and quits before it connects to this
// computer's services: each missing one would say so on the terminal again, though the serving copy said it
// at its start and this one uses none of them. (A copy at login hands over to the login service, and the
// login-item switches are this copy's own work: those go through the whole start.)
bool handsOverAtOnce(const HostOptions& options) {
    LinuxHostSystem system;
    if (system.isAgent() || options.setLoginAgent || options.turnOnStartAtLogin) return false;
    if (!system.otherCopyRunning()) return false;
    system.openLog(options.log ? std::filesystem::path(*options.log) : system.defaultLogPath());
    return HostModel::handOverToRunningCopy(system, [](const std::string& line) { qlog(line); });
}

// What a copy that goes on serving does once the model has started.
void afterStart(const HostOptions& options, const HostAssembly& host,
                const std::optional<platform::DescriptorLimit>& descriptors) {
    // The offer to install shows in the panel of a copy that serves.
    if (!options.anySwitch && host.model->installOffer()) host.model->installOffer()->start();
    if (descriptors)
        qlog("file descriptors: at most " + std::to_string(descriptors->now) + " open" +
             (descriptors->now != descriptors->before
                  ? " (raised from " + std::to_string(descriptors->before) + ")"
                  : std::string()));
    // At once: the server reads this computer's key before it answers for a code.
    if (options.printPairingCode)
        host.model->givePairingCodeOut([](std::optional<PairingCode> code, auto) {
            if (code)
                printPairingCode(*code);
            else
                qlog("pairing: no code to print (this computer's key could not be read)");
        });
}

} // namespace

int main(int argc, char** argv) {
    auto read = readCommandLine(argc, argv);
    if (const auto* status = std::get_if<int>(&read)) return *status;
    const HostOptions& options = std::get<HostOptions>(read);
    // Before any thread or connection: every device's connection is a descriptor, and file pieces and socket
    // reads are blocks the allocator should keep for the next one.
    const auto descriptors = platform::raiseDescriptorLimit();
    const bool reuse = platform::reuseFreedBlocks();
    const int signalFd = endingSignals();
    openLogs(options);
    // Virtual game pads need /dev/uhid; the self-test reports what it finds and ends the process.
    if (options.gamepadSelftest) return runGamepadSelfTest();
    openOwnLog(options);
    // A copy that hands over to the running one says nothing but that.
    if (handsOverAtOnce(options)) return 0;
    if (!reuse)
        qlog("allocator: freed blocks go back to the system at once (the C library refused to keep them)");

    workOffScreenWithoutDisplay();
    followTheWorkArea();
    // Before Qt's Wayland client takes in an output.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* platformName = std::getenv("QT_QPA_PLATFORM");
    if (wayland && *wayland && (!platformName || std::string_view(platformName).find("wayland") == 0) &&
        !platform::guardQtsOutputs())
        qlog(
            "wayland: Qt's Wayland client is not the one this host knows; an output the compositor makes and "
            "takes away at once may still end this app");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    platform::followQtsOutputs();

    auto main = shared::makeMainQueue();
    // Every queue of the program, made here once and handed down.
    const auto threads = HostThreads::make(main);
    auto host = HostAssembly::make(options, threads);
    const auto windows = windows::HostWindows::forProgram(host, threads);

    Ending ending;
    endThroughShutDown(&app, signalFd, main, host, ending);
    endWithTheDisplay(host, ending);
    main->async([&] {
        if (const auto exit = host.model->start()) {
            ending.status = *exit;
            ending.stopping = true;
            QCoreApplication::exit(ending.status);
            return;
        }
        afterStart(options, host, descriptors);
    });
    const int loopStatus = app.exec();
    main->close();
    return ending.status != 0 ? ending.status : loopStatus;
}
