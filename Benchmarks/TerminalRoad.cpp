// The remote terminal through the real programs: quorvane-host (on an X display of its own, paired by its
// pairing code) and the viewer's own terminal unit (the model's Terminals and its terminal link, on a main
// queue of their own as in the viewer, its output fed to the viewer's terminal emulator) over loopback,
// beside the same shell in a local pseudo-terminal.
// Prints key-to-echo time (median and 90th percentile; goal: the median within 1 ms of the local pty's) and
// the throughput of `cat` of a 64 MiB file (goal: at least half the local pty's). Not under ctest: its
// figures depend on the machine's load, which it prints. Holds the host port's lock while it runs.
//
// --flood: instead, the viewer's own terminal screen on Qt's event loop (offscreen), as the terminal sheet
// shows it, with a probe on the loop (LoopProbe.hpp): `seq 1 3000000` typed into the host's shell (goal: the
// window answers within 100 ms throughout), then a `seq` without end stopped by Ctrl+C typed on the screen
// during the flood (goal: the shell has it within a second; the time until the screen shows the shell
// stopped is printed beside it).
//
//   bench-terminal-road [--keys N] [--mib N] [--flood]

#include "Client/Core/SavedHosts.hpp"
#include "Client/Features/Status/Pairing.hpp"
#include "Client/Features/Terminal/TerminalLink.hpp"
#include "Client/Features/Terminal/TerminalScreen.hpp"
#include "Client/Features/Terminal/TerminalView.hpp"
#include "Client/Features/Terminal/Terminals.hpp"
#include "Client/Model/ClientModel.hpp"
#include "Host/Terminal/HostTerminal.hpp"
#include "LoopProbe.hpp"
#include "Platform/Defaults.hpp"
#include "Platform/KeyVault.hpp"
#include "Platform/Pty/PtyShell.hpp"
#include "Platform/Vterm/TermEmulator.hpp"
#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "Shared/MainQueue.hpp"
#include "Support/Inbox.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <QKeyEvent>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>

#ifndef QUORVANE_HOST_PROGRAM
#define QUORVANE_HOST_PROGRAM ""
#endif

using namespace quorvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// A shell's output as it arrives: a byte count and the newest few kilobytes, with a wait for either.
struct Sink {
    std::mutex lock;
    std::condition_variable arrived;
    std::string tail;
    std::uint64_t total = 0;
    void take(const std::uint8_t* data, std::size_t size) {
        {
            std::lock_guard guard(lock);
            total += size;
            tail.append(reinterpret_cast<const char*>(data), size);
            if (tail.size() > 8192) tail.erase(0, tail.size() - 8192);
        }
        arrived.notify_all();
    }
    std::uint64_t count() {
        std::lock_guard guard(lock);
        return total;
    }
    bool waitForMore(std::uint64_t than, std::chrono::seconds limit) {
        std::unique_lock guard(lock);
        return arrived.wait_for(guard, limit, [&] { return total > than; });
    }
    bool waitFor(const std::string& text, std::chrono::seconds limit) {
        std::unique_lock guard(lock);
        return arrived.wait_for(guard, limit, [&] { return tail.find(text) != std::string::npos; });
    }
    void clear() {
        std::lock_guard guard(lock);
        tail.clear();
    }
};

// What both terminals offer the measurements.
struct Terminal {
    virtual ~Terminal() = default;
    virtual void type(const std::string& text) = 0;
    Sink sink;
};

// The user's shell with the host's own environment for its shells, in a pty of this process.
class LocalPty final : public Terminal {
public:
    LocalPty() {
        shell_->onOutput = [this](Bytes piece) { sink.take(piece.data(), piece.size()); };
        queue_->sync([&] {
            shell_->start(platform::PtyShell::usersShell(), 80, 24, host::HostTerminal::environment());
        });
    }
    ~LocalPty() override {
        queue_->sync([&] {
            shell_->hangUp();
            shell_.reset();
        });
    }
    void type(const std::string& text) override { shell_->write(Bytes(text.begin(), text.end())); }

private:
    std::shared_ptr<platform::SerialQueue> queue_ = platform::SerialQueue::make("pty-shell");
    std::shared_ptr<platform::PtyShell> shell_ = platform::PtyShell::make(queue_);
};

