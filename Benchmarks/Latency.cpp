// Capture-to-decoded latency on loopback, ours beside a plain pipeline, in one run.
//
// For each picture size a private X server of that size starts. Ours: the real quorvane-host shares it and a
// device made of the module's client session with a software decoder pairs and connects; a window on the
// host's desktop changes colour at recorded moments and the device notes when a decoded picture first shows
// the new colour. Plain: ffmpeg grabs the same area (x11grab), encodes it (libx264 ultrafast, zerolatency)
// into an MPEG-TS stream over UDP, and a second ffmpeg decodes that stream into raw pictures that this
// program reads and watches for the same colour change.
// Viewer ("--viewer"): glass to glass. The real viewer program `quorvane` pairs and connects from an X server
// of its own, with a fixed viewport of the picture's size and a window that shows the picture at that size,
// and the change is noted when the new colour shows on the viewer's screen (a few pixels of its root read
// back, over and over). The viewer's log is kept as bench-latency-viewer.log in the working folder.
//
//   bench-latency [--changes N] [--sizes 1280x720,1920x1080] [--fps 60] [--only ours|plain|viewer]
//                 [--plain-low-delay] [--viewer] [--no-sharpen]
//
// "--no-sharpen" starts the host without its sharpening of still pictures: a change that comes while the
// host re-encodes a still picture at twice the bitrate waits for that picture's encoding and sending, which
// is most of the long tail.
//
// Not a test: figures depend on the machine and its load (printed beside them).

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

#ifndef QUORVANE_HOST_PROGRAM
#define QUORVANE_HOST_PROGRAM ""
#endif
#ifndef QUORVANE_VIEWER_PROGRAM
#define QUORVANE_VIEWER_PROGRAM ""
#endif

