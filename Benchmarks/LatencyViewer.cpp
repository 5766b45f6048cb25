// bench-latency, glass to glass: the real viewer program shows the host's picture on an X server of its own.

#include "LatencyKit.hpp"

#include "Platform/X11/PngWriter.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace quorvane::latency {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ChildProcess;
using testing::Rgb;

// Gives the viewer's window (the largest one shown; the server runs no window manager) the picture's width
// and `height` in all, at the screen's corner, so that its view is as wide as the picture and a little
// taller: the picture then shows at its own size, as it does for a viewer whose window sets the viewport.
bool fitViewerWindow(const std::string& display, int width, int height) {
    xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
    // xcb_connect hands back a connection object even when it fails, so the error has to be asked
    // for, and the object still has to be released.
    if (xcb_connection_has_error(conn)) {
        xcb_disconnect(conn);
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    xcb_window_t best = XCB_NONE;
    long bestArea = 0;
    // Replies are allocated by xcb and belong to the caller, hence the free after each use; a null
    // reply, as for a window that has just gone, is skipped.
    if (auto* tree = xcb_query_tree_reply(conn, xcb_query_tree(conn, root), nullptr)) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto* attributes =
                xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, children[i]), nullptr);
            // Override-redirect windows are menus, tooltips and the like, which are not the
            // program's main window even when they are large.
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                                  !attributes->override_redirect;
            std::free(attributes);
            if (!viewable) continue;
            if (auto* geometry = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, children[i]), nullptr)) {
                const long area = long(geometry->width) * geometry->height;
                // Strictly larger, so of two windows of the same size the first in the tree is
                // kept, and a window is needed at all for `best` to be set.
                if (area > bestArea) {
                    bestArea = area;
                    best = children[i];
                }
                std::free(geometry);
            }
        }
        std::free(tree);
    }
    if (best != XCB_NONE) {
        // The server reads the values in the order of the mask's bits, x, y, width, height,
        // whatever order the mask is written in.
        const std::uint32_t values[] = {0, 0, std::uint32_t(width), std::uint32_t(height)};
        xcb_configure_window(conn, best,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             values);
        // Requests wait in a buffer on this side; without the flush the change could be lost when
        // the connection closes. True then means that a window was found and asked to change, not
        // that it has done so yet.
        xcb_flush(conn);
    }
    xcb_disconnect(conn);
    return best != XCB_NONE;
}

// For a host on an X desktop: the overload below does the work with that display in the host's
// environment, and the area it assumes, at the corner, is then replaced by where pictureArea finds
// the picture on the host's display.
std::unique_ptr<ViewerRun> ViewerRun::start(const testing::XServer& x, int width, int height, int fps,
                                            const std::string& name) {
    auto run = start({"DISPLAY=" + x.display(), "QT_QPA_PLATFORM=xcb"}, {}, width, height, fps, name);
    if (run) run->area = pictureArea(x.display(), width, height);
    return run;
}

