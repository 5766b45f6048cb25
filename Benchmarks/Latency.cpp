// Capture-to-decoded latency on loopback, ours beside a plain pipeline and VNC, in one run.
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
// back, over and over). The viewer's log is kept as bench-latency-viewer.log in the working folder, the
// host's as bench-latency-host.log. VNC: x11vnc serves the same screen, as it comes and tuned ("-wait 1
// -defer 1 -nonap"), and the TigerVNC viewer shows it on an X server of its own, seen there as the viewer is:
// compare it with "--viewer" (glass to glass), not with ours (decoded, never painted).
//
// Each size runs in two scenes: "still" (only the square changes) and "motion" (the whole screen behind the
// square moves every frame). Beside each latency it prints the CPU of the sender and the receiver, and the
// pictures a second that left the sender; the load of the machine before and after. `--help` lists the
// switches.
//
// Wayland ("--wayland"): glass to glass as "--viewer", with the host on GNOME's Wayland desktop of its own
// (the compositor headless with one monitor of the picture's size, shared as it is through the compositor's
// screen-cast and remote-desktop sessions) and a Wayland window painting the square, in the still and bar
// scenes (the window paints its own bar; the full-screen motion is an X window's). It runs beside the X
// viewer's run of the same size and scene, so the figures come from one run. "--rdp" runs GNOME's own remote
// desktop server on a desktop of the same kind beside it (headless, its RDP back end, xfreerdp /gfx as its
// viewer; Benchmarks/bench-gnome-rdp.sh sets them up), the two turn about in which goes first, and the
// compositor's CPU is shown beside each.
//
// "--loss PERCENT" measures something else (Benchmarks/LatencyLoss.cpp): the share of pictures shown whole
// while the host drops that share of its media datagrams, counted from the session's first picture.
//
// "--no-sharpen" starts the host without its sharpening of still pictures: a change that comes while the
// host re-encodes a still picture at twice the bitrate waits for that picture's encoding and sending, which
// is most of the long tail.
//
// Not a test: figures depend on the machine and its load (printed beside them).

#include "LatencyKit.hpp"

#include "QuorvaneKit/Base/PictureTrace.hpp"
#include "Support/ReplyHooks.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvane::latency {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ChildProcess;

// Ours: the real host, and the module's client session with a software decoder.
std::unique_ptr<OursSession> OursSession::connect(const testing::XServer& x, int width, int height, int fps,
                                                  const std::vector<std::string>& hostSwitches,
                                                  std::shared_ptr<PictureDecoder> decoder,
                                                  std::shared_ptr<PictureSink> sink,
                                                  std::function<void(const ClientStats&)> onStats) {
    const std::string program = hostProgram();
    if (program.empty() || !std::filesystem::exists(program)) {
        fmt::print("ours: the host program is not built\n");
        return nullptr;
    }
    if (!hostPortFree()) {
        fmt::print("ours: port {} is taken by another host; run this in a network of its own "
                   "(unshare -rn sh -c 'ip link set lo up; bench-latency')\n",
                   Wire::defaultPort);
        return nullptr;
    }
    auto run = std::unique_ptr<OursSession>(new OursSession);
    const auto& folder = run->folder_;
    std::filesystem::create_directories(folder / "run");
    const std::vector<std::string> env{"DISPLAY=" + x.display(),
                                       "QUORVANE_HOME=" + (folder / "home").string(),
                                       "XDG_RUNTIME_DIR=" + (folder / "run").string(), "QT_QPA_PLATFORM=xcb"};
    const auto code = folder / "code";
    run->logFile_ = folder / "host.log";
    auto args = hostArguments(program, code.string(), run->logFile_.string());
    args.insert(args.end(), hostSwitches.begin(), hostSwitches.end());
    run->host_ = std::make_unique<ChildProcess>(args, env, std::nullopt, (folder / "host.out").string());
    if (!run->host_->started() || !testing::eventually([&] { return std::filesystem::exists(code); }, 20s)) {
        fmt::print("ours: the host did not start: {}\n", testing::readAll(folder / "host.out"));
        return nullptr;
    }
    const auto pairing = PairingCode::read(testing::readAll(code));
    auto deviceQueue = platform::SerialQueue::make("bench.device");
    DeviceKey deviceKey;
    if (!pairing || testing::pairOverLoopback(*pairing, deviceKey, "Bench", deviceQueue) != "paired") {
        fmt::print("ours: pairing failed\n{}\n", run->hostLog());
        return nullptr;
    }

    auto hooks = std::make_shared<quorvane::testing::ReplyHooks>();
    OursSession* raw = run.get();
    hooks->onStreamInfo = [raw](const StreamInfo& s) { raw->streams_.put(s); };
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
    testing::DeviceSessionParts parts;
    parts.decoder = std::move(decoder);
    parts.sink = std::move(sink);
    parts.onPhase = [raw](const ClientSession::Phase& p) { raw->phases_.put(p); };
    parts.onStats = std::move(onStats);
    parts.replies = hooks;
    run->client_ = testing::startDeviceSession(*pairing, start, std::move(parts));
    if (!run->phases_.waitForAny(
            [](const ClientSession::Phase& p) { return p == ClientSession::Phase::connected(); }, 20s) ||
        !run->streams_.waitCount(1, 20s)) {
        fmt::print("ours: no stream\n{}\n", run->hostLog());
        return nullptr;
    }
    return run;
}

