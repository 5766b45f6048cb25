#pragma once

// What the parts of bench-latency share: the colour-change watch, the figures of a run, the load of the
// machine and the CPU of each side, and the motion that keeps the screen busy.

#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Media/ClientStats.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"
#include "Support/DesktopWindows.hpp"
#include "Support/HostRoadDevice.hpp"
#include "Support/Inbox.hpp"
#include "Support/SoftwarePictureDecoder.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include "Platform/Displays/DisplayServer.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <xcb/xcb.h>

#ifndef QUORVANE_HOST_PROGRAM
#define QUORVANE_HOST_PROGRAM ""
#endif
#ifndef QUORVANE_VIEWER_PROGRAM
#define QUORVANE_VIEWER_PROGRAM ""
#endif
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvane::latency {

// The programs measured: the ones built beside this benchmark, unless QUORVANE_BENCH_HOST and
// QUORVANE_BENCH_VIEWER name others (an earlier build, to compare with).
inline std::string hostProgram() {
    const char* other = std::getenv("QUORVANE_BENCH_HOST");
    return other && *other ? other : QUORVANE_HOST_PROGRAM;
}
inline std::string viewerProgram() {
    const char* other = std::getenv("QUORVANE_BENCH_VIEWER");
    return other && *other ? other : QUORVANE_VIEWER_PROGRAM;
}
// Whether the programs write their pictures' moments ("--picture-times"; off for programs without it).
inline bool followPictures = true;
// "--shot PREFIX": the viewer's screen after its changes, as PREFIX-<size>-<scene>.png, for a person to look
// at.
inline std::string viewerShot;

// The host's command line for ours and the viewer; "--no-sharpen" (this program's switch) passes on.
inline bool hostNoSharpen = false;
// More switches for the host, after those (bench-sharp's "--codec"), and for the viewer (its "--chroma444").
inline std::vector<std::string> hostSwitches;
inline std::vector<std::string> viewerSwitches;
// What the viewer program is started through (bench-shaped-link's "ip netns exec NAME": the viewer in a
// network of its own), and the host's address it is given.
inline std::vector<std::string> viewerLauncher;
inline std::string hostAddress = "127.0.0.1";
inline std::vector<std::string> hostArguments(const std::string& program, const std::string& code,
                                              const std::string& log) {
    std::vector<std::string> args{program,
                                  "--scratch",
                                  "--loopback-test",
                                  "--write-pairing-code",
                                  code,
                                  "--devices-may",
                                  "everything",
                                  "--verbose",
                                  "--log",
                                  log};
    if (hostNoSharpen) args.push_back("--no-sharpen");
    args.insert(args.end(), hostSwitches.begin(), hostSwitches.end());
    return args;
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ChildProcess;
using testing::Rgb;
using testing::virtualDisplays;

inline constexpr std::uint32_t colourA = 0xE03030; // red
inline constexpr std::uint32_t colourB = 0x3030E0; // blue

// What moves on the screen besides the square that changes colour: nothing, a small bar moving every frame
// (as a ticking clock or a blinking cursor), or the whole screen every frame.
enum class Scene { still, bar, motion };
inline const char* toString(Scene scene) {
    return scene == Scene::still ? "still" : scene == Scene::bar ? "bar" : "motion";
}

// The side of the square that changes colour, in pixels; 0: half the picture's width and height.
inline int squareSide = 200;

inline bool looksLike(const Rgb& seen, std::uint32_t colour) {
    const int r = int(colour >> 16 & 0xff), g = int(colour >> 8 & 0xff), b = int(colour & 0xff);
    return std::abs(seen.r - r) < 50 && std::abs(seen.g - g) < 50 && std::abs(seen.b - b) < 50;
}

inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double at = p * double(values.size() - 1);
    const auto low = std::size_t(at);
    const auto high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (at - double(low));
}

inline double mean(const std::vector<double>& values) {
    if (values.empty()) return 0;
    double sum = 0;
    for (const double v : values)
        sum += v;
    return sum / double(values.size());
}

inline std::string loadNow() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Waits for the next colour a watcher is told to look for, and notes when it was first seen.
class ChangeWatch {
public:
    void expect(std::uint32_t colour) {
        std::lock_guard guard(lock_);
        expected_ = colour;
        seenAt_.reset();
    }
    // Called for every picture that arrives, on the thread that has it.
    void seen(const Rgb& sample, double extraMs = 0) {
        std::lock_guard guard(lock_);
        if (!expected_ || seenAt_ || !looksLike(sample, *expected_)) return;
        seenAt_ = Clock::now();
        extraMs_ = extraMs;
        changed_.notify_all();
    }
    std::optional<std::pair<Clock::time_point, double>> wait(std::chrono::milliseconds limit) {
        std::unique_lock guard(lock_);
        if (!changed_.wait_for(guard, limit, [&] { return seenAt_.has_value(); })) return std::nullopt;
        expected_.reset();
        return std::make_pair(*seenAt_, extraMs_);
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::optional<std::uint32_t> expected_;
    std::optional<Clock::time_point> seenAt_;
    double extraMs_ = 0;
};

struct Area {
    int x = 0, y = 0, width = 0, height = 0;
};

// Where the square that changes colour is, in the middle of the picture.
inline Area squareIn(const Area& area) {
    const int w = squareSide > 0 ? std::min(squareSide, area.width) : area.width / 2;
    const int h = squareSide > 0 ? std::min(squareSide, area.height) : area.height / 2;
    return {area.x + (area.width - w) / 2, area.y + (area.height - h) / 2, w, h};
}

inline std::uint64_t monotonicMicros(Clock::time_point t) {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

// Where the picture comes from: the virtual display made at the viewport's size once it is arranged as the
// main display (it is made beside the others first, then moved), else the whole screen.
inline Area pictureArea(const std::string& display, int width, int height) {
    Area area{0, 0, width, height};
    if (auto displays = platform::openXDisplayServer(display)) {
        testing::eventually(
            [&] {
                const auto made = virtualDisplays(*displays);
                return !made.empty() && made.front().isMain;
            },
            5s);
        const auto made = virtualDisplays(*displays);
        if (!made.empty()) area = {made[0].x, made[0].y, made[0].width, made[0].height};
    }
    return area;
}

// One change's moments on the monotonic clock: the paint asked, the paint done by the server, and the new
// colour seen.
struct ChangeTimes {
    std::uint64_t asked = 0;
    std::uint64_t painted = 0;
    std::uint64_t seen = 0;
};

struct Result {
    std::vector<double> totalMs;
    std::vector<ChangeTimes> changes;
    // Each step of a change through the programs, in order, in ms after the paint was asked (one figure per
    // change that could be followed through).
    std::vector<std::pair<std::string, std::vector<double>>> steps;
    std::vector<double> decodeMs;
    int missed = 0;
    std::map<std::string, double> parts; // name -> mean ms
    std::string note;
    // While the changes ran: percent of one core on each side, and the pictures a second that left the
    // sender (or reached the receiver, where the sender does not say).
    std::optional<double> senderCpu;
    std::optional<double> receiverCpu;
    // The Wayland compositor's, where the sender's picture comes from one.
    std::optional<double> compositorCpu;
    std::optional<double> framesPerSecond;
};

// Paints the window in alternate colours, `changes` times, each change once the previous one was seen (or
// given up), at uneven gaps so that changes fall at every phase of the capture's frame clock.
inline void runChanges(const std::function<void(std::uint32_t)>& paintAndWait, ChangeWatch& watch,
                       int changes, Result& result) {
    std::uint32_t colour = colourA;
    paintAndWait(colour);
    watch.expect(colour);
    watch.wait(5s);
    for (int i = 0; i < changes; ++i) {
        colour = colour == colourA ? colourB : colourA;
        watch.expect(colour);
        const auto asked = Clock::now();
        paintAndWait(colour);
        const auto painted = Clock::now();
        const auto seen = watch.wait(2s);
        if (!seen) {
            ++result.missed;
            watch.expect(colour);
            watch.wait(3s);
        } else {
            result.totalMs.push_back(std::chrono::duration<double, std::milli>(seen->first - asked).count());
            result.changes.push_back(
                {monotonicMicros(asked), monotonicMicros(painted), monotonicMicros(seen->first)});
            if (seen->second > 0) result.decodeMs.push_back(seen->second);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(90 + (i * 37) % 61));
    }
}

inline void runChanges(testing::ColourWindow& window, ChangeWatch& watch, int changes, Result& result) {
    runChanges([&](std::uint32_t colour) { window.paintAndWait(colour); }, watch, changes, result);
}

// Mean of every "<label> X ms" figure in the host log's lines written after `from`.
inline double meanOfLogged(const std::string& log, std::size_t from, const std::string& label) {
    const std::regex figure(label + " ([0-9.]+) ms");
    std::vector<double> values;
    const std::string tail = from < log.size() ? log.substr(from) : std::string();
    for (auto it = std::sregex_iterator(tail.begin(), tail.end(), figure); it != std::sregex_iterator(); ++it)
        values.push_back(std::stod((*it)[1].str()));
    return mean(values);
}

// Whether the host's port is free here: with another host on it, the device would reach that one.
inline bool hostPortFree() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // As the host binds: connections of an earlier host in their last wait do not count.
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(Wire::defaultPort);
    const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return free;
}

// The colour of one pixel of an X server's root window, read back over a connection of its own.
class RootPixel {
public:
    explicit RootPixel(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {
        if (!xcb_connection_has_error(conn_))
            root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    }
    ~RootPixel() { xcb_disconnect(conn_); }
    RootPixel(const RootPixel&) = delete;
    RootPixel& operator=(const RootPixel&) = delete;
    std::optional<Rgb> at(int x, int y) {
        auto* reply = xcb_get_image_reply(conn_,
                                          xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_,
                                                        std::int16_t(x), std::int16_t(y), 1, 1, ~0u),
                                          nullptr);
        std::optional<Rgb> out;
        if (reply && xcb_get_image_data_length(reply) >= 4) {
            std::uint32_t p = 0;
            std::memcpy(&p, xcb_get_image_data(reply), 4);
            out = Rgb{int(p >> 16 & 0xff), int(p >> 8 & 0xff), int(p & 0xff)};
        }
        free(reply);
        return out;
    }

private:
    xcb_connection_t* conn_;
    xcb_window_t root_ = 0;
};

// The middle of the part of a screen that shows `colour` (sampled every 4 pixels), if enough of it does.
inline std::optional<std::pair<int, int>> middleOf(const testing::ScreenPicture& screen,
                                                   std::uint32_t colour) {
    long sumX = 0, sumY = 0, n = 0;
    for (int y = 0; y < screen.height; y += 4)
        for (int x = 0; x < screen.width; x += 4)
            if (looksLike(screen.at(x, y), colour)) {
                sumX += x;
                sumY += y;
                ++n;
            }
    if (n < 200) return std::nullopt;
    return std::make_pair(int(sumX / n), int(sumY / n));
}

// How wide the run of `colour` through (x, y) is on the screen.
inline int runWidth(const testing::ScreenPicture& screen, int x, int y, std::uint32_t colour) {
    int left = x, right = x;
    while (left > 0 && looksLike(screen.at(left - 1, y), colour))
        --left;
    while (right + 1 < screen.width && looksLike(screen.at(right + 1, y), colour))
        ++right;
    return right - left + 1;
}

// How a run was seen from outside: the CPU that each side spent while the changes ran, in percent of one
// core. Read from /proc; a process that is gone reads as nothing.
class CpuMeter {
public:
    // Starts counting the processes named; 0 stands for this process less its motion thread.
    explicit CpuMeter(std::vector<pid_t> pids);
    // Per process, in the order given.
    std::vector<double> percent() const;

private:
    std::vector<pid_t> pids_;
    std::vector<double> startSeconds_;
    std::chrono::steady_clock::time_point started_;
};

// What moves besides the square, from a thread of its own, every frame: for `motion` a window under the
// square over the whole picture, repainted with stripes that move; for `bar` a small bar that moves along a
// strip near the picture's top. Grey, never like the watched colours. `still`: nothing at all.
class Motion {
public:
    Motion(const std::string& display, Area area, int fps, Scene scene);
    ~Motion();
    Motion(const Motion&) = delete;
    Motion& operator=(const Motion&) = delete;
    // CPU seconds the painting thread spent, so that this process's own share leaves it out.
    static double paintingSeconds();

private:
    struct Painter;
    std::unique_ptr<Painter> painter_;
};

// Frames a second of every "<label> N fps" figure in the log's lines after `from`, averaged.
double meanFps(const std::string& log, std::size_t from, const std::string& label);

// Follows each change of `result` through the picture moments the host and the viewer wrote
// ("--picture-times"), and fills `result.steps`; `viewerPainted` says whether the viewer's file has its
// paint step (the module's session paints nothing).
void followSteps(Result& result, const std::filesystem::path& hostTimes,
                 const std::filesystem::path& viewerTimes, bool viewerPainted, const std::string& seenOn);
// The step table: the median time of each step after the paint, and the median of each step's own share.
void printSteps(const Result& result);

// Ours, connected: the real quorvane-host (with `hostSwitches` after its usual ones) on `x`, paired with and
// streaming to a device made of the module's client session, which hands its pictures to `decoder` and
// `sink` and its once-a-second figures to `onStats`. Nothing, with the reason printed, when it did not come
// that far. Ending it stops the session and the host.
class OursSession {
public:
    static std::unique_ptr<OursSession> connect(const testing::XServer& x, int width, int height, int fps,
                                                const std::vector<std::string>& hostSwitches,
                                                std::shared_ptr<PictureDecoder> decoder,
                                                std::shared_ptr<PictureSink> sink,
                                                std::function<void(const ClientStats&)> onStats);
    ~OursSession();
    OursSession(const OursSession&) = delete;
    OursSession& operator=(const OursSession&) = delete;

    std::string hostLog() const;
    pid_t hostPid() const { return host_->pid(); }
    StreamInfo stream() const;

private:
    OursSession() = default;

    testing::TempFolder folder_;
    std::filesystem::path logFile_;
    std::unique_ptr<testing::ChildProcess> host_;
    std::shared_ptr<ClientSession> client_;
    testing::Inbox<ClientSession::Phase> phases_;
    testing::Inbox<StreamInfo> streams_;
};

// Counted from the first picture the host sends, with the host dropping `percent` of its media datagrams on
// purpose, over `seconds` of full-screen motion.
struct LossResult {
    std::int64_t sent = 0;
    std::int64_t shown = 0;
    std::int64_t keyframes = 0;
    std::int64_t recoveries = 0;
    std::int64_t framesLost = 0;
    // Frame numbers not shown, as runs ("3-7, 140").
    std::string gaps;
    std::string note;
};
std::optional<LossResult> measureLoss(const testing::XServer& x, int width, int height, int fps,
                                      double percent, int seconds);

std::optional<Result> measureOurs(const testing::XServer& x, int width, int height, int fps, int changes,
                                  Scene scene);
std::optional<Result> measureViewer(const testing::XServer& x, int width, int height, int fps, int changes,
                                    Scene scene);

// The real host on `x` and the real viewer program on an Xvfb of its own (room for the viewer's window at the
// picture's size), connected with a viewport of `width` x `height`; nothing, with the reason printed after
// `name`, when it did not come that far. Ending it ends both programs.
struct ViewerRun {
    static std::unique_ptr<ViewerRun> start(const testing::XServer& x, int width, int height, int fps,
                                            const std::string& name);
    // The same with the host on a desktop of another kind: started with the environment `desktop` and
    // `moreSwitches`, the picture the desktop's whole screen.
    // `viewerSettings`: the viewer's own settings to start with (its settings file, JSON), where not empty.
    static std::unique_ptr<ViewerRun> start(const std::vector<std::string>& desktop,
                                            const std::vector<std::string>& moreSwitches, int width,
                                            int height, int fps, const std::string& name,
                                            const std::string& viewerSettings = {});
    testing::TempFolder folder;
    std::unique_ptr<testing::XServer> viewerX;
    std::unique_ptr<testing::ChildProcess> host;
    std::unique_ptr<testing::ChildProcess> viewer;
    std::filesystem::path hostLog, viewerLog, hostTimes, viewerTimes;
    // Where the picture comes from on the host's screen.
    Area area;
    // The Wayland compositor whose screen the host shares, for its CPU beside the host's (0: none).
    pid_t compositor = 0;

private:
    ViewerRun() = default;
};
// The changes made by `paint` (a square `squareWidth` wide in the middle of the run's area), seen on the
// viewer's screen: glass to glass.
std::optional<Result> watchOnViewer(ViewerRun& run, const std::function<void(std::uint32_t)>& paint,
                                    int squareWidth, int width, int height, int changes, Scene scene);
// Where a square of `colourA` at least `squareWidth` wide shows on an X server's screen, once it does within
// `limit`.
std::optional<std::pair<int, int>> findSquare(const std::string& display, int squareWidth,
                                              std::chrono::seconds limit);
// The changes made by `paint`, seen at `spot` of an X server's screen (read back over and over), with the CPU
// of `sender` and `receiver` meanwhile (and of `compositor`, where not 0): glass to glass for a peer's
// viewer.
Result watchScreen(const std::string& display, std::pair<int, int> spot,
                   const std::function<void(std::uint32_t)>& paint, int changes, pid_t sender, pid_t receiver,
                   pid_t compositor = 0);

// Who shares GNOME's Wayland desktop: the host with the viewer program, or GNOME's own remote desktop server
// (RDP, headless, set up by bench-gnome-rdp) with xfreerdp.
enum class WaylandPeer { ours, rdp };
// On GNOME's Wayland desktop of its own (the compositor headless, its monitor of the picture's size, shared
// as it is), a Wayland window whose middle square changes colour (with a bar moving beside it in the `bar`
// scene; `motion` is not painted there), seen on the peer's viewer's screen: glass to glass. `ownDisplay`:
// the host gives the device a virtual monitor of its own (as without "--shared-display"), and the window is
// opened on it once the session runs.
std::optional<Result> measureWayland(int width, int height, int fps, int changes, Scene scene,
                                     WaylandPeer peer, bool ownDisplay);
// Gives the viewer's window (the largest one shown) the picture's width and `height` in all, at the screen's
// corner, so that the picture shows at its own size.
bool fitViewerWindow(const std::string& display, int width, int height);
// The path of an installed program of one of these names, or nothing.
std::string onPath(const std::vector<std::string>& names);
// Whether something listens on this loopback port.
bool listening(int port);
std::optional<Result> measurePlain(const testing::XServer& x, int width, int height, int fps, int changes,
                                   bool lowDelay, Scene scene);
// x11vnc on the host's screen and the TigerVNC viewer on an X server of its own; `tuned`: x11vnc with
// "-wait 1 -defer 1 -nonap".
std::optional<Result> measureVnc(const testing::XServer& x, int width, int height, int fps, int changes,
                                 Scene scene, bool tuned);
int freeTcpPort();

// A child whose standard output this program reads.
class PipedChild {
public:
    PipedChild(const std::vector<std::string>& argv, const std::string& logPath) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (::posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~PipedChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Reads exactly `size` bytes; false at the end of the output.
    bool readExactly(std::uint8_t* into, std::size_t size) {
        std::size_t got = 0;
        while (got < size) {
            const auto n = ::read(out_, into + got, size - got);
            if (n <= 0) return false;
            got += std::size_t(n);
        }
        return true;
    }
    // Ends the child at once (it holds nothing worth a clean end), which ends its output.
    void endOutput() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

} // namespace quorvane::latency
