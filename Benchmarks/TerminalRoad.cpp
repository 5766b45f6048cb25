// The remote terminal through the real programs: quorvane-host (on an X display of its own, paired by its
// pairing code) and the viewer's own terminal unit (the model's Terminals and its terminal link, on a main
// queue of their own as in the viewer, its output fed to the viewer's terminal emulator) over loopback,
// beside the same shell in a local pseudo-terminal.
// Prints key-to-echo time (median and 90th percentile; goal: the median within 1 ms of the local pty's) and
// the throughput of `cat` of a 64 MiB file (goal: at least half the local pty's). Not under ctest: its
// figures depend on the machine's load, which it prints. Holds the host port's lock while it runs.
//
//   bench-terminal-road [--keys N] [--mib N]

#include "Client/Model/ClientModel.hpp"
#include "Client/Model/Pairing.hpp"
#include "Client/Model/SavedHosts.hpp"
#include "Client/Model/TerminalLink.hpp"
#include "Client/Model/Terminals.hpp"
#include "Host/Terminal/HostTerminal.hpp"
#include "Platform/Defaults.hpp"
#include "Platform/KeyVault.hpp"
#include "Platform/Pty/PtyShell.hpp"
#include "Platform/Vterm/TermEmulator.hpp"
#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "Support/Inbox.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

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

} // namespace

int main(int argc, char** argv) {
    int keys = 400;
    std::uint64_t mib = 64;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string what = argv[i];
        if (what == "--keys")
            keys = std::stoi(argv[i + 1]);
        else if (what == "--mib")
            mib = std::stoull(argv[i + 1]);
    }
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
    {
        std::ofstream out(file, std::ios::binary);
        std::string line(79, 'x');
        line += '\n';
        for (std::uint64_t n = 0; n < (mib << 20); n += line.size())
            out << line;
    }
    const std::uint64_t size = fs::file_size(file);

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