OursSession::~OursSession() {
    if (client_) {
        client_->stop("client-quit");
        phases_.waitForAny(
            [](const ClientSession::Phase& p) { return p.kind == ClientSession::Phase::Case::ended; }, 5s);
    }
    if (host_) host_->stop();
}

std::string OursSession::hostLog() const {
    return testing::readAll(logFile_);
}

StreamInfo OursSession::stream() const {
    return streams_.items().back();
}

std::optional<Result> measureOurs(const testing::XServer& x, int width, int height, int fps, int changes,
                                  Scene scene) {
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
    // The host's moments, and this process's: the device's session notes what it received and decoded.
    testing::TempFolder times;
    const auto hostTimes = times / "host.times", deviceTimes = times / "device.times";
    std::vector<std::string> hostSwitches;
    if (followPictures) {
        hostSwitches = {"--picture-times", hostTimes.string()};
        picturetrace::open(deviceTimes);
    }
    const auto ours = OursSession::connect(x, width, height, fps, hostSwitches, decoder,
                                           std::make_shared<testing::Shown>(), [&](const ClientStats& s) {
                                               if (!watching) return;
                                               std::lock_guard guard(statsLock);
                                               stats.push_back(s);
                                           });
    if (!ours) return std::nullopt;

    const Area area = pictureArea(x.display(), width, height);
    const auto stream = ours->stream();
    Result result;
    result.note = fmt::format("stream {}x{} {} {}, area {}x{}", stream.width, stream.height, stream.codec,
                              stream.encoder, area.width, area.height);
    Motion moving(x.display(), area, fps, scene);
    const Area square = squareIn(area);
    testing::ColourWindow window(x.display(), square.x, square.y, square.width, square.height, colourA);
    std::this_thread::sleep_for(1s);
    const auto logFrom = ours->hostLog().size();
    watching = true;
    // The receiver is this process (the device's session and its decoder), less the motion's painting.
    const CpuMeter cpu({ours->hostPid(), 0});
    runChanges(window, watch, changes, result);
    const auto used = cpu.percent();
    result.senderCpu = used[0];
    result.receiverCpu = used[1];
    watching = false;
    const auto log = ours->hostLog();
    result.framesPerSecond = meanFps(log, logFrom, "host:");
    if (std::getenv("QUORVANE_BENCH_HOST_LOG")) fmt::print("{}\n", log);
    if (followPictures) followSteps(result, hostTimes, deviceTimes, false, "decoded picture seen");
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
    return result;
}