namespace quorvane {
namespace {

// The host's command line for ours and the viewer; "--no-sharpen" (this program's switch) passes on.
bool hostNoSharpen = false;
std::vector<std::string> hostArguments(const std::string& program, const std::string& code,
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
    return args;
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ChildProcess;
using testing::Rgb;
using testing::virtualDisplays;

constexpr std::uint32_t colourA = 0xE03030; // red
constexpr std::uint32_t colourB = 0x3030E0; // blue

bool looksLike(const Rgb& seen, std::uint32_t colour) {
    const int r = int(colour >> 16 & 0xff), g = int(colour >> 8 & 0xff), b = int(colour & 0xff);
    return std::abs(seen.r - r) < 50 && std::abs(seen.g - g) < 50 && std::abs(seen.b - b) < 50;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double at = p * double(values.size() - 1);
    const auto low = std::size_t(at);
    const auto high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (at - double(low));
}

double mean(const std::vector<double>& values) {
    if (values.empty()) return 0;
    double sum = 0;
    for (const double v : values)
        sum += v;
    return sum / double(values.size());
}

std::string loadNow() {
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

// Where the picture comes from: the virtual display made at the viewport's size once it is arranged as the
// main display (it is made beside the others first, then moved), else the whole screen.
Area pictureArea(const std::string& display, int width, int height) {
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

struct Result {
    std::vector<double> totalMs;
    std::vector<double> decodeMs;
    int missed = 0;
    std::map<std::string, double> parts; // name -> mean ms
    std::string note;
};

// Paints the window in alternate colours, `changes` times, each change once the previous one was seen (or
// given up), at uneven gaps so that changes fall at every phase of the capture's frame clock.
void runChanges(testing::ColourWindow& window, ChangeWatch& watch, int changes, Result& result) {
    std::uint32_t colour = colourA;
    window.paintAndWait(colour);
    watch.expect(colour);
    watch.wait(5s);
    for (int i = 0; i < changes; ++i) {
        colour = colour == colourA ? colourB : colourA;
        watch.expect(colour);
        const auto painted = Clock::now();
        window.paintAndWait(colour);
        const auto seen = watch.wait(2s);
        if (!seen) {
            ++result.missed;
            watch.expect(colour);
            watch.wait(3s);
        } else {
            result.totalMs.push_back(
                std::chrono::duration<double, std::milli>(seen->first - painted).count());
            if (seen->second > 0) result.decodeMs.push_back(seen->second);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(90 + (i * 37) % 61));
    }
}

// Mean of every "<label> X ms" figure in the host log's lines written after `from`.
double meanOfLogged(const std::string& log, std::size_t from, const std::string& label) {
    const std::regex figure(label + " ([0-9.]+) ms");
    std::vector<double> values;
    const std::string tail = from < log.size() ? log.substr(from) : std::string();
    for (auto it = std::sregex_iterator(tail.begin(), tail.end(), figure); it != std::sregex_iterator(); ++it)
        values.push_back(std::stod((*it)[1].str()));
    return mean(values);
}

// Whether the host's port is free here: with another host on it, the device would reach that one.
bool hostPortFree() {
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

// Ours: the real host, and the module's client session with a software decoder.
std::optional<Result> measureOurs(const testing::XServer& x, int width, int height, int fps, int changes) {
    const std::string program = QUORVANE_HOST_PROGRAM;
    if (program.empty() || !std::filesystem::exists(program)) {
        fmt::print("ours: the host program is not built\n");
        return std::nullopt;
    }
    if (!hostPortFree()) {
        fmt::print("ours: port {} is taken by another host; run this in a network of its own "
                   "(unshare -rn sh -c 'ip link set lo up; bench-latency')\n",
                   Wire::defaultPort);
        return std::nullopt;
    }
    testing::TempFolder folder;
    std::filesystem::create_directories(folder / "run");
    const std::vector<std::string> env{"DISPLAY=" + x.display(),
                                       "QUORVANE_HOME=" + (folder / "home").string(),
                                       "XDG_RUNTIME_DIR=" + (folder / "run").string(), "QT_QPA_PLATFORM=xcb"};
    const auto code = folder / "code";
    const auto logFile = folder / "host.log";
    ChildProcess host(hostArguments(program, code.string(), logFile.string()), env, std::nullopt,
                      (folder / "host.out").string());
    if (!host.started() || !testing::eventually([&] { return std::filesystem::exists(code); }, 20s)) {
        fmt::print("ours: the host did not start: {}\n", testing::readAll(folder / "host.out"));
        return std::nullopt;
    }
    const auto pairing = PairingCode::read(testing::readAll(code));
    auto deviceQueue = platform::SerialQueue::make("bench.device");
    DeviceKey deviceKey;
    if (!pairing || testing::pairOverLoopback(*pairing, deviceKey, "Bench", deviceQueue) != "paired") {
        fmt::print("ours: pairing failed\n{}\n", testing::readAll(logFile));
        return std::nullopt;
    }

    ChangeWatch watch;
    std::atomic<bool> watching{false};
    std::pair<double, double> spot{0.5, 0.5};
    auto decoder = std::make_shared<testing::SoftwarePictureDecoder>();
    decoder->onDecoded = [&, raw = decoder.get()](const platform::VideoFrame& picture) {
        if (!watching) return;
        watch.seen(
            testing::pixelAt(picture, int(spot.first * picture.width), int(spot.second * picture.height)),
            double(raw->lastDecodeTime.count()) / 1000);
    };
    std::mutex statsLock;
    std::vector<ClientStats> stats;
    testing::Inbox<ClientSession::Phase> phases;
    testing::Inbox<StreamInfo> streams;
    ClientSession::Setup setup;
    setup.hostName = pairing->hostName;
    setup.connector = std::make_shared<NetworkConnector>();
    setup.datagrams = std::make_shared<NetworkDatagramConnector>();
    setup.decoder = decoder;
    setup.sink = std::make_shared<testing::Shown>();
    setup.links = LinkJudge::system();
    setup.tailscaleUp = [] { return false; };
    setup.callbackQueue = platform::SerialQueue::make("bench.client");
    setup.sessionQueue = platform::SerialQueue::make("quorvane.client");
    auto client = ClientSession::make(std::move(setup));
    ClientSession::Callbacks callbacks;
    callbacks.onPhase = [&](const ClientSession::Phase& p) { phases.put(p); };
    callbacks.onStreamInfo = [&](const StreamInfo& s) { streams.put(s); };
    callbacks.onStats = [&](const ClientStats& s) {
        if (!watching) return;
        std::lock_guard guard(statsLock);
        stats.push_back(s);
    };
    client->setCallbacks(callbacks);
    ClientSession::Start start;
    start.routes.emplace_back(HostEndpoint::hostPort("127.0.0.1", pairing->port), "127.0.0.1", true, 0);
    start.deviceKey = deviceKey;
    start.hostKey = pairing->hostKey;
    start.clientName = "Bench";
    start.viewportWidth = width;
    start.viewportHeight = height;
    // A display of one pixel per point, so that the picture is the viewport's size.
    start.scale = 1;
    start.scalePercent = 50;
    start.fps = fps;
    start.audio = false;
    start.cursorInVideo = false;
    client->start(start);
    if (!phases.waitForAny(
            [](const ClientSession::Phase& p) { return p == ClientSession::Phase::connected(); }, 20s) ||
        !streams.waitCount(1, 20s)) {
        fmt::print("ours: no stream\n{}\n", testing::readAll(logFile));
        client->stop("client-quit");
        return std::nullopt;
    }

    const Area area = pictureArea(x.display(), width, height);
    const auto stream = streams.items().back();
    Result result;
    result.note = fmt::format("stream {}x{} {} {}, area {}x{}", stream.width, stream.height, stream.codec,
                              stream.encoder, area.width, area.height);
    testing::ColourWindow window(x.display(), area.x + area.width / 4, area.y + area.height / 4,
                                 area.width / 2, area.height / 2, colourA);
    std::this_thread::sleep_for(1s);
    const auto logFrom = testing::readAll(logFile).size();
    watching = true;
    runChanges(window, watch, changes, result);
    watching = false;
    const auto log = testing::readAll(logFile);
    if (std::getenv("QUORVANE_BENCH_HOST_LOG")) fmt::print("{}\n", log);
    result.parts["host: wait before encode"] = meanOfLogged(log, logFrom, "wait before encode avg");
    result.parts["host: encode"] = meanOfLogged(log, logFrom, "encode avg");
    {
        std::lock_guard guard(statsLock);
        std::vector<double> hostMs, latencyMs, decodeMs;
        for (const auto& s : stats) {
            if (s.hostMs) hostMs.push_back(*s.hostMs);
            if (s.latencyMs) latencyMs.push_back(*s.latencyMs);
            if (s.decodeMs) decodeMs.push_back(*s.decodeMs);
        }
        result.parts["session: host capture-to-sent (its clock)"] = mean(hostMs);
        result.parts["session: capture-to-shown (synced clocks)"] = mean(latencyMs);
        result.parts["session: decode"] = mean(decodeMs);
    }
    client->stop("client-quit");
    phases.waitForAny(
        [](const ClientSession::Phase& p) { return p.kind == ClientSession::Phase::Case::ended; }, 5s);
    host.stop();
    return result;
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
std::optional<std::pair<int, int>> middleOf(const testing::ScreenPicture& screen, std::uint32_t colour) {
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
int runWidth(const testing::ScreenPicture& screen, int x, int y, std::uint32_t colour) {
    int left = x, right = x;
    while (left > 0 && looksLike(screen.at(left - 1, y), colour))
        --left;
    while (right + 1 < screen.width && looksLike(screen.at(right + 1, y), colour))
        ++right;
    return right - left + 1;
}

// Gives the viewer's window (the largest one shown; the server runs no window manager) the picture's width
// and `height` in all, at the screen's corner, so that its view is as wide as the picture and a little
// taller: the picture then shows at its own size, as it does for a viewer whose window sets the viewport.
bool fitViewerWindow(const std::string& display, int width, int height) {
    xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(conn)) {
        xcb_disconnect(conn);
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    xcb_window_t best = XCB_NONE;
    long bestArea = 0;
    if (auto* tree = xcb_query_tree_reply(conn, xcb_query_tree(conn, root), nullptr)) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto* attributes =
                xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, children[i]), nullptr);
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                                  !attributes->override_redirect;
            std::free(attributes);
            if (!viewable) continue;
            if (auto* geometry = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, children[i]), nullptr)) {
                const long area = long(geometry->width) * geometry->height;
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
        const std::uint32_t values[] = {0, 0, std::uint32_t(width), std::uint32_t(height)};
        xcb_configure_window(conn, best,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             values);
        xcb_flush(conn);
    }
    xcb_disconnect(conn);
    return best != XCB_NONE;
}

// Viewer: the real host, and the real viewer program on an Xvfb of its own; the change is seen on the
// viewer's screen.
std::optional<Result> measureViewer(const testing::XServer& x, int width, int height, int fps, int changes) {
    const std::string hostProgram = QUORVANE_HOST_PROGRAM, viewerProgram = QUORVANE_VIEWER_PROGRAM;
    if (hostProgram.empty() || !std::filesystem::exists(hostProgram) || viewerProgram.empty() ||
        !std::filesystem::exists(viewerProgram)) {
        fmt::print("viewer: the host or viewer program is not built\n");
        return std::nullopt;
    }
    if (!hostPortFree()) {
        fmt::print("viewer: port {} is taken by another host\n", Wire::defaultPort);
        return std::nullopt;
    }
    // Room for the viewer's window at the picture's size, with its frame.
    auto viewerX = testing::XServer::start(testing::XServer::Kind::xvfb, width + 200, height + 200);
    if (!viewerX) {
        fmt::print("viewer: Xvfb does not start here\n");
        return std::nullopt;
    }
    testing::TempFolder folder;
    for (const auto* run : {"run", "viewer-run"}) {
        std::filesystem::create_directories(folder / run);
        ::chmod((folder / run).c_str(), 0700);
    }
    const auto code = folder / "code";
    const auto hostLog = folder / "host.log", viewerLog = folder / "viewer.log";
    ChildProcess host(hostArguments(hostProgram, code.string(), hostLog.string()),
                      {"DISPLAY=" + x.display(), "QUORVANE_HOME=" + (folder / "home").string(),
                       "XDG_RUNTIME_DIR=" + (folder / "run").string(), "QT_QPA_PLATFORM=xcb"},
                      std::nullopt, (folder / "host.out").string());
    if (!host.started() || !testing::eventually([&] { return std::filesystem::exists(code); }, 20s)) {
        fmt::print("viewer: the host did not start: {}\n", testing::readAll(folder / "host.out"));
        return std::nullopt;
    }
    std::string codeText = testing::readAll(code);
    while (!codeText.empty() && std::isspace(static_cast<unsigned char>(codeText.back())))
        codeText.pop_back();
    const auto pairing = PairingCode::read(codeText);
    if (!pairing) {
        fmt::print("viewer: the host's code does not read\n");
        return std::nullopt;
    }
    ChildProcess viewer({viewerProgram, "--scratch", "--ephemeral-key", "--address", "127.0.0.1", "--log",
                         viewerLog.string(), "--pair", codeText, "--connect", pairing->hostName,
                         "--no-overlay", "--audio-silent", "--viewport", fmt::format("{}x{}", width, height),
                         "--fps", std::to_string(fps)},
                        {"DISPLAY=" + viewerX->display(), "HOME=" + (folder / "viewer-home").string(),
                         "QUORVANE_HOME=" + (folder / "viewer-home").string(),
                         "XDG_RUNTIME_DIR=" + (folder / "viewer-run").string(), "QT_QPA_PLATFORM=xcb",
                         "PULSE_SERVER=unix:/nonexistent"},
                        std::nullopt, (folder / "viewer.out").string());
    if (!viewer.started() ||
        !testing::eventually(
            [&] { return testing::readAll(viewerLog).find("phase: connected") != std::string::npos; }, 30s)) {
        fmt::print("viewer: did not connect\n{}\n{}\n", testing::readAll(viewerLog),
                   testing::readAll(hostLog));
        return std::nullopt;
    }

    const Area area = pictureArea(x.display(), width, height);
    testing::ColourWindow window(x.display(), area.x + area.width / 4, area.y + area.height / 4,
                                 area.width / 2, area.height / 2, colourA);
    // Room for the picture at its own size below the window's bar (the server is 200 pixels taller).
    if (!fitViewerWindow(viewerX->display(), width, height + 160))
        fmt::print("viewer: the viewer's window was not found; the picture may show scaled\n");
    // Where the window shows on the viewer's screen, once it shows there at its own size.
    std::optional<std::pair<int, int>> spot;
    testing::ScreenPicture shown;
    testing::eventually(
        [&] {
            auto screen = testing::ScreenPicture::grab(viewerX->display());
            if (!screen) return false;
            shown = std::move(*screen);
            spot = middleOf(shown, colourA);
            if (spot && runWidth(shown, spot->first, spot->second, colourA) >= area.width / 2 - 2)
                return true;
            // The viewer may still be arranging its window when it was first fitted.
            fitViewerWindow(viewerX->display(), width, height + 160);
            return false;
        },
        15s);
    if (!spot) {
        // What the viewer's screen showed instead, for a person to look at.
        std::ofstream shot("bench-latency-viewer-screen.ppm", std::ios::binary);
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
        const auto said = testing::readAll(viewerLog);
        static const std::regex view(R"(viewport (\d+x\d+) px)");
        if (std::regex_search(said, found, view)) viewSize = found[1];
    }
    Result result;
    result.note =
        fmt::format("viewport {}, area {}x{}, seen on the viewer's screen at {},{} at {:.2f} of its size",
                    viewSize, area.width, area.height, spot->first, spot->second,
                    double(runWidth(shown, spot->first, spot->second, colourA)) / (area.width / 2));

    ChangeWatch watch;
    std::atomic<bool> polling{true};
    std::atomic<long> polls{0};
    std::thread poller([&] {
        RootPixel root(viewerX->display());
        while (polling) {
            if (const auto rgb = root.at(spot->first, spot->second)) watch.seen(*rgb);
            ++polls;
            // A round trip each; a short pause keeps the poller off a whole core.
            std::this_thread::sleep_for(200us);
        }
    });
    std::this_thread::sleep_for(1s);
    const auto started = Clock::now();
    const long pollsBefore = polls;
    runChanges(window, watch, changes, result);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    result.note += fmt::format(", {:.0f} reads/s", double(polls - pollsBefore) / seconds);
    polling = false;
    poller.join();
    viewer.stop();
    host.stop();
    // The viewer's log says how it drew the pictures.
    std::filesystem::copy_file(viewerLog, "bench-latency-viewer.log",
                               std::filesystem::copy_options::overwrite_existing);
    return result;
}

int freeUdpPort() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
}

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

// Plain: ffmpeg grabs, encodes and sends over UDP; a second ffmpeg receives and decodes into raw pictures.
// `lowDelay`: a second look at the plain pipeline with its buffering turned down (the sender flushes every
// packet, the receiver neither buffers input nor decodes on several frames at once), to show where its time
// goes.
std::optional<Result> measurePlain(const testing::XServer& x, int width, int height, int fps, int changes,
                                   bool lowDelay) {
    const Area area{0, 0, width, height};
    testing::ColourWindow window(x.display(), area.x + area.width / 4, area.y + area.height / 4,
                                 area.width / 2, area.height / 2, colourA);
    const int port = freeUdpPort();
    const std::string url = fmt::format("udp://127.0.0.1:{}", port);
    testing::TempFolder folder;
    // Decoded pictures come out small (the colour change fills the middle) so that the pipe costs nothing.
    constexpr int outW = 160, outH = 90;
    std::vector<std::string> receiving{"ffmpeg", "-hide_banner", "-loglevel", "error"};
    if (lowDelay)
        receiving.insert(receiving.end(), {"-fflags", "nobuffer", "-flags", "low_delay", "-threads", "1"});
    receiving.insert(receiving.end(),
                     {"-i", url, "-vf", fmt::format("scale={}:{}:flags=neighbor", outW, outH), "-pix_fmt",
                      "rgb24", "-f", "rawvideo", "pipe:1"});
    PipedChild receiver(receiving, (folder / "receiver.out").string());
    std::vector<std::string> sending{"ffmpeg",
                                     "-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-f",
                                     "x11grab",
                                     "-draw_mouse",
                                     "0",
                                     "-framerate",
                                     std::to_string(fps),
                                     "-video_size",
                                     fmt::format("{}x{}", width, height),
                                     "-i",
                                     fmt::format("{}.0+{},{}", x.display(), area.x, area.y),
                                     "-c:v",
                                     "libx264",
                                     "-preset",
                                     "ultrafast",
                                     "-tune",
                                     "zerolatency",
                                     "-f",
                                     "mpegts",
                                     url};
    if (lowDelay) sending.insert(sending.end() - 3, {"-flush_packets", "1"});
    ChildProcess sender(sending, {}, std::nullopt, (folder / "sender.out").string());
    if (!receiver.started() || !sender.started()) {
        fmt::print("plain: ffmpeg did not start\n");
        return std::nullopt;
    }
    ChangeWatch watch;
    std::atomic<bool> reading{true};
    std::atomic<int> pictures{0};
    std::thread reader([&] {
        std::vector<std::uint8_t> picture(std::size_t(outW) * outH * 3);
        while (reading && receiver.readExactly(picture.data(), picture.size())) {
            ++pictures;
            const auto* p = picture.data() + (std::size_t(outH / 2) * outW + outW / 2) * 3;
            watch.seen(Rgb{p[0], p[1], p[2]});
        }
    });
    Result result;
    if (!testing::eventually([&] { return pictures.load() > 30; }, 20s)) {
        fmt::print("plain: no pictures came through ffmpeg: {}\n", testing::readAll(folder / "sender.out"));
    } else {
        std::this_thread::sleep_for(1s);
        runChanges(window, watch, changes, result);
    }
    result.note = fmt::format("{} pictures decoded", pictures.load());
    sender.stop();
    reading = false;
    receiver.endOutput();
    reader.join();
    return result;
}

void report(const std::string& name, const Result& r) {
    fmt::print("  {} median {:6.1f} ms  p95 {:6.1f} ms  min {:6.1f}  max {:6.1f}  ({} changes seen, {} "
               "missed; {})\n",
               name, percentile(r.totalMs, 0.5), percentile(r.totalMs, 0.95), percentile(r.totalMs, 0),
               percentile(r.totalMs, 1), r.totalMs.size(), r.missed, r.note);
    if (!r.decodeMs.empty())
        fmt::print("         decode of the changed picture: median {:.1f} ms, p95 {:.1f} ms\n",
                   percentile(r.decodeMs, 0.5), percentile(r.decodeMs, 0.95));
    for (const auto& [part, ms] : r.parts)
        fmt::print("         {:<44} {:6.1f} ms (mean of the 1 s figures)\n", part, ms);
}

} // namespace
} // namespace quorvane

int main(int argc, char** argv) {
    using namespace quorvane;
    int changes = 100, fps = 60;
    std::vector<std::pair<int, int>> sizes{{1280, 720}, {1920, 1080}};
    std::string only;
    bool plainLowDelay = false, withViewer = false;
    for (int i = 1; i < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--plain-low-delay") {
            plainLowDelay = true;
            --i;
            continue;
        }
        if (arg == "--viewer") {
            withViewer = true;
            --i;
            continue;
        }
        if (arg == "--no-sharpen") {
            hostNoSharpen = true;
            --i;
            continue;
        }
        if (i + 1 >= argc) {
            fmt::print(stderr, "{} needs a value\n", arg);
            return 2;
        }
        const std::string value = argv[i + 1];
        if (arg == "--changes") {
            changes = std::max(1, std::atoi(value.c_str()));
        } else if (arg == "--fps") {
            fps = std::max(1, std::atoi(value.c_str()));
        } else if (arg == "--only") {
            only = value;
        } else if (arg == "--sizes") {
            sizes.clear();
            std::stringstream list(value);
            std::string one;
            while (std::getline(list, one, ','))
                if (const auto at = one.find('x'); at != std::string::npos)
                    sizes.emplace_back(std::atoi(one.substr(0, at).c_str()),
                                       std::atoi(one.substr(at + 1).c_str()));
        } else {
            fmt::print(stderr, "unknown switch {}\n", arg);
            return 2;
        }
    }
    fmt::print(
        "capture-to-decoded latency on loopback, {} colour changes per run, {} fps, {} cores, load {}\n",
        changes, fps, std::thread::hardware_concurrency(), loadNow());
    for (const auto& [width, height] : sizes) {
        auto x = testing::XServer::startAny(width, height);
        if (!x) {
            fmt::print("{}x{}: no X server can start here\n", width, height);
            continue;
        }
        fmt::print("{}x{} on {} ({}):\n", width, height, x->display(),
                   x->kind() == testing::XServer::Kind::xorgDummy ? "Xorg dummy" : "Xvfb");
        std::optional<Result> ours, plain, plainLow, viewer;
        std::fflush(stdout);
        if (only.empty() || only == "ours") ours = measureOurs(*x, width, height, fps, changes);
        if ((only.empty() && withViewer) || only == "viewer")
            viewer = measureViewer(*x, width, height, fps, changes);
        if (only.empty() || only == "plain") plain = measurePlain(*x, width, height, fps, changes, false);
        if ((only.empty() || only == "plain") && plainLowDelay)
            plainLow = measurePlain(*x, width, height, fps, changes, true);
        if (ours) report("ours", *ours);
        if (viewer) report("viewer (glass to glass)", *viewer);
        if (plain) report("plain", *plain);
        if (plainLow) report("plain, buffering turned down", *plainLow);
        if (ours && plain && !ours->totalMs.empty() && !plain->totalMs.empty())
            fmt::print("  ours / plain: median {:.2f}, p95 {:.2f}\n",
                       percentile(ours->totalMs, 0.5) / percentile(plain->totalMs, 0.5),
                       percentile(ours->totalMs, 0.95) / percentile(plain->totalMs, 0.95));
        if (viewer && ours && !viewer->totalMs.empty() && !ours->totalMs.empty())
            fmt::print("  viewer - ours: median {:+.1f} ms, p95 {:+.1f} ms\n",
                       percentile(viewer->totalMs, 0.5) - percentile(ours->totalMs, 0.5),
                       percentile(viewer->totalMs, 0.95) - percentile(ours->totalMs, 0.95));
        if (viewer && plain && !viewer->totalMs.empty() && !plain->totalMs.empty())
            fmt::print("  viewer / plain: median {:.2f}, p95 {:.2f}\n",
                       percentile(viewer->totalMs, 0.5) / percentile(plain->totalMs, 0.5),
                       percentile(viewer->totalMs, 0.95) / percentile(plain->totalMs, 0.95));
        fmt::print("  load {}\n", loadNow());
    }
    return 0;
}
