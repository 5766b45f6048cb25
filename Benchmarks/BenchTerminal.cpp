// The remote terminal beside a local pseudo-terminal: key-to-echo time through the real host server and the
// viewer's terminal link over loopback (goal: median within 1 ms of the local floor), and the throughput of
// `cat` of a 64 MiB file (goal: at least half the local pty's).
#include "Client/Core/SavedHosts.hpp"
#include "Client/Features/Status/Pairing.hpp"
#include "Client/Features/Terminal/TerminalLink.hpp"
#include "Client/Features/Terminal/Terminals.hpp"
#include "Client/Model/ClientModel.hpp"
#include "Host/Server/HostServer.hpp"
#include "Platform/Discovery/Discovery.hpp"
#include "Platform/Pty/PtyShell.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "Support/ServerStandIns.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

using namespace quorvane;
using Clock = std::chrono::steady_clock;

namespace {

namespace fs = std::filesystem;

const std::uint64_t bigFile = 64ull << 20;

// The run's own folder (the 64 MiB file, both sides' stores), removed when the program ends.
class Scratch {
public:
    // The process ID in the folder name keeps benchmarks running at the same time apart.
    Scratch() { fs::create_directories(path); }
    ~Scratch() {
        std::error_code ignored;
        // The error_code overload reports a failed removal through its argument, so no filesystem
        // error is thrown out of the destructor.
        fs::remove_all(path, ignored);
    }
    const fs::path path =
        fs::temp_directory_path() / ("quorvane-bench-terminal-" + std::to_string(::getpid()));
};

fs::path scratch() {
    // Created on first use and destroyed at normal program exit, which is when the folder goes.
    static const Scratch folder;
    return folder.path;
}

fs::path file64() {
    // Written once, on the first call. The stream is closed as the lambda returns, so the file is
    // flushed before a shell is told to read it.
    static const fs::path path = [] {
        auto p = scratch() / "64mib.txt";
        std::ofstream out(p, std::ios::binary);
        std::string line(79, 'x');
        line += '\n';
        // Lines are 80 bytes with the newline, which does not divide 67,108,864 evenly: the loop
        // writes 838,861 lines, 67,108,880 bytes, 16 more than bigFile.
        for (std::uint64_t n = 0; n < bigFile; n += line.size())
            out << line;
        return p;
    }();
    return path;
}

// Something that writes a shell's output into a counter and lets a waiter see it.
struct Sink {
    // Guards tail alone. The byte count is atomic, so the echo loop can poll it without contending
    // for the lock.
    std::mutex lock;
    std::string tail;
    std::atomic<std::uint64_t> total = 0;
    void take(const std::uint8_t* data, std::size_t size) {
        total += size;
        std::lock_guard guard(lock);
        tail.append(reinterpret_cast<const char*>(data), size);
        // Keeps the last 4096 bytes, so searching stays cheap during a 64 MiB flood: 4000 bytes
        // plus a piece of 1000 loses its first 904. Because pieces are joined here, a marker split
        // across two of them is still found.
        if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
    }
    bool has(const std::string& needle) {
        std::lock_guard guard(lock);
        return tail.find(needle) != std::string::npos;
    }
    // The running total is left alone, so callers measure output as a difference between two
    // readings.
    void clear() {
        std::lock_guard guard(lock);
        tail.clear();
    }
};

class LocalShell {
public:
    LocalShell() {
        // Set before the shell starts, so its first output already has somewhere to go.
        shell_->onOutput = [this](Bytes piece) { sink.take(piece.data(), piece.size()); };
        queue_->sync([&] { shell_->start("/bin/sh", 80, 24, {{"PATH", "/usr/bin:/bin"}, {"PS1", "$ "}}); });
    }
    ~LocalShell() {
        // Hanging up and dropping the shell run on the queue it was made with, and sync holds the
        // destructor until both are done.
        queue_->sync([&] {
            shell_->hangUp();
            shell_.reset();
        });
    }
    void type(const std::string& text) { shell_->write(Bytes(text.begin(), text.end())); }
    // Nothing to drive here: output reaches the sink without the benchmark thread's help. The
    // method exists so that the templates below can treat both shells alike.
    void pump() {}
    // Declared ahead of the queue and the shell, so it is destroyed after them; the output
    // callback writes into it through this.
    Sink sink;

private:
    std::shared_ptr<platform::SerialQueue> queue_ = platform::SerialQueue::make("pty-shell");
    std::shared_ptr<platform::PtyShell> shell_ = platform::PtyShell::make(queue_);
};

// Reports no address and no name, so the host's answers do not depend on whether the machine
// running the benchmark has Tailscale.
class NoTailscaleHere final : public host::TailscaleLookup {
public:
    std::optional<std::string> ipv4Address() override { return std::nullopt; }
    std::optional<std::string> selfDNSName() override { return std::nullopt; }
    std::string pathKind(const std::string&) override { return "unknown"; }
};

// The real host server with /bin/sh shells on 127.0.0.1, and a viewer model paired with it whose terminal
// link is open.
class RemoteShell {
public:
    RemoteShell() {
        auto hostDefaults = std::make_shared<platform::Defaults>(scratch() / "host.json");
        auto preferences = std::make_shared<host::HostPreferences>(
            hostDefaults, host::HostPreferences::Switches{.tailscaleOnly = true});
        auto permissions = std::make_shared<host::DevicePermissionStore>(hostDefaults, preferences, nullptr);
        host::HostServer::Environment env;
        env.lock = std::make_shared<host::UnknownLock>();
        env.sessions = std::make_shared<host::NoSessions>();
        env.queue = hostQueue_;
        env.background = background_;
        env.main = background_;
        env.preferences = preferences;
        env.permissions = permissions;
        env.devices = std::make_shared<host::PairedDevices>(hostDefaults, "host", permissions->hooks());
        env.vault = std::make_shared<platform::KeyVault>(scratch() / "host-vault");
        env.tailscale = std::make_shared<NoTailscaleHere>();
        env.announcer = platform::discovery::Registry::make();
        env.replayGuard = std::make_shared<HandshakeReplayGuard>(scratch() / "replay");
        env.hostName = [] { return std::string("Studio"); };
        env.listenPort = 0;
        env.lastRemoteInput = []() -> std::optional<std::uint64_t> { return std::nullopt; };
        env.watchPaths = false;
        env.terminals = shells_;
        env.terminalShell = "/bin/sh";
        server_ = host::HostServer::make(std::move(env));
        server_->setLoopbackTest(true);
        server_->start();
        // Spins, with no time limit, until the server reports a port. The question is asked on the
        // server's own queue, and the port number is not used further: having one is the signal to
        // go on to pairing.
        while (true) {
            std::optional<std::uint16_t> port;
            hostQueue_->sync([&] { port = server_->loopbackPort(); });
            if (port) break;
        }
        std::promise<std::optional<PairingCode>> made;
        server_->makePairingCode(
            [&](std::optional<PairingCode> c, std::optional<host::WallTime>) { made.set_value(c); });
        // Blocks until the callback has delivered, which also keeps the promise it captured by
        // reference alive long enough.
        const auto code = made.get_future().get();

        client::ClientModel::Environment viewer;
        viewer.switches.address = "127.0.0.1";
        viewer.switches.ephemeralKey = true;
        // The viewer's main queue is a manual one, so its work runs when this thread drains it.
        // Every wait on the viewer therefore has to pump; merely blocking would stall it.
        viewer.main = main_;
        viewer.standard = std::make_shared<platform::Defaults>(scratch() / "client.json");
        viewer.store = viewer.standard;
        viewer.vault = std::make_shared<platform::KeyVault>(scratch() / "client-vault");
        viewer.clientName = "Laptop";
        viewer.work = work_;
        viewer.terminal = terminalQueue_;
        viewer.connector = std::make_shared<NetworkConnector>();
        viewer.log = [](std::string_view) {};
        model_ = client::ClientModel::make(std::move(viewer));
        std::optional<bool> paired;
        model_->pairing()->pair(code->encoded(), [&](bool ok) { paired = ok; });
        pumpUntil([&] { return paired.has_value(); });
        model_->terminals()->openTerminal("Studio", true);
        link_ = model_->terminals()->terminal();
        link_->onOutput = [this](const Bytes& bytes) { sink.take(bytes.data(), bytes.size()); };
        link_->viewSize(80, 24);
        // Typing before the link is open would mix connection set-up into the measurements, so the
        // constructor pumps until the state says open.
        pumpUntil([&] { return link_->state().kind == client::TerminalLink::State::Kind::open; });
    }
    ~RemoteShell() {
        model_->terminals()->closeTerminal();
        // Runs what closing the terminal left on the manual queue, before the server is released
        // on its own queue.
        main_->drain();
        hostQueue_->sync([this] { server_.reset(); });
    }
    void type(const std::string& text) { link_->type(Bytes(text.begin(), text.end())); }
    void pump() { main_->drain(); }
    // Drains the main queue until done() holds or 30 seconds have passed. It returns the same way
    // in both cases.
    template <class F> void pumpUntil(F done) {
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (!done() && Clock::now() < until)
            main_->drain();
    }
    Sink sink;

private:
    std::shared_ptr<platform::SerialQueue> hostQueue_ = platform::SerialQueue::make("quorvane.host");
    std::shared_ptr<platform::SerialQueue> background_ = platform::SerialQueue::make("bench.background");
    std::shared_ptr<platform::SerialQueue> shells_ = platform::SerialQueue::make("pty-shell");
    std::shared_ptr<platform::ManualQueue> main_ =
        platform::ManualQueue::make("main", platform::SystemClock::shared());
    std::shared_ptr<platform::SerialQueue> work_ = platform::SerialQueue::make("quorvane.pairing");
    std::shared_ptr<platform::SerialQueue> terminalQueue_ =
        platform::SerialQueue::make("app.quorvane.client.terminal");
    std::shared_ptr<host::HostServer> server_;
    std::shared_ptr<client::ClientModel> model_;
    std::shared_ptr<client::TerminalLink> link_;
};

template <class Shell> void keyToEcho(benchmark::State& state) {
    // One shell per template instance, kept across calls so that a repetition does not pay for
    // pairing again. It is not deleted, so its destructor does not run at exit.
    static Shell* shell = new Shell();
    // Waits at the prompt: the terminal echoes each key the moment it takes it.
    shell->type("stty -icanon; echo ready-$((1+1))\n");
    const auto until = Clock::now() + std::chrono::seconds(20);
    // The terminal also echoes the command, but that text holds the unexpanded $((1+1)). Only the
    // shell's own output reads ready-2, so a match means that stty has already run.
    while (!shell->sink.has("ready-2") && Clock::now() < until)
        shell->pump();
    std::vector<double> micros;
    const char keys[] = "abcdefghijklmnopqrstuvwxyz";
    std::size_t k = 0;
    for (auto _ : state) {
        // The array also holds a terminating zero; the remainder by 26 keeps it from being typed.
        // Sending letters alone means that no newline ends the line, which simply grows.
        const char key = keys[k++ % 26];
        // Read before the key is sent; read afterwards, it could already include a fast echo, and
        // the wait below would not end. Any new output ends that wait, as the letter itself is not
        // compared.
        const std::uint64_t before = shell->sink.total.load();
        const auto start = Clock::now();
        shell->type(std::string(1, key));
        while (shell->sink.total.load() == before)
            shell->pump();
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        micros.push_back(us);
        // The library expects seconds: 250 microseconds are passed as 0.00025.
        state.SetIterationTime(us / 1e6);
    }
    // The typed letters go away with the line.
    shell->type("\x15");
    std::sort(micros.begin(), micros.end());
    // With 400 samples this takes element 200 of the sorted list, the upper of the two middle
    // ones. A few slow keys shift the mean that the library prints but hardly move this.
    if (!micros.empty()) state.counters["median_us"] = micros[micros.size() / 2];
}

template <class Shell> void catThroughput(benchmark::State& state) {
    static Shell* shell = new Shell();
    // Creates the file if need be, outside the timed part.
    const std::string path = file64().string();
    for (auto _ : state) {
        // A marker left in the tail by an earlier iteration would end the wait at once.
        shell->sink.clear();
        const std::uint64_t before = shell->sink.total.load();
        const auto start = Clock::now();
        shell->type("cat " + path + "; echo cat-$((40+2))-done\n");
        const auto until = Clock::now() + std::chrono::seconds(120);
        // As with ready-2, the echoed command cannot match, because it still contains $((40+2)).
        // The echo runs after cat has exited, so the marker comes behind the file's last byte.
        while (!shell->sink.has("cat-42-done") && Clock::now() < until)
            shell->pump();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        // Counts the bytes that reached the sink, not the file's size, so whatever the terminal
        // adds is included. 67,108,864 bytes in half a second would give 128.
        state.counters["MiB_per_s"] = double(shell->sink.total.load() - before) / double(1 << 20) / seconds;
    }
}

void KeyToEchoLocalPty(benchmark::State& state) {
    keyToEcho<LocalShell>(state);
}
void KeyToEchoRemote(benchmark::State& state) {
    keyToEcho<RemoteShell>(state);
}
void Cat64MiBLocalPty(benchmark::State& state) {
    catThroughput<LocalShell>(state);
}
void Cat64MiBRemote(benchmark::State& state) {
    catThroughput<RemoteShell>(state);
}

} // namespace

// Manual time makes the library use the measured intervals in place of its own clock. The fixed
// count gives the median 400 samples, while one pass over the file is enough for throughput.
BENCHMARK(KeyToEchoLocalPty)->UseManualTime()->Iterations(400)->Unit(benchmark::kMicrosecond);
BENCHMARK(KeyToEchoRemote)->UseManualTime()->Iterations(400)->Unit(benchmark::kMicrosecond);
BENCHMARK(Cat64MiBLocalPty)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Cat64MiBRemote)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