void report(const std::string& name, const Result& r) {
    fmt::print("  {} median {:6.1f} ms  p95 {:6.1f} ms  min {:6.1f}  max {:6.1f}  ({} changes seen, {} "
               "missed; {})\n",
               name, percentile(r.totalMs, 0.5), percentile(r.totalMs, 0.95), percentile(r.totalMs, 0),
               percentile(r.totalMs, 1), r.totalMs.size(), r.missed, r.note);
    std::string cpu;
    if (r.senderCpu) cpu += fmt::format("sender CPU {:.0f} %", *r.senderCpu);
    if (r.receiverCpu) cpu += fmt::format(", receiver CPU {:.0f} %", *r.receiverCpu);
    if (r.compositorCpu) cpu += fmt::format(", compositor CPU {:.0f} %", *r.compositorCpu);
    if (r.framesPerSecond) cpu += fmt::format(", {:.1f} pictures a second", *r.framesPerSecond);
    if (!cpu.empty()) fmt::print("         {}\n", cpu);
    if (!r.decodeMs.empty())
        fmt::print("         decode of the changed picture: median {:.1f} ms, p95 {:.1f} ms\n",
                   percentile(r.decodeMs, 0.5), percentile(r.decodeMs, 0.95));
    for (const auto& [part, ms] : r.parts)
        fmt::print("         {:<44} {:6.1f} ms (mean of the 1 s figures)\n", part, ms);
    printSteps(r);
}

void ratio(const std::string& name, const std::optional<Result>& a, const std::optional<Result>& b) {
    if (!a || !b || a->totalMs.empty() || b->totalMs.empty()) return;
    std::string cpu;
    if (a->senderCpu && b->senderCpu && *b->senderCpu > 0)
        cpu = fmt::format(", sender CPU {:.1f}x", *a->senderCpu / *b->senderCpu);
    if (a->receiverCpu && b->receiverCpu && *b->receiverCpu > 0)
        cpu += fmt::format(", receiver CPU {:.1f}x", *a->receiverCpu / *b->receiverCpu);
    fmt::print("  {}: median {:.2f}, p95 {:.2f}{}\n", name,
               percentile(a->totalMs, 0.5) / percentile(b->totalMs, 0.5),
               percentile(a->totalMs, 0.95) / percentile(b->totalMs, 0.95), cpu);
}

int measureLossRuns(const std::vector<std::pair<int, int>>& sizes, int fps, double percent, int seconds) {
    fmt::print(
        "pictures shown under loss on loopback: the host drops {}% of its media datagrams, {} s of motion "
        "at {} fps, {} cores, load {}\n",
        percent, seconds, fps, std::thread::hardware_concurrency(), loadNow());
    for (const auto& [width, height] : sizes) {
        auto x = quorvane::testing::XServer::startAny(width, height);
        if (!x) {
            fmt::print("{}x{}: no X server can start here\n", width, height);
            continue;
        }
        std::fflush(stdout);
        const auto r = measureLoss(*x, width, height, fps, percent, seconds);
        if (!r) continue;
        const double share = r->sent > 0 ? 100.0 * double(r->shown) / double(r->sent) : 0;
        fmt::print("{}x{}: {} pictures sent, {} shown whole: {:.2f} %\n", width, height, r->sent, r->shown,
                   share);
        // With "--loss 0" the counts show what a session without loss starts with.
        fmt::print(
            "  the device restarted its chain of pictures from {} key frames and {} recovery frames, and "
            "counted {} pictures lost\n",
            r->keyframes, r->recoveries, r->framesLost);
        fmt::print("  not shown: {}\n  {}\n  load {}\n", r->gaps, r->note, loadNow());
        std::fflush(stdout);
    }
    return 0;
}