// Brings the pair up in the order they depend on each other: the viewer's X server, the host, the
// pairing code the host writes, then the viewer that is given this code. Any step that fails
// prints why and returns null; what was started by then belongs to `run` and goes with it. On
// success the viewer has logged that it is connected.
std::unique_ptr<ViewerRun> ViewerRun::start(const std::vector<std::string>& desktop,
                                            const std::vector<std::string>& moreSwitches, int width,
                                            int height, int fps, const std::string& name,
                                            const std::string& viewerSettings) {
    // The namespace is spelled out because each variable hides the function of the same name, even
    // in its own initialiser.
    const std::string hostProgram = latency::hostProgram(), viewerProgram = latency::viewerProgram();
    if (hostProgram.empty() || !std::filesystem::exists(hostProgram) || viewerProgram.empty() ||
        !std::filesystem::exists(viewerProgram)) {
        fmt::print("{}: the host or viewer program is not built\n", name);
        return nullptr;
    }
    if (!hostPortFree()) {
        fmt::print("{}: port {} is taken by another host\n", name, Wire::defaultPort);
        return nullptr;
    }
    auto run = std::unique_ptr<ViewerRun>(new ViewerRun);
    // Room for the viewer's window at the picture's size, with its frame: a fixed viewport is of a display
    // of two pixels a point, whose picture may be larger than the viewport.
    run->viewerX = testing::XServer::start(testing::XServer::Kind::xvfb, width * 2 + 200, height * 2 + 200);
    if (!run->viewerX) {
        fmt::print("{}: Xvfb does not start here\n", name);
        return nullptr;
    }
    const auto& folder = run->folder;
    // A runtime directory is expected to be open to its owner only, and create_directories leaves
    // the mode to the umask, so it is set explicitly. Host and viewer get one each and share no
    // sockets there.
    for (const auto* dir : {"run", "viewer-run"}) {
        std::filesystem::create_directories(folder / dir);
        ::chmod((folder / dir).c_str(), 0700);
    }
    const auto code = folder / "code";
    run->hostLog = folder / "host.log";
    run->viewerLog = folder / "viewer.log";
    run->hostTimes = folder / "host.times";
    run->viewerTimes = folder / "viewer.times";
    auto hostCommand = hostArguments(hostProgram, code.string(), run->hostLog.string());
    hostCommand.insert(hostCommand.end(), moreSwitches.begin(), moreSwitches.end());
    // The launcher's words go in front, so that the viewer can be run through another program;
    // when there are none, the viewer program itself is the first word.
    std::vector<std::string> viewerCommand = viewerLauncher;
    viewerCommand.insert(viewerCommand.end(), {viewerProgram, "--scratch", "--ephemeral-key", "--address",
                                               hostAddress, "--log", run->viewerLog.string()});
    // Both sides have to write their times, since watchOnViewer hands the two files to followSteps
    // together under this same setting.
    if (followPictures) {
        hostCommand.insert(hostCommand.end(), {"--picture-times", run->hostTimes.string()});
        viewerCommand.insert(viewerCommand.end(), {"--picture-times", run->viewerTimes.string()});
    }
    if (!viewerSettings.empty()) {
        // Where a scratch run keeps its settings.
        const auto settings = folder / "viewer-home/.config/quorvane";
        // Written before the viewer is started, so that the settings are there when it looks for
        // them.
        std::filesystem::create_directories(settings);
        std::ofstream(settings / "app.quorvane.client.scratch.json") << viewerSettings;
    }
    auto hostEnvironment = desktop;
    hostEnvironment.insert(hostEnvironment.end(), {"QUORVANE_HOME=" + (folder / "home").string(),
                                                   "XDG_RUNTIME_DIR=" + (folder / "run").string()});
    run->host = std::make_unique<ChildProcess>(hostCommand, hostEnvironment, std::nullopt,
                                               (folder / "host.out").string());
    // The code file showing up is the sign that the host is running; the viewer's command cannot
    // be finished without it.
    if (!run->host->started() || !testing::eventually([&] { return std::filesystem::exists(code); }, 20s)) {
        fmt::print("{}: the host did not start: {}\n", name, testing::readAll(folder / "host.out"));
        return nullptr;
    }
    std::string codeText = testing::readAll(code);
    // The text is passed on as a command-line word, so a trailing newline must go. The cast is
    // needed because isspace is undefined for negative char values.
    while (!codeText.empty() && std::isspace(static_cast<unsigned char>(codeText.back())))
        codeText.pop_back();
    // Read here for the host's name, which --connect needs; it also stops a broken code before a
    // viewer is started with it.
    const auto pairing = PairingCode::read(codeText);
    if (!pairing) {
        fmt::print("{}: the host's code does not read\n", name);
        return nullptr;
    }
    viewerCommand.insert(viewerCommand.end(),
                         {"--pair", codeText, "--connect", pairing->hostName, "--no-overlay",
                          "--audio-silent", "--viewport", fmt::format("{}x{}", width, height), "--fps",
                          std::to_string(fps)});
    // Last of all, so these come after the benchmark's own switches.
    viewerCommand.insert(viewerCommand.end(), viewerSwitches.begin(), viewerSwitches.end());
    run->viewer = std::make_unique<ChildProcess>(
        viewerCommand,
        std::vector<std::string>{"DISPLAY=" + run->viewerX->display(),
                                 "HOME=" + (folder / "viewer-home").string(),
                                 "QUORVANE_HOME=" + (folder / "viewer-home").string(),
                                 "XDG_RUNTIME_DIR=" + (folder / "viewer-run").string(), "QT_QPA_PLATFORM=xcb",
                                 // One pixel a point, whatever size the server says its screen is: the
                                 // picture at its own size.
                                 "QT_ENABLE_HIGHDPI_SCALING=0", "PULSE_SERVER=unix:/nonexistent"},
        std::nullopt, (folder / "viewer.out").string());
    // Connection is noticed by reading the viewer's log over and over, so this depends on the
    // exact wording "phase: connected"; changing that message in the viewer would make every run
    // time out here.
    if (!run->viewer->started() ||
        !testing::eventually(
            [&] { return testing::readAll(run->viewerLog).find("phase: connected") != std::string::npos; },
            30s)) {
        fmt::print("{}: did not connect\n{}\n{}\n", name, testing::readAll(run->viewerLog),
                   testing::readAll(run->hostLog));
        return nullptr;
    }
    // The picture is taken to start at the screen's corner, unless the caller knows better, as the
    // X overload does.
    run->area = {0, 0, width, height};
    return run;
}

