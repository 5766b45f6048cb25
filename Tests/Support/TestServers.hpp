#pragma once

// Private X, sound and bus servers for tests that need real ones (ctest label "display"). Each server is
// started on a free display number or in a private runtime folder, and stopped again by its process id
// when the object goes; nothing that the test did not start is touched. A server that is not installed
// gives null (its test skips); one that is installed but does not start throws ServerDidNotStart with its
// log, so that its test fails and says why.

#include "Inbox.hpp"
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

extern char** environ;

namespace quorvane::testing {

// A server whose program is installed did not start; what() carries its log.
class ServerDidNotStart : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether `program` is an executable on PATH.
inline bool installed(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
    return false;
}

// The end of a server's log for a failure message (at most `limit` bytes), or a note that there is none.
inline std::string logTail(const std::filesystem::path& file, std::size_t limit = 6000) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    auto all = text.str();
    if (all.empty()) return "(" + file.filename().string() + " is empty)\n";
    if (all.size() > limit) all = "..." + all.substr(all.size() - limit);
    return "--- " + file.string() + "\n" + all + (all.back() == '\n' ? "" : "\n");
}

// One child process, started with an argv (never a shell), ended with SIGTERM then SIGKILL.
class ChildProcess {
public:
    // Starts `argv` with `extraEnv` ("NAME=value") added to this process's environment. When `reportFd` is
    // set, the child gets the write end of a pipe as that descriptor number and `readReport` reads from it.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
                 std::optional<int> reportFd = std::nullopt, const std::string& logPath = "/dev/null") {
        int pipeFds[2] = {-1, -1};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (reportFd) {
            if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
            posix_spawn_file_actions_adddup2(&actions, pipeFds[1], *reportFd);
            readEnd_ = pipeFds[0];
        }
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        for (const auto& add : extraEnv) {
            const auto name = add.substr(0, add.find('=') + 1);
            std::erase_if(env, [&](const std::string& v) { return v.rfind(name, 0) == 0; });
            env.push_back(add);
        }
        std::vector<char*> args, envp;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (::posix_spawnp(&pid_, argv.at(0).c_str(), &actions, nullptr, args.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pipeFds[1] >= 0) ::close(pipeFds[1]);
    }
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // How the child ended, once running() or waitForExit() saw it end (128 + the signal when one ended it).
    std::optional<int> exitStatus() const { return exitStatus_; }

    // Reads what the child writes to its report descriptor up to the first newline, waiting at most
    // `limit`; empty when the child wrote nothing in time.
    std::string readReport(std::chrono::milliseconds limit) {
        std::string text;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (readEnd_ >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{readEnd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char c;
            if (::read(readEnd_, &c, 1) != 1) break;
            if (c == '\n') return text;
            text.push_back(c);
        }
        return text;
    }

    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        return true;
    }

    // Waits up to `limit` for the child to end by itself: its exit status (128 + the signal when a signal
    // ended it), or none while it still runs.
    std::optional<int> waitForExit(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (running()) {
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return exitStatus_;
    }

    void signal(int number) {
        if (pid_ > 0) ::kill(pid_, number);
    }

    void stop() {
        if (readEnd_ >= 0) {
            ::close(readEnd_);
            readEnd_ = -1;
        }
        if (pid_ <= 0) return;
        // A loaded machine can take seconds to let a server end cleanly; one that is killed leaves its
        // sockets and lock files behind.
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int readEnd_ = -1;
    std::optional<int> exitStatus_;
};

// A private folder for a server's sockets, logs and configuration, removed with the object.
class RuntimeFolder {
public:
    RuntimeFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-servers-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~RuntimeFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The source tree's scripts folder: QUORVANE_SCRIPTS, else the one of the tree this program was configured
// from (CMake gives its path to every target that includes these headers), wherever the build folder is.
inline std::filesystem::path scriptsFolder() {
    if (const char* folder = std::getenv("QUORVANE_SCRIPTS"); folder && *folder) return folder;
    return std::filesystem::path(QUORVANE_SOURCE_DIR) / "scripts";
}

// An X server of its own: Xorg with the dummy video driver (sixteen outputs for virtual displays), or Xvfb.
class XServer {
public:
    enum class Kind { xvfb, xorgDummy };

    // Whether this kind's server and (for Xorg) its dummy video driver are installed.
    static bool installed(Kind kind) {
        if (kind == Kind::xvfb) return testing::installed("Xvfb");
        return testing::installed("Xorg") &&
               std::filesystem::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so");
    }

    // Starts one, with `more` switches for the server; null where it is not installed (the caller skips its
    // test). Throws ServerDidNotStart with the server's log where it is installed but does not start.
    static std::unique_ptr<XServer> start(Kind kind, int width = 1920, int height = 1080,
                                          const std::vector<std::string>& more = {}) {
        if (!installed(kind)) return nullptr;
        auto server = std::unique_ptr<XServer>(new XServer());
        const auto dir = server->folder_.path();
        const std::string name = kind == Kind::xvfb ? "Xvfb" : "Xorg with the dummy driver";
        std::vector<std::string> argv;
        if (kind == Kind::xvfb) {
            argv = {"Xvfb",       "-displayfd", "3",
                    "-screen",    "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
                    "-nolisten",  "tcp",        "-noreset",
                    "+extension", "RANDR"};
        } else {
            const auto config = xorgDummyConfig(width, height);
            if (config.empty())
                throw ServerDidNotStart(name + ": " + (scriptsFolder() / "xorg-dummy.conf").string() +
                                        " (with @MODE@) could not be read");
            const auto conf = dir / "xorg.conf";
            std::ofstream(conf) << config;
            std::filesystem::create_directories(dir / "xorg.conf.d");
            argv = {"Xorg",
                    "-displayfd",
                    "3",
                    "-config",
                    conf.string(),
                    "-configdir",
                    (dir / "xorg.conf.d").string(),
                    "-logfile",
                    (dir / "Xorg.log").string(),
                    "-nolisten",
                    "tcp",
                    "-noreset",
                    "-novtswitch",
                    "-sharevts"};
        }
        argv.insert(argv.end(), more.begin(), more.end());
        server->process_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{}, 3,
                                                          (dir / "server.out").string());
        if (!server->process_->started()) throw ServerDidNotStart(name + " could not be spawned");
        // Normally well under a second; a machine busy with builds and other servers can take many.
        const auto limit = std::chrono::seconds(60);
        const auto number = server->process_->readReport(limit);
        if (number.empty() || !server->process_->running()) {
            std::string why = name + " did not report its display number";
            if (server->process_->running()) {
                why += " within " + std::to_string(limit.count()) + " s";
                server->process_->stop();
            } else if (const auto status = server->process_->exitStatus()) {
                why += ": it ended with status " + std::to_string(*status);
            }
            why += "\n" + logTail(dir / "server.out");
            if (kind == Kind::xorgDummy) why += logTail(dir / "Xorg.log");
            throw ServerDidNotStart(why);
        }
        server->display_ = ":" + number;
        server->kind_ = kind;
        return server;
    }

    // Xorg with the dummy driver where it is installed, else Xvfb.
    static std::unique_ptr<XServer> startAny(int width = 1920, int height = 1080) {
        if (installed(Kind::xorgDummy)) return start(Kind::xorgDummy, width, height);
        return start(Kind::xvfb, width, height);
    }

    const std::string& display() const { return display_; }
    Kind kind() const { return kind_; }
    pid_t pid() const { return process_ ? process_->pid() : -1; }

private:
    XServer() = default;

    // The one configuration that scripts/desktop uses too, with the screen's size put in; empty when it
    // cannot be read.
    static std::string xorgDummyConfig(int width, int height) {
        const auto file = scriptsFolder() / "xorg-dummy.conf";
        if (!std::filesystem::exists(file)) return {};
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        std::string config = text.str();
        const auto mode = std::to_string(width) + "x" + std::to_string(height);
        bool found = false;
        for (auto at = config.find("@MODE@"); at != std::string::npos; at = config.find("@MODE@", at)) {
            config.replace(at, 6, mode);
            found = true;
        }
        return found ? config : std::string();
    }

    RuntimeFolder folder_;
    std::unique_ptr<ChildProcess> process_;
    std::string display_;
    Kind kind_ = Kind::xvfb;
};

// An EWMH window manager (openbox) on a test X server, so that windows can be listed, raised, minimised,
// made full screen and closed as on a desktop.
class WindowManager {
public:
    // Null where openbox is not installed; throws ServerDidNotStart with its log where it does not take over
    // the screen (it then sets _NET_SUPPORTING_WM_CHECK on the root window).
    static std::unique_ptr<WindowManager> start(const std::string& display) {
        if (!installed("openbox")) return nullptr;
        auto wm = std::unique_ptr<WindowManager>(new WindowManager());
        const auto dir = wm->folder_.path();
        std::filesystem::create_directories(dir / "config");
        const auto log = dir / "openbox.log";
        wm->process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"openbox", "--sm-disable"},
            std::vector<std::string>{"DISPLAY=" + display, "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                     "HOME=" + dir.string()},
            std::nullopt, log.string());
        if (!wm->process_->started()) throw ServerDidNotStart("openbox could not be spawned");
        int screen = 0;
        xcb_connection_t* c = xcb_connect(display.c_str(), &screen);
        const bool connected = c && !xcb_connection_has_error(c);
        xcb_atom_t check = XCB_NONE;
        if (connected) {
            const char name[] = "_NET_SUPPORTING_WM_CHECK";
            if (auto* reply =
                    xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr)) {
                check = reply->atom;
                std::free(reply);
            }
        }
        const xcb_window_t root = connected ? xcb_setup_roots_iterator(xcb_get_setup(c)).data->root : 0;
        for (int i = 0; connected && i < 2000; ++i) {
            auto* reply = xcb_get_property_reply(
                c, xcb_get_property(c, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
            const bool managed = reply && xcb_get_property_value_length(reply) == 4;
            std::free(reply);
            // The check is set before openbox takes maps: a window mapped in between stays unmapped for
            // good. It manages windows once a window of its own is seen in its list.
            if (managed) {
                const bool taking = managesWindows(c, root, *wm->process_);
                xcb_disconnect(c);
                if (taking) return wm;
                break;
            }
            if (!wm->process_->running()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (c) xcb_disconnect(c);
        throw ServerDidNotStart("openbox did not take over the screen within 20 s\n" + logTail(log));
    }

private:
    WindowManager() = default;

    // Maps a small window until the window manager lists it (at most 20 s), then takes it away.
    static bool managesWindows(xcb_connection_t* c, xcb_window_t root, ChildProcess& process) {
        const char name[] = "_NET_CLIENT_LIST";
        xcb_atom_t list = XCB_NONE;
        if (auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr)) {
            list = reply->atom;
            std::free(reply);
        }
        const auto listed = [&](xcb_window_t window) {
            auto* reply = xcb_get_property_reply(
                c, xcb_get_property(c, 0, root, list, XCB_ATOM_WINDOW, 0, 1024), nullptr);
            bool found = false;
            if (reply) {
                const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
                const int count = xcb_get_property_value_length(reply) / 4;
                found = std::find(ids, ids + count, window) != ids + count;
            }
            std::free(reply);
            return found;
        };
        const auto screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        for (int attempt = 0; attempt < 100 && process.running(); ++attempt) {
            const xcb_window_t probe = xcb_generate_id(c);
            xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, root, 0, 0, 8, 8, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
            xcb_map_window(c, probe);
            xcb_flush(c);
            bool seen = false;
            for (int i = 0; i < 20 && !seen; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                seen = listed(probe);
            }
            xcb_destroy_window(c, probe);
            xcb_flush(c);
            if (seen) {
                for (int i = 0; i < 200 && listed(probe); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return true;
            }
        }
        return false;
    }
    RuntimeFolder folder_;
    std::unique_ptr<ChildProcess> process_;
};

// A session D-Bus of its own.
class SessionBus {
public:
    // Null where dbus-daemon is not installed; throws ServerDidNotStart with its log where it does not start.
    static std::unique_ptr<SessionBus> start() {
        if (!installed("dbus-daemon")) return nullptr;
        auto bus = std::unique_ptr<SessionBus>(new SessionBus());
        const auto socket = bus->folder_.path() / "bus";
        const auto log = bus->folder_.path() / "dbus-daemon.log";
        bus->address_ = "unix:path=" + socket.string();
        // The services it starts get a runtime folder of this bus's own: without one, the accessibility bus's
        // launcher puts its bus at one path under the home folder for every session, and the buses of two
        // tests at once took each other's socket (the programs of one test then met on different buses).
        bus->process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--address=" + bus->address_, "--print-address=3"},
            std::vector<std::string>{"XDG_RUNTIME_DIR=" + bus->folder_.path().string()}, 3, log.string());
        if (!bus->process_->started() || bus->process_->readReport(std::chrono::seconds(60)).empty())
            throw ServerDidNotStart("dbus-daemon did not report its address\n" + logTail(log));
        return bus;
    }
    // The value for DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }

    // Ends every service this bus started on demand (and what they started in turn: the accessibility
    // bus's launcher and its bus), as a desktop ending its accessibility does; the next call to one starts it
    // again. The bus hands its services to init, so they are found by the starter address it gives them.
    // Returns how many processes were ended, once all of them are gone (within `limit`); -1 when some stayed.
    int endStartedServices(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto field = [](const std::filesystem::path& file, char separator, const std::string& prefix) {
            std::ifstream in(file);
            std::string item;
            while (std::getline(in, item, separator))
                if (item.rfind(prefix, 0) == 0) return item.substr(prefix.size());
            return std::string();
        };
        const auto parentOf = [](const std::string& pid) {
            std::ifstream stat("/proc/" + pid + "/stat");
            std::string line;
            std::getline(stat, line);
            // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
            const auto close = line.rfind(')');
            if (close == std::string::npos) return std::string();
            std::istringstream rest(line.substr(close + 1));
            std::string state, ppid;
            rest >> state >> ppid;
            return ppid;
        };
        std::vector<std::string> all;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const auto name = entry.path().filename().string();
            if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) all.push_back(name);
        }
        std::vector<std::string> ended;
        for (const auto& pid : all) {
            const auto starter = field("/proc/" + pid + "/environ", '\0', "DBUS_STARTER_ADDRESS=");
            if (starter == address_ || starter.rfind(address_ + ",", 0) == 0) ended.push_back(pid);
        }
        for (std::size_t i = 0; i < ended.size(); ++i)
            for (const auto& pid : all)
                if (parentOf(pid) == ended[i] && std::find(ended.begin(), ended.end(), pid) == ended.end())
                    ended.push_back(pid);
        for (const auto& pid : ended)
            ::kill(pid_t(std::stoi(pid)), SIGTERM);
        const auto gone = [&] {
            return std::all_of(ended.begin(), ended.end(), [](const std::string& pid) {
                std::ifstream stat("/proc/" + pid + "/stat");
                std::string line;
                std::getline(stat, line);
                const auto close = line.rfind(')');
                // Gone, or a zombie its parent has not reaped yet.
                return !stat || close == std::string::npos || line.substr(close + 2, 1) == "Z";
            });
        };
        return eventually(gone, std::chrono::duration_cast<std::chrono::milliseconds>(limit))
                   ? int(ended.size())
                   : -1;
    }

private:
    SessionBus() = default;
    RuntimeFolder folder_;
    std::unique_ptr<ChildProcess> process_;
    std::string address_;
};

// A PulseAudio daemon of its own whose default sink is a null sink named "quorvane_null".
class SoundServer {
public:
    // Null where pulseaudio is not installed; throws ServerDidNotStart with its log where it does not start.
    static std::unique_ptr<SoundServer> start() {
        if (!installed("pulseaudio")) return nullptr;
        auto sound = std::unique_ptr<SoundServer>(new SoundServer());
        const auto dir = sound->folder_.path();
        const auto socket = dir / "native";
        sound->server_ = "unix:" + socket.string();
        std::filesystem::create_directories(dir / "home");
        std::filesystem::create_directories(dir / "runtime");
        ::chmod((dir / "runtime").c_str(), 0700);
        const auto script = dir / "default.pa";
        std::ofstream(script)
            << "load-module module-native-protocol-unix socket=" << socket.string() << " auth-anonymous=1\n"
            << "load-module module-null-sink sink_name=quorvane_null rate=48000 channels=2\n"
            << "set-default-sink quorvane_null\n";
        sound->env_ = {"HOME=" + (dir / "home").string(), "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
                       "XDG_CONFIG_HOME=" + (dir / "home").string(), "PULSE_SERVER=" + sound->server_};
        sound->launch();
        return sound;
    }
    // Kills the server (SIGKILL, as a crash would end it) and starts it again on the same socket, with the
    // same start-up script; throws ServerDidNotStart when it does not come back.
    void restart() {
        kill();
        launch();
    }
    // Kills the server; `launch` (or `restart`) brings it back.
    void kill() {
        if (process_) {
            process_->signal(SIGKILL);
            process_->waitForExit(std::chrono::seconds(30));
        }
        process_.reset();
        std::filesystem::remove(folder_.path() / "native");
    }
    void launch() {
        const auto dir = folder_.path();
        const auto socket = dir / "native";
        const auto script = dir / "default.pa";
        const auto log = dir / "pulseaudio.log";
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                     "--use-pid-file=no", "--system=false", "-n", "--file=" + script.string(),
                                     "--disable-shm=true", "--log-target=stderr"},
            env_, std::nullopt, log.string());
        if (!process_->started()) throw ServerDidNotStart("pulseaudio could not be spawned");
        for (int i = 0; i < 6000; ++i) {
            // The file appears when the server binds, a moment before it listens: ready once a connection
            // is taken (it waits in the backlog until the start-up script has run), not when the file shows.
            if (accepts(socket)) return;
            if (!process_->running())
                throw ServerDidNotStart("pulseaudio ended before its socket appeared\n" + logTail(log));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw ServerDidNotStart("pulseaudio took no connection within 60 s\n" + logTail(log));
    }
    // The value for PULSE_SERVER.
    const std::string& server() const { return server_; }
    // What a client of this server needs in its environment ("NAME=value").
    const std::vector<std::string>& environment() const { return env_; }
    static const char* sinkName() { return "quorvane_null"; }

private:
    SoundServer() = default;
    static bool accepts(const std::filesystem::path& socket) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const auto text = socket.string();
        if (text.size() >= sizeof address.sun_path) return false;
        std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const bool taken = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return taken;
    }
    RuntimeFolder folder_;
    std::unique_ptr<ChildProcess> process_;
    std::string server_;
    std::vector<std::string> env_;
};