constexpr const char* usage = R"(usage: bench-latency [switches]
Capture-to-decoded latency on loopback: the real host and a device, beside a plain ffmpeg pipeline and
x11vnc with the TigerVNC viewer, on X servers of their own, with a still screen and with motion every frame.
  --changes N          colour changes per system and scene (100)
  --sizes WxH,...      picture sizes (1280x720,1920x1080)
  --fps N              frame rate asked for (60)
  --scenes LIST        still, bar, motion, comma-separated (still,bar,motion): beside the square only a
                       small bar moves every frame (bar), or the whole screen does (motion)
  --square N           the side of the square that changes colour (200); 0: half the picture each way
  --only LIST          these systems, comma-separated: ours, plain, viewer, vnc, vnc-tuned
  --no-vnc             without x11vnc and the TigerVNC viewer (by default both, plain and tuned with
                       -wait 1 -defer 1 -nonap)
  --viewer             also the real viewer program, glass to glass
  --wayland            also the host on a GNOME Wayland desktop of its own, glass to glass through the
                       viewer program (still and bar scenes), beside the viewer's run on X (implies
                       --viewer; "--only wayland" runs it alone)
  --own-display        on Wayland, the host on a virtual monitor of the device's own instead of the
                       compositor's monitor as it is, of the picture's size at one pixel a point (the window
                       opens on it once the session runs)
  --rdp                also GNOME's own remote desktop server on such a desktop, with xfreerdp /gfx
                       (implies --wayland; "--only" may name rdp; needs gnome-remote-desktop and
                       freerdp2-x11 installed)
  --plain-low-delay    also the plain pipeline with its buffering turned down
  --no-sharpen         the host without its sharpening of still pictures
  --shot PREFIX        the viewer's screen at the end of each of its runs, as PREFIX-WxH-SCENE.png
  --no-steps           the programs without "--picture-times" (programs built before it; see
                       QUORVANE_BENCH_HOST and QUORVANE_BENCH_VIEWER), so no step table
  --loss PERCENT       instead of the latency: the host drops that share of its media datagrams ("--drop")
                       while the whole screen moves; counted from the session's first picture: pictures
                       sent, pictures shown whole, their share, and the key and recovery frames it cost
                       (sizes default to 1920x1080)
  --seconds N          how long the loss mode's motion lasts (20)
  --busy N             N busy loops (processes of their own, one core each) on the cores this benchmark does
                       not run on (on all when it runs on all), to measure at a machine's load
  --busy-same N        N busy loops on the cores this benchmark runs on (taskset), beside every program
  --help               this text
)";

} // namespace quorvane::latency