// Viewer: the real host, and the real viewer program on an Xvfb of its own; the change is seen on the
// viewer's screen.
std::optional<Result> measureViewer(const testing::XServer& x, int width, int height, int fps, int changes,
                                    Scene scene) {
    auto run = ViewerRun::start(x, width, height, fps, "viewer");
    if (!run) return std::nullopt;
    // Motion and the square are laid out within the area the run reports, so that both fall inside
    // the part of the host's display the viewer is showing.
    Motion moving(x.display(), run->area, fps, scene);
    const Area square = squareIn(run->area);
    testing::ColourWindow window(x.display(), square.x, square.y, square.width, square.height, colourA);
    return watchOnViewer(
        *run, [&](std::uint32_t colour) { window.paintAndWait(colour); }, square.width, width, height,
        changes, scene);
}

// Finds the square on the viewer's screen, then has the colour changed through `paint` while a
// thread watches one pixel there. The square must already show colourA on the host's side, because
// that is the colour searched for. The only way to get nothing back is that it was never found.
// Both programs are stopped at the end, so a run can be measured once.
std::optional<Result> watchOnViewer(ViewerRun& run, const std::function<void(std::uint32_t)>& paint,
                                    int squareWidth, int width, int height, int changes, Scene scene) {
    auto& viewerX = run.viewerX;
    auto& host = *run.host;
    auto& viewer = *run.viewer;
    const auto& viewerLog = run.viewerLog;
    const auto& hostTimes = run.hostTimes;
    const auto& viewerTimes = run.viewerTimes;
    const Area area = run.area;
    // Room for the picture at its own size below the window's bar (the server is 200 pixels taller).
    if (!fitViewerWindow(viewerX->display(), width, height + 160))
        fmt::print("viewer: the viewer's window was not found; the picture may show scaled\n");
    // Where the window shows on the viewer's screen, once it shows there at its own size.
    std::optional<std::pair<int, int>> spot;
    testing::ScreenPicture shown;
    // The result is ignored on purpose: after a timeout the spot of the last grab still counts,
    // even at the wrong size, and the note below gives the scale it was seen at. Each grab sets
    // `spot` anew, so it is empty only if the last one did not show the colour.
    testing::eventually(
        [&] {
            auto screen = testing::ScreenPicture::grab(viewerX->display());
            if (!screen) return false;
            shown = std::move(*screen);
            spot = middleOf(shown, colourA);
            // At its own size: a window still being arranged may show the picture scaled, larger too.
            if (spot && std::abs(runWidth(shown, spot->first, spot->second, colourA) - squareWidth) <= 2)
                return true;
            // The viewer may still be arranging its window when it was first fitted.
            fitViewerWindow(viewerX->display(), width, height + 160);
            return false;
        },
        15s);
    if (!spot) {
        // What the viewer's screen showed instead, for a person to look at.
        std::ofstream shot("bench-latency-viewer-screen.ppm", std::ios::binary);
        // The binary PPM form: a short text header with the size and the largest value, then three
        // bytes a pixel, row by row.
        shot << "P6\n" << shown.width << " " << shown.height << "\n255\n";
        for (int py = 0; py < shown.height; ++py)
            for (int px = 0; px < shown.width; ++px) {
                const auto c = shown.at(px, py);
                shot.put(char(c.r)).put(char(c.g)).put(char(c.b));
            }
        fmt::print("viewer: the window never showed on the viewer's screen\n{}\n",
                   testing::readAll(viewerLog));
        return std::nullopt;
    }
    std::string viewSize = "?";
    {
        std::smatch found;
        // Kept in a variable because the match only points into the text, which has to live as
        // long as `found` does.
        const auto said = testing::readAll(viewerLog);
        static const std::regex view(R"(viewport (\d+x\d+) px)");
        // This takes the first viewport the log mentions; without one the question mark stays.
        if (std::regex_search(said, found, view)) viewSize = found[1];
    }
    Result result;
    // The ratio tells whether the picture was scaled: a square 320 wide that is seen 160 wide
    // gives 0.50.
    result.note =
        fmt::format("viewport {}, area {}x{}, seen on the viewer's screen at {},{} at {:.2f} of its size",
                    viewSize, area.width, area.height, spot->first, spot->second,
                    double(runWidth(shown, spot->first, spot->second, colourA)) / squareWidth);

    ChangeWatch watch;
    std::atomic<bool> polling{true};
    std::atomic<long> polls{0};
    // The spot is settled before this thread starts and is not changed while it runs, so it is
    // read without a lock; only the two atomics change on both sides' watch.
    std::thread poller([&] {
        RootPixel root(viewerX->display());
        while (polling) {
            // A read that fails is passed over and the next one tried, but it still counts as a
            // poll.
            if (const auto rgb = root.at(spot->first, spot->second)) watch.seen(*rgb);
            ++polls;
            // A round trip each; a short pause keeps the poller off a whole core.
            std::this_thread::sleep_for(200us);
        }
    });
    std::this_thread::sleep_for(1s);
    const auto started = Clock::now();
    const long pollsBefore = polls;
    // The third process id is zero when there is no compositor to measure, and its figure is then
    // left unread below.
    const CpuMeter cpu({host.pid(), viewer.pid(), run.compositor});
    runChanges(paint, watch, changes, result);
    const auto used = cpu.percent();
    result.senderCpu = used[0];
    result.receiverCpu = used[1];
    if (run.compositor) result.compositorCpu = used[2];
    if (!viewerShot.empty()) {
        const auto path = fmt::format("{}-{}x{}-{}.png", viewerShot, width, height, toString(scene));
        if (auto screen = testing::ScreenPicture::grab(viewerX->display())) {
            std::vector<std::uint8_t> rgba(screen->pixels.size() * 4);
            for (std::size_t i = 0; i < screen->pixels.size(); ++i) {
                // Pixels hold red, green and blue from the high bits down: 0x336699 becomes 0x33,
                // 0x66, 0x99. Alpha is set to opaque rather than taken from the pixel's top byte.
                const std::uint32_t p = screen->pixels[i];
                rgba[4 * i] = std::uint8_t(p >> 16);
                rgba[4 * i + 1] = std::uint8_t(p >> 8);
                rgba[4 * i + 2] = std::uint8_t(p);
                rgba[4 * i + 3] = 0xff;
            }
            const auto png =
                platform::encodePngRGBA(screen->width, screen->height, rgba.data(), screen->width * 4);
            std::ofstream file(path, std::ios::binary);
            if (png) file.write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
            // One message covers both failures, encoding and writing.
            fmt::print("viewer: {} {}\n", png && file ? "screen written to" : "could not write", path);
        }
    }
    // Time and polls are both taken here, after the screen picture, so that they cover the same
    // span: 12000 polls in 4 seconds give 3000 reads/s. The pause of 200 microseconds keeps the
    // rate under 5000.
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    result.note += fmt::format(", {:.0f} reads/s", double(polls - pollsBefore) / seconds);
    // The poller uses this function's locals and the viewer's X server, so it is joined before any
    // of them can go.
    polling = false;
    poller.join();
    // Stopped before their time files and logs are used, so that neither program is still writing
    // them.
    viewer.stop();
    host.stop();
    if (followPictures) followSteps(result, hostTimes, viewerTimes, true, "on the viewer's X server");
    // The viewer's log says how it drew the pictures, the host's what it encoded and sharpened.
    std::filesystem::copy_file(viewerLog, "bench-latency-viewer.log",
                               std::filesystem::copy_options::overwrite_existing);
    // From the second run on the target exists, and without the overwrite option copy_file would
    // throw.
    std::filesystem::copy_file(run.hostLog, "bench-latency-host.log",
                               std::filesystem::copy_options::overwrite_existing);
    return result;
}