// The headless desktop of scripts/desktop, as `make run` starts it: an X server, a session bus, PulseAudio
// with a null sink, openbox, a terminal and a clock, and (unless bare) a panel with a system tray and an
// Avahi daemon of its own on a private system bus. The script stops all of it when the object goes.
class Desktop {
public:
    struct Options {
        // Xorg with the dummy driver (Xvfb where it cannot start), else Xvfb.
        bool xorg = false;
        int width = 1280;
        int height = 720;
        // No panel and no Avahi daemon: a desktop without a tray.
        bool bare = false;
    };

    // Null where Xvfb is not installed, or the panel's tint2 for a desktop with one; throws ServerDidNotStart
    // with what the script said where it does not start.
    static std::unique_ptr<Desktop> start(const Options& options) {
        if (!XServer::installed(XServer::Kind::xvfb) || (!options.bare && !installed("tint2")))
            return nullptr;
        const auto script = scriptsFolder() / "desktop";
        if (!std::filesystem::exists(script))
            throw ServerDidNotStart(
                "scripts/desktop was not found above this program nor in $QUORVANE_SCRIPTS");
        auto desktop = std::unique_ptr<Desktop>(new Desktop());
        const auto dir = desktop->folder_.path();
        const auto envFile = dir / "desktop.env";
        std::vector<std::string> argv{"bash", script.string(), "--size",
                                      std::to_string(options.width) + "x" + std::to_string(options.height)};
        if (!options.xorg) argv.push_back("--xvfb");
        if (options.bare) argv.push_back("--bare");
        argv.insert(argv.end(), {"--env", envFile.string()});
        desktop->process_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{}, std::nullopt,
                                                           (dir / "desktop.out").string());
        // The script writes the file whole, then says that it runs.
        for (int i = 0; i < 6000 && desktop->process_->running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (logTail(dir / "desktop.out").find("desktop: running on") == std::string::npos) continue;
            std::ifstream in(envFile);
            for (std::string line; std::getline(in, line);) {
                const auto equals = line.find('=');
                if (equals == std::string::npos || equals + 1 == line.size()) continue;
                const auto name = line.substr(0, equals);
                if (name == "DISPLAY") desktop->display_ = line.substr(equals + 1);
                if (name == "QUORVANE_DESKTOP_SERVER")
                    desktop->kind_ =
                        line.substr(equals + 1) == "xorg" ? XServer::Kind::xorgDummy : XServer::Kind::xvfb;
                else
                    desktop->env_.push_back(line);
            }
            if (desktop->display_.empty()) break;
            desktop->bare_ = options.bare;
            return desktop;
        }
        throw ServerDidNotStart("scripts/desktop did not start a desktop\n" + logTail(dir / "desktop.out"));
    }

    const std::string& display() const { return display_; }
    XServer::Kind kind() const { return kind_; }
    bool bare() const { return bare_; }
    // DISPLAY, DBUS_SESSION_BUS_ADDRESS, PULSE_SERVER and (with an Avahi daemon) DBUS_SYSTEM_BUS_ADDRESS, as
    // "NAME=value".
    const std::vector<std::string>& environment() const { return env_; }
    // What the script said (its servers' complaints among it).
    std::string said() const { return logTail(folder_.path() / "desktop.out"); }

private:
    Desktop() = default;
    RuntimeFolder folder_;
    std::unique_ptr<ChildProcess> process_;
    std::string display_;
    XServer::Kind kind_ = XServer::Kind::xvfb;
    bool bare_ = false;
    std::vector<std::string> env_;
};

} // namespace quorvane::testing