// The viewer's side: a model paired with the host by its code, whose terminal link is open.
class ViewerTerminal final : public Terminal {
public:
    ViewerTerminal(const fs::path& home, const std::string& code) {
        client::ClientModel::Environment env;
        env.switches.address = "127.0.0.1";
        env.switches.ephemeralKey = true;
        env.main = main_;
        env.standard = std::make_shared<platform::Defaults>(home / "client.json");
        env.store = env.standard;
        env.vault = std::make_shared<platform::KeyVault>(home / "client-vault");
        env.clientName = "Bench";
        env.work = work_;
        env.terminal = terminalQueue_;
        env.connector = std::make_shared<NetworkConnector>();
        env.log = [this](std::string_view line) {
            std::lock_guard guard(logLock_);
            log_ += std::string(line) + "\n";
        };
        std::mutex lock;
        std::condition_variable done;
        std::optional<bool> paired;
        main_->sync([&] {
            model_ = client::ClientModel::make(std::move(env));
            model_->pairing()->pair(code, [&](bool ok) {
                std::lock_guard guard(lock);
                paired = ok;
                done.notify_all();
            });
        });
        {
            std::unique_lock guard(lock);
            done.wait_for(guard, std::chrono::seconds(40), [&] { return paired.has_value(); });
        }
        if (!paired.value_or(false)) throw std::runtime_error("pairing failed:\n" + said());
        main_->sync([&] {
            auto terminals = model_->terminals();
            terminals->openTerminal(hostName(), true);
            link_ = terminals->terminal();
            if (!link_) return;
            // As the viewer's terminal screen does: every piece goes through its emulator.
            link_->onOutput = [this](const Bytes& bytes) {
                if (drawing) emulator_.feed(bytes);
                sink.take(bytes.data(), bytes.size());
            };
            link_->viewSize(80, 24);
        });
        if (!link_) throw std::runtime_error("no terminal was opened:\n" + said());
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < until) {
            bool open = false;
            main_->sync([&] { open = link_->state().kind == client::TerminalLink::State::Kind::open; });
            if (open) return;
            sink.waitForMore(sink.count(), std::chrono::seconds(1));
        }
        throw std::runtime_error("the terminal did not open:\n" + said());
    }
    ~ViewerTerminal() override {
        main_->sync([&] {
            model_->terminals()->closeTerminal();
            link_.reset();
            model_.reset();
        });
    }
    void type(const std::string& text) override {
        main_->async([link = link_, bytes = Bytes(text.begin(), text.end())] { link->type(bytes); });
    }
    // Whether output goes through the emulator (read on the main queue).
    std::atomic<bool> drawing = true;
    std::string said() {
        std::lock_guard guard(logLock_);
        return log_;
    }

private:
    std::string hostName() const {
        const auto& paired = model_->savedHosts()->paired();
        return paired.empty() ? std::string() : paired.front().name;
    }

    std::shared_ptr<platform::SerialQueue> main_ = platform::SerialQueue::make("main");
    std::shared_ptr<platform::SerialQueue> work_ = platform::SerialQueue::make("quorvane.pairing");
    std::shared_ptr<platform::SerialQueue> terminalQueue_ =
        platform::SerialQueue::make("app.quorvane.client.terminal");
    std::shared_ptr<client::ClientModel> model_;
    std::shared_ptr<client::TerminalLink> link_;
    platform::TermEmulator emulator_{24, 80};
    std::mutex logLock_;
    std::string log_;
};

struct Spread {
    double median = 0, p90 = 0;
};

Spread spread(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values[std::min(values.size() - 1, values.size() * 9 / 10)]};
}

