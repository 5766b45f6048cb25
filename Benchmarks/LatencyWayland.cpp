// bench-latency on GNOME's Wayland desktop, glass to glass: the host shares a headless compositor's monitor
// through the compositor's screen-cast and remote-desktop sessions, a Wayland window paints the square, and
// the viewer program shows the picture on an X server of its own. Its peer on the same desktop: GNOME's own
// remote desktop server, headless, with xfreerdp as its viewer on an X server of its own (bench-gnome-rdp
// sets both up).

#include "LatencyKit.hpp"

#include "Support/GnomeWayland.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef QUORVANE_INPUT_RECORDER
#define QUORVANE_INPUT_RECORDER ""
#endif
#ifndef QUORVANE_RDP_SCRIPT
#define QUORVANE_RDP_SCRIPT ""
#endif

namespace quorvane::latency {

using namespace std::chrono_literals;

namespace {

// The Wayland window of the tests, whose middle square takes the colours it is told through a FIFO; a
// colour counts as painted once the window says it handed the picture to the compositor.
class WaylandSquare {
public:
    static std::unique_ptr<WaylandSquare> show(const testing::GnomeWayland& desktop, int side, bool bar) {
        const std::string program = QUORVANE_INPUT_RECORDER;
        if (program.empty() || !std::filesystem::exists(program)) {
            fmt::print("wayland: the Wayland window (input-recorder-standin) is not built\n");
            return nullptr;
        }
        auto square = std::unique_ptr<WaylandSquare>(new WaylandSquare);
        const auto fifo = square->folder_ / "commands";
        if (::mkfifo(fifo.c_str(), 0600) != 0) return nullptr;
        square->out_ = square->folder_ / "window.out";
        auto environment = desktop.environment();
        environment.push_back("QT_QPA_PLATFORM=wayland");
        std::vector<std::string> command{program, "--commands", fifo.string(), "--square",
                                         std::to_string(side)};
        if (bar) command.push_back("--bar");
        square->window_ = std::make_unique<testing::ChildProcess>(command, environment, std::nullopt,
                                                                  square->out_.string());
        square->commands_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        if (!square->window_->started() || square->commands_ < 0 ||
            !testing::eventually([&] { return square->said().find("shown ") != std::string::npos; }, 20s)) {
            fmt::print("wayland: the Wayland window did not show\n{}\n", square->said());
            return nullptr;
        }
        return square;
    }
    ~WaylandSquare() {
        if (commands_ >= 0) ::close(commands_);
    }

    void paintAndWait(std::uint32_t colour) {
        const auto name = fmt::format("{:06X}", colour & 0xFFFFFF);
        const auto line = "colour " + name + "\n";
        const auto before = count(name);
        [[maybe_unused]] auto n = ::write(commands_, line.data(), line.size());
        // The window's word comes through a file: looked at every half millisecond, the wait costs the
        // figures nothing (they count from the ask).
        const auto until = Clock::now() + 2s;
        while (count(name) == before && Clock::now() < until)
            std::this_thread::sleep_for(500us);
    }

    std::string said() const { return testing::readAll(out_); }

private:
    WaylandSquare() = default;
    std::size_t count(const std::string& name) const {
        const auto text = said();
        std::size_t n = 0;
        for (auto at = text.find("painted " + name); at != std::string::npos;
             at = text.find("painted " + name, at + 1))
            ++n;
        return n;
    }