// Unlike watchOnViewer's search, this accepts a square that is too wide, so a picture shown
// enlarged passes: for a width of 180, anything from 178 up ends the wait. After the limit the
// spot of the last grab is returned whatever its width, and nothing if the colour was not there.
std::optional<std::pair<int, int>> findSquare(const std::string& display, int squareWidth,
                                              std::chrono::seconds limit) {
    std::optional<std::pair<int, int>> spot;
    testing::eventually(
        [&] {
            auto screen = testing::ScreenPicture::grab(display);
            if (!screen) return false;
            spot = middleOf(*screen, colourA);
            return spot && runWidth(*screen, spot->first, spot->second, colourA) >= squareWidth - 2;
        },
        limit);
    return spot;
}

// The measuring half of watchOnViewer for programs that are not ours: the caller has already found
// the spot, keeps the processes and the display running during the call, and fills in the note.
// `paint` runs on the calling thread while the poller reads the screen.
Result watchScreen(const std::string& display, std::pair<int, int> spot,
                   const std::function<void(std::uint32_t)>& paint, int changes, pid_t sender, pid_t receiver,
                   pid_t compositor) {
    Result result;
    ChangeWatch watch;
    std::atomic<bool> polling{true};
    // The thread has its own RootPixel, and it refers to locals here, so the join below must come
    // before the return.
    std::thread poller([&] {
        RootPixel root(display);
        while (polling) {
            if (const auto rgb = root.at(spot.first, spot.second)) watch.seen(*rgb);
            std::this_thread::sleep_for(200us);
        }
    });
    std::this_thread::sleep_for(1s);
    const CpuMeter cpu({sender, receiver, compositor});
    runChanges(paint, watch, changes, result);
    const auto used = cpu.percent();
    result.senderCpu = used[0];
    result.receiverCpu = used[1];
    // A zero process id means no compositor, and the result's figure is then left as it was.
    if (compositor) result.compositorCpu = used[2];
    polling = false;
    poller.join();
    return result;
}

} // namespace quorvane::latency