int main(int argc, char** argv) {
    using namespace quorvane::latency;
    int changes = 100, fps = 60;
    std::vector<std::pair<int, int>> sizes{{1280, 720}, {1920, 1080}};
    std::vector<Scene> scenes{Scene::still, Scene::bar, Scene::motion};
    std::string only;
    bool plainLowDelay = false, withViewer = false, withVnc = true, sizesGiven = false, withWayland = false,
         withRdp = false, busySame = false, ownDisplay = false;
    int busyLoops = 0;
    std::optional<double> lossPercent;
    int seconds = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fmt::print("{}", usage);
            return 0;
        }
        if (arg == "--plain-low-delay") {
            plainLowDelay = true;
            continue;
        }
        if (arg == "--viewer") {
            withViewer = true;
            continue;
        }
        if (arg == "--wayland") {
            withViewer = withWayland = true;
            continue;
        }
        if (arg == "--own-display") {
            ownDisplay = true;
            continue;
        }
        if (arg == "--rdp") {
            withViewer = withWayland = withRdp = true;
            continue;
        }
        if (arg == "--no-vnc") {
            withVnc = false;
            continue;
        }
        if (arg == "--no-sharpen") {
            hostNoSharpen = true;
            continue;
        }
        if (arg == "--no-steps") {
            followPictures = false;
            continue;
        }
        if (i + 1 >= argc) {
            fmt::print(stderr, "{} needs a value\n{}", arg, usage);
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "--shot") {
            viewerShot = value;
            continue;
        }
        if (arg == "--changes") {
            changes = std::max(1, std::atoi(value.c_str()));
        } else if (arg == "--fps") {
            fps = std::max(1, std::atoi(value.c_str()));
        } else if (arg == "--loss") {
            lossPercent = std::clamp(std::atof(value.c_str()), 0.0, 100.0);
        } else if (arg == "--busy" || arg == "--busy-same") {
            busyLoops = std::max(0, std::atoi(value.c_str()));
            busySame = arg == "--busy-same";
        } else if (arg == "--seconds") {
            seconds = std::max(1, std::atoi(value.c_str()));
        } else if (arg == "--only") {
            only = value;
        } else if (arg == "--scenes") {
            scenes.clear();
            std::stringstream list(value);
            std::string one;
            while (std::getline(list, one, ','))
                for (const auto scene : {Scene::still, Scene::bar, Scene::motion})
                    if (one == toString(scene)) scenes.push_back(scene);
            if (scenes.empty()) {
                fmt::print(stderr, "--scenes takes still, bar or motion\n");
                return 2;
            }
        } else if (arg == "--square") {
            squareSide = std::max(0, std::atoi(value.c_str()));
        } else if (arg == "--sizes") {
            sizes.clear();
            sizesGiven = true;
            std::stringstream list(value);
            std::string one;
            while (std::getline(list, one, ','))
                if (const auto at = one.find('x'); at != std::string::npos)
                    sizes.emplace_back(std::atoi(one.substr(0, at).c_str()),
                                       std::atoi(one.substr(at + 1).c_str()));
        } else {
            fmt::print(stderr, "unknown switch {}\n{}", arg, usage);
            return 2;
        }
    }
    // "--only" names the systems to run, comma-separated; none: all of them.
    std::vector<std::string> chosen;
    {
        std::stringstream list(only);
        std::string one;
        while (std::getline(list, one, ','))
            if (!one.empty()) chosen.push_back(one);
    }
    const auto runs = [&](const std::string& name) {
        return chosen.empty() || std::find(chosen.begin(), chosen.end(), name) != chosen.end();
    };
    if (lossPercent)
        return measureLossRuns(sizesGiven ? sizes : std::vector<std::pair<int, int>>{{1920, 1080}}, fps,
                               *lossPercent, seconds);
    // The host listens on its port; tests and other benchmarks that do take the same lock.
    const int portLock = ::open("/tmp/quorvane-port.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (portLock >= 0) ::flock(portLock, LOCK_EX);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    // The busy loops are processes of their own, so that no side's CPU counts them; made before any thread.
    std::vector<pid_t> busy;
    std::vector<int> busyCores;
    for (int core = 0; core < int(std::thread::hardware_concurrency()); ++core)
        if (CPU_ISSET(core, &allowed) == busySame) busyCores.push_back(core);
    if (busyCores.empty())
        for (int core = 0; core < int(std::thread::hardware_concurrency()); ++core)
            busyCores.push_back(core);
    for (int i = 0; i < busyLoops; ++i) {
        const int core = busyCores[std::size_t(i) % busyCores.size()];
        const pid_t parent = ::getpid();
        const pid_t child = ::fork();
        if (child == 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(core, &one);
            ::sched_setaffinity(0, sizeof one, &one);
            // Until the benchmark ends, or dies.
            for (volatile std::uint64_t n = 0; ::getppid() == parent;)
                for (int k = 0; k < 10'000'000; ++k)
                    n = n + 1;
            ::_exit(0);
        }
        if (child > 0) busy.push_back(child);
    }
    // The load average follows in about a minute: part of it before the first run.
    if (!busy.empty()) std::this_thread::sleep_for(std::chrono::seconds(20));
    fmt::print(
        "capture-to-decoded latency on loopback, {} colour changes per run of a {} square, {} fps, {} of {} "
        "cores, {} busy loops{}, load {}\n",
        changes, squareSide > 0 ? fmt::format("{0}x{0}", squareSide) : std::string("half-picture"), fps,
        CPU_COUNT(&allowed), std::thread::hardware_concurrency(), busy.size(),
        busy.empty() ? ""
        : busySame   ? " on the same cores"
                     : " on the other cores",
        loadNow());
    int waylandRuns = 0;
    for (const auto& [width, height] : sizes) {
        auto x = quorvane::testing::XServer::startAny(width, height);
        if (!x) {
            fmt::print("{}x{}: no X server can start here\n", width, height);
            continue;
        }
        for (const auto scene : scenes) {
            fmt::print("{}x{} {} on {} ({}), load {}:\n", width, height, toString(scene), x->display(),
                       x->kind() == quorvane::testing::XServer::Kind::xorgDummy ? "Xorg dummy" : "Xvfb",
                       loadNow());
            std::optional<Result> ours, plain, plainLow, viewer, vnc, vncTuned, wayland, rdp;
            std::fflush(stdout);
            // Each system with the load as it began.
            auto measured = [](auto run) {
                const auto load = loadNow();
                std::optional<Result> r = run();
                if (r) r->note += ", load at its start " + load;
                return r;
            };
            if (runs("ours"))
                ours = measured([&] { return measureOurs(*x, width, height, fps, changes, scene); });
            if (runs("viewer") && (withViewer || !only.empty()))
                viewer = measured([&] { return measureViewer(*x, width, height, fps, changes, scene); });
            // The two on Wayland take turns at going first.
            const bool waylandScene = scene != Scene::motion;
            const bool rdpFirst = waylandRuns++ % 2 == 1;
            const auto onWayland = [&](WaylandPeer peer) {
                return measured(
                    [&] { return measureWayland(width, height, fps, changes, scene, peer, ownDisplay); });
            };
            const bool runWayland = withWayland && waylandScene && (runs("wayland") || runs("viewer"));
            const bool runRdp = withRdp && waylandScene && runs("rdp");
            if (runRdp && rdpFirst) rdp = onWayland(WaylandPeer::rdp);
            if (runWayland) wayland = onWayland(WaylandPeer::ours);
            if (runRdp && !rdpFirst) rdp = onWayland(WaylandPeer::rdp);
            if (runs("plain"))
                plain = measured([&] { return measurePlain(*x, width, height, fps, changes, false, scene); });
            if (runs("plain") && plainLowDelay)
                plainLow =
                    measured([&] { return measurePlain(*x, width, height, fps, changes, true, scene); });
            if (runs("vnc") && (withVnc || !only.empty()))
                vnc = measured([&] { return measureVnc(*x, width, height, fps, changes, scene, false); });
            if (runs("vnc-tuned") && (withVnc || !only.empty()))
                vncTuned = measured([&] { return measureVnc(*x, width, height, fps, changes, scene, true); });
            if (ours) report("ours", *ours);
            if (viewer) report("viewer (glass to glass)", *viewer);
            if (wayland) report("viewer, host on GNOME Wayland (glass to glass)", *wayland);
            if (rdp) report("GNOME's RDP server + xfreerdp /gfx on GNOME Wayland (glass to glass)", *rdp);
            if (plain) report("plain", *plain);
            if (plainLow) report("plain, buffering turned down", *plainLow);
            if (vnc) report("x11vnc + TigerVNC", *vnc);
            if (vncTuned) report("x11vnc tuned + TigerVNC", *vncTuned);
            ratio("ours / plain", ours, plain);
            ratio("ours / vnc tuned", ours, vncTuned);
            ratio("ours / vnc", ours, vnc);
            ratio("viewer / vnc tuned", viewer, vncTuned);
            ratio("viewer / plain", viewer, plain);
            ratio("Wayland: ours / GNOME's RDP server", wayland, rdp);
            if (viewer && ours && !viewer->totalMs.empty() && !ours->totalMs.empty())
                fmt::print("  viewer - ours: median {:+.1f} ms, p95 {:+.1f} ms\n",
                           percentile(viewer->totalMs, 0.5) - percentile(ours->totalMs, 0.5),
                           percentile(viewer->totalMs, 0.95) - percentile(ours->totalMs, 0.95));
            if (viewer && wayland && !viewer->totalMs.empty() && !wayland->totalMs.empty())
                fmt::print("  Wayland - X viewer: median {:+.1f} ms, p95 {:+.1f} ms\n",
                           percentile(wayland->totalMs, 0.5) - percentile(viewer->totalMs, 0.5),
                           percentile(wayland->totalMs, 0.95) - percentile(viewer->totalMs, 0.95));
            fmt::print("  load {}\n", loadNow());
            std::fflush(stdout);
        }
    }
    for (const pid_t child : busy) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    return 0;
}