    testing::TempFolder folder_;
    std::filesystem::path out_;
    std::unique_ptr<testing::ChildProcess> window_;
    int commands_ = -1;
};

// The port GNOME's RDP server listens on (its version in Debian 12 has no other).
constexpr int rdpPort = 3389;

// The host with the viewer program on the desktop.
std::optional<Result> measureOursThere(const testing::GnomeWayland& desktop, WaylandSquare& window, int width,
                                       int height, int fps, int changes, Scene scene, bool ownDisplay) {
    // This computer's own monitor, which the window fills: the compositor's monitor is of the picture's size.
    // Its own windows off screen: the benchmark has no use for them, and its runtime folder is not the
    // compositor's.
    auto hostDesktop = desktop.environment();
    hostDesktop.push_back("QT_QPA_PLATFORM=offscreen");
    // The device's own monitor of the picture's size, one pixel a point, as the compositor's monitor the RDP
    // server shares: the viewer's X server has one pixel a point, but its fixed viewport says two, and at the
    // scale setting of 100 % the host makes a display of half the viewport in points, at least 528 a side
    // (1280x720 gave a monitor of 1878x1056 pixels, more than twice the pixels to draw, shown shrunk, and too
    // large for this computer's monitor to mirror; 1920x1080 a monitor drawn at two pixels a point). At 50 %
    // the display is the viewport's pixels, one point each.
    auto run = ViewerRun::start(
        hostDesktop, ownDisplay ? std::vector<std::string>{} : std::vector<std::string>{"--shared-display"},
        width, height, fps, "wayland", ownDisplay ? R"({"defaultScalePercent": 50})" : "");
    if (!run) return std::nullopt;
    run->compositor = desktop.compositorPid();
    // On the device's own monitor, a window of its own, opened once the session's first picture is shown:
    // the compositor opens it on the monitor it made last.
    std::unique_ptr<WaylandSquare> onOwn;
    if (ownDisplay) {
        testing::eventually(
            [&] { return testing::readAll(run->viewerLog).find("first picture:") != std::string::npos; },
            20s);
        onOwn = WaylandSquare::show(desktop, squareIn({0, 0, width, height}).width, scene != Scene::still);
        if (!onOwn) return std::nullopt;
        onOwn->paintAndWait(colourA);
    }
    WaylandSquare& painted = onOwn ? *onOwn : window;
    // Its picture kept apart from the X run's of the same size.
    const auto shotPrefix = viewerShot;
    if (!viewerShot.empty()) viewerShot += "-wayland";
    auto result = watchOnViewer(
        *run, [&](std::uint32_t colour) { painted.paintAndWait(colour); },
        squareIn({0, 0, width, height}).width, width, height, changes, scene);
    viewerShot = shotPrefix;
    if (result) {
        // Said before the log file opened, on the host's output.
        const auto log = testing::readAll(run->folder / "host.out") + testing::readAll(run->hostLog);
        result->note += log.find("Wayland desktop: shared") != std::string::npos
                            ? ", the host on the compositor's interfaces"
                            : ", the host did not say it shares the Wayland desktop";
        if (log.find("virtual display failed") != std::string::npos)
            result->note += ", its virtual display failed and it shared the compositor's monitor instead";
    }
    return result;
}

// GNOME's own remote desktop server on the desktop, headless (it shares the compositor's monitor as it is),
// and xfreerdp with the graphics pipeline on an X server of its own.
std::optional<Result> measureRdpThere(const testing::GnomeWayland& desktop, WaylandSquare& window, int width,
                                      int height, int changes) {
    const std::string script = QUORVANE_RDP_SCRIPT;
    if (script.empty() || onPath({"grdctl"}).empty() || onPath({"xfreerdp"}).empty() ||
        !std::filesystem::exists("/usr/libexec/gnome-remote-desktop-daemon")) {
        fmt::print("rdp: GNOME's remote desktop server or xfreerdp is not installed (apt-get install "
                   "gnome-remote-desktop freerdp2-x11 openssl)\n");
        return std::nullopt;
    }
    if (listening(rdpPort)) {
        fmt::print("rdp: port {} is taken; run this in a network of its own\n", rdpPort);
        return std::nullopt;
    }
    testing::TempFolder folder;
    testing::ChildProcess server({script, "serve", folder.path().string()}, desktop.environment(),
                                 std::nullopt, (folder / "server.out").string());
    if (!server.started() || !testing::eventually([&] { return listening(rdpPort); }, 20s)) {
        fmt::print("rdp: the server did not start: {}\n", testing::readAll(folder / "server.out"));
        return std::nullopt;
    }
    auto viewerX = testing::XServer::start(testing::XServer::Kind::xvfb, width + 200, height + 200);
    if (!viewerX) {
        fmt::print("rdp: Xvfb does not start here\n");
        return std::nullopt;
    }
    testing::ChildProcess viewer(
        {script, "view", folder.path().string(), std::to_string(width), std::to_string(height)},
        {"DISPLAY=" + viewerX->display()}, std::nullopt, (folder / "viewer.out").string());
    const int side = squareIn({0, 0, width, height}).width;
    const auto spot = findSquare(viewerX->display(), side, 30s);
    if (!viewer.started() || !spot) {
        fmt::print("rdp: the viewer never showed the screen\n{}\n{}\n",
                   testing::readAll(folder / "server.out"), testing::readAll(folder / "viewer.out"));
        return std::nullopt;
    }
    Result result = watchScreen(
        viewerX->display(), *spot, [&](std::uint32_t colour) { window.paintAndWait(colour); }, changes,
        server.pid(), viewer.pid(), desktop.compositorPid());
    result.note = fmt::format("seen on the viewer's screen at {},{}", spot->first, spot->second);
    const auto said = testing::readAll(folder / "server.out");
    if (const auto at = said.find("CapsAdvertise"); at != std::string::npos)
        result.note += ", " + said.substr(at, said.find('\n', at) - at);
    viewer.stop();
    server.stop();
    return result;
}

} // namespace

std::optional<Result> measureWayland(int width, int height, int fps, int changes, Scene scene,
                                     WaylandPeer peer, bool ownDisplay) {
    std::unique_ptr<testing::GnomeWayland> desktop;
    try {
        desktop = testing::GnomeWayland::start(width, height);
    } catch (const std::exception& e) {
        fmt::print("wayland: the desktop did not start: {}\n", e.what());
        return std::nullopt;
    }
    if (!desktop) {
        fmt::print("wayland: the compositor, PipeWire or WirePlumber is not installed here\n");
        return std::nullopt;
    }
    auto window = WaylandSquare::show(*desktop, squareIn({0, 0, width, height}).width, scene != Scene::still);
    if (!window) return std::nullopt;
    // The square's first colour, for the viewer's screen to be searched for.
    window->paintAndWait(colourA);
    return peer == WaylandPeer::ours
               ? measureOursThere(*desktop, *window, width, height, fps, changes, scene, ownDisplay)
               : measureRdpThere(*desktop, *window, width, height, changes);
}

} // namespace quorvane::latency