// Waits at the prompt with the line discipline out of its line mode; each key is timed from the moment it is
// handed over until the first byte of its echo arrives. Milliseconds.
std::vector<double> keyToEcho(Terminal& terminal, int keys) {
    terminal.type("stty -icanon; echo ready-$((1+1))\n");
    // A login shell's profile may take its time on a busy machine.
    if (!terminal.sink.waitFor("ready-2", std::chrono::seconds(180)))
        throw std::runtime_error("the shell did not answer; it printed: " + terminal.sink.tail);
    // Let the prompt come.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> times;
    const char letters[] = "abcdefghijklmnopqrstuvwxyz";
    for (int k = 0; k < keys; ++k) {
        if (k > 0 && k % 40 == 0) {
            // A fresh line now and then: the typed letters go away with it.
            terminal.type("\x15");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const auto before = terminal.sink.count();
        const auto start = Clock::now();
        terminal.type(std::string(1, letters[k % 26]));
        if (!terminal.sink.waitForMore(before, std::chrono::seconds(10)))
            throw std::runtime_error("a key was not echoed");
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // Whatever else the key brought has come before the next.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    terminal.type("\x15");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return times;
}

// MiB/s from the moment the command is handed over until the line after the file has arrived.
double catRate(Terminal& terminal, const fs::path& file, std::uint64_t size) {
    terminal.sink.clear();
    const auto before = terminal.sink.count();
    const auto start = Clock::now();
    terminal.type("cat " + file.string() + "; echo cat-$((40+2))-done\n");
    if (!terminal.sink.waitFor("cat-42-done", std::chrono::seconds(600)))
        throw std::runtime_error("cat did not finish");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto bytes = terminal.sink.count() - before;
    if (bytes < size) throw std::runtime_error("cat brought " + std::to_string(bytes) + " bytes");
    return double(size) / double(1 << 20) / seconds;
}

std::string loadNow() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// The flood through the viewer's own terminal screen on Qt's event loop: a model paired with the host whose
// main queue is the loop, and the terminal screen the sheet shows, fed in slices and acknowledging as it
// takes output.
void floodThroughTheHost(const fs::path& home, const std::string& code, const fs::path& stoppedAt) {
    auto main = shared::makeMainQueue();
    client::ClientModel::Environment env;
    env.switches.address = "127.0.0.1";
    env.switches.ephemeralKey = true;
    env.main = main;
    env.standard = std::make_shared<platform::Defaults>(home / "client.json");
    env.store = env.standard;
    env.vault = std::make_shared<platform::KeyVault>(home / "client-vault");
    env.clientName = "Bench";
    env.work = platform::SerialQueue::make("quorvane.pairing");
    env.terminal = platform::SerialQueue::make("app.quorvane.client.terminal");
    env.connector = std::make_shared<NetworkConnector>();
    std::string said;
    env.log = [&said](std::string_view line) { said += std::string(line) + "\n"; };
    auto model = client::ClientModel::make(std::move(env));
    std::optional<bool> paired;
    model->pairing()->pair(code, [&](bool ok) { paired = ok; });
    QElapsedTimer waited;
    waited.start();
    bench::runUntil([&] { return paired.has_value() || waited.elapsed() > 40000; });
    if (!paired.value_or(false)) throw std::runtime_error("pairing failed:\n" + said);
    const auto host = model->savedHosts()->paired().front().name;
    model->terminals()->openTerminal(host, true);
    const auto link = model->terminals()->terminal();
    if (!link) throw std::runtime_error("no terminal was opened:\n" + said);
    auto screen = std::make_unique<client::TerminalScreen>(link, [] {});
    screen->resize(900, 640);
    screen->show();
    auto* view = screen->view();
    const auto shows = [view](const std::string& text) {
        const auto& term = view->emulator();
        for (int row = 0; row < term.rows(); ++row)
            if (term.text(row, 0, row, term.columns()).find(text) != std::string::npos) return true;
        return false;
    };
    const auto type = [&link](const std::string& text) { link->type(Bytes(text.begin(), text.end())); };
    const auto waitFor = [&](const std::string& text, int seconds) {
        QElapsedTimer clock;
        clock.start();
        bench::runUntil([&] { return shows(text) || clock.elapsed() > seconds * 1000; });
        if (!shows(text)) throw std::runtime_error("the screen never showed " + text + ":\n" + said);
    };
    waited.restart();
    bench::runUntil([&] {
        return link->state().kind == client::TerminalLink::State::Kind::open || waited.elapsed() > 60000;
    });
    type("echo ready-$((1+1))\n");
    // A login shell's profile may take its time on a busy machine.
    waitFor("ready-2", 180);

    {
        const double before = bench::residentMB();
        const auto bytesBefore = link->bytesIn();
        bench::Probe probe;
        QElapsedTimer clock;
        clock.start();
        type("seq 1 3000000; echo flood-$((6*7))-done\n");
        waitFor("flood-42-done", 900);
        bench::report("seq 1 3000000 through quorvane-host", probe, before, double(clock.elapsed()) / 1000);
        std::printf("  %.1f MiB of output\n", double(link->bytesIn() - bytesBefore) / (1 << 20));
    }
    {
        // A flood without end; Ctrl+C typed on the screen once it has run two seconds. The shell writes the
        // time it had the interrupt.
        const double before = bench::residentMB();
        bench::Probe probe;
        QElapsedTimer clock;
        clock.start();
        type("(trap 'date +%s.%N > " + stoppedAt.string() +
             "; echo stopped-$((6*7)); exit' INT; seq 1 1000000000)\n");
        waitFor("1000", 60);
        bench::runUntil([&] { return clock.elapsed() > 2000; });
        const auto typed = std::chrono::system_clock::now();
        QElapsedTimer sinceTyped;
        sinceTyped.start();
        QCoreApplication::postEvent(
            view, new QKeyEvent(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, QStringLiteral("\x03")));
        QCoreApplication::postEvent(
            view, new QKeyEvent(QEvent::KeyRelease, Qt::Key_C, Qt::ControlModifier, QStringLiteral("\x03")));
        waitFor("stopped-42", 120);
        const double onScreen = double(sinceTyped.elapsed()) / 1000;
        bench::report("Ctrl+C during a flood", probe, before, double(clock.elapsed()) / 1000);
        double shell = -1;
        {
            std::ifstream in(stoppedAt);
            double at = 0;
            if (in >> at) shell = at - std::chrono::duration<double>(typed.time_since_epoch()).count();
        }
        std::printf("  Ctrl+C reached the shell %.3f s after it was typed (goal: within 1 s) %s; the screen "
                    "showed the shell stopped %.3f s after\n",
                    shell, shell >= 0 && shell <= 1 ? "met" : "MISSED", onScreen);
    }
    std::fflush(stdout);
    screen.reset();
    model->terminals()->closeTerminal();
    model.reset();
    main->close();
}

} // namespace

int main(int argc, char** argv) {
    int keys = 400;
    std::uint64_t mib = 64;
    bool flood = false;
    for (int i = 1; i < argc; ++i) {
        const std::string what = argv[i];
        if (what == "--flood")
            flood = true;
        else if (what == "--keys" && i + 1 < argc)
            keys = std::stoi(argv[++i]);
        else if (what == "--mib" && i + 1 < argc)
            mib = std::stoull(argv[++i]);
    }
    if (flood && !std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::optional<QApplication> app;
    if (flood) app.emplace(argc, argv);
    if (!fs::exists(QUORVANE_HOST_PROGRAM)) {
        std::cerr << "quorvane-host is not built\n";
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // The host listens on its port; tests and other benchmarks that do take the same lock.
    const int portLock = ::open("/tmp/quorvane-port.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (portLock >= 0) ::flock(portLock, LOCK_EX);

    testing::TempFolder folder;
    const auto file = folder.path() / "64mib.txt";
    if (!flood) {
        std::ofstream out(file, std::ios::binary);
        std::string line(79, 'x');
        line += '\n';
        for (std::uint64_t n = 0; n < (mib << 20); n += line.size())
            out << line;
    }
    const std::uint64_t size = flood ? 0 : fs::file_size(file);

    try {
        auto x = testing::XServer::start(testing::XServer::Kind::xvfb, 640, 480);
        if (!x) throw std::runtime_error("Xvfb is not installed");
        const auto code = folder.path() / "code";
        const auto run = folder.path() / "host-run";
        fs::create_directories(run);
        ::chmod(run.c_str(), 0700);
        testing::ChildProcess host(
            {QUORVANE_HOST_PROGRAM, "--scratch", "--loopback-test", "--write-pairing-code", code.string(),
             "--devices-may", "everything", "--log", (folder.path() / "host.log").string()},
            {"DISPLAY=" + x->display(), "QUORVANE_HOME=" + (folder.path() / "host-home").string(),
             "XDG_RUNTIME_DIR=" + run.string(), "QT_QPA_PLATFORM=offscreen",
             "PULSE_SERVER=unix:/nonexistent"},
            std::nullopt, (folder.path() / "host.out").string());
        if (!testing::eventually([&] { return fs::exists(code) && fs::file_size(code) > 0; },
                                 std::chrono::seconds(30)))
            throw std::runtime_error("the host did not start:\n" +
                                     testing::readAll(folder.path() / "host.out"));
        auto text = testing::readAll(code);
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
            text.pop_back();

        if (flood) {
            std::cout
                << "the viewer's terminal screen on its event loop through quorvane-host over loopback ("
                << platform::PtyShell::usersShell() << "), load before: " << loadNow() << std::endl;
            floodThroughTheHost(folder.path() / "viewer-home", text, folder.path() / "stopped-at");
            std::printf("  load after: %s\n", loadNow().c_str());
            host.signal(SIGTERM);
            host.waitForExit(std::chrono::seconds(10));
            return 0;
        }
        std::cout
            << "terminal through quorvane-host and the viewer's terminal link and emulator over loopback, "
            << "beside a local pty (" << platform::PtyShell::usersShell() << ")\n"
            << "  load before: " << loadNow() << std::endl;
        Spread localKeys, remoteKeys;
        double localRate = 0, remoteRate = 0;
        {
            LocalPty local;
            localKeys = spread(keyToEcho(local, keys));
            localRate = catRate(local, file, size);
        }
        double linkRate = 0;
        {
            ViewerTerminal remote(folder.path() / "viewer-home", text);
            remoteKeys = spread(keyToEcho(remote, keys));
            remoteRate = catRate(remote, file, size);
            remote.drawing = false;
            linkRate = catRate(remote, file, size);
        }
        std::printf("  key to echo, %d keys:\n", keys);
        std::printf("    local pty:  median %.3f ms, 90th percentile %.3f ms\n", localKeys.median,
                    localKeys.p90);
        std::printf("    remote:     median %.3f ms, 90th percentile %.3f ms\n", remoteKeys.median,
                    remoteKeys.p90);
        std::printf("    remote median over the floor: %+.3f ms (goal: at most 1 ms) %s\n",
                    remoteKeys.median - localKeys.median,
                    remoteKeys.median - localKeys.median <= 1.0 ? "met" : "MISSED");
        std::printf("  cat of a %llu MiB file:\n", static_cast<unsigned long long>(mib));
        std::printf("    local pty:  %.1f MiB/s\n", localRate);
        std::printf("    remote:     %.1f MiB/s; ratio %.2f (goal: at least 0.5) %s\n", remoteRate,
                    remoteRate / localRate, remoteRate / localRate >= 0.5 ? "met" : "MISSED");
        std::printf(
            "    remote, the link alone (output not put through the emulator): %.1f MiB/s; ratio %.2f\n",
            linkRate, linkRate / localRate);
        std::printf("  load after: %s\n", loadNow().c_str());
        host.signal(SIGTERM);
        host.waitForExit(std::chrono::seconds(10));
    } catch (const std::exception& e) {
        std::cerr << "bench-terminal-road: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
