// bench-shaped-link: one cell of the slow-link benchmark (Benchmarks/bench-shaped-link.sh sets up the link
// and runs every cell). This program runs in the host's network namespace; the viewer side runs in the
// viewer's, behind a link that the script shapes in the kernel (tbf) and delays (wirefilter between two
// vde_switch taps). On an X server of its own a scene plays for a while, then stops:
//   still     nothing but the probe square
//   tick      a small bar that moves every frame (a ticking clock, a blinking cursor)
//   terminal  xterm with text flowing through it, a line every 20 ms
//   scroll    the whole picture scrolling a page of text, 4 pixels a frame
// Throughout, a 200x200 square in the middle changes colour every 90-150 ms, and its change is timed to the
// moment the viewer shows it (glass to glass). The system is ours (the real host, and the real viewer
// program on an Xvfb of its own in the viewer's namespace, whose screen is read back) or the stock pipeline
// a user would put together (ffmpeg x11grab, libx264 zero latency with -b:v, -maxrate and -bufsize at the
// link's rate, MPEG-TS over UDP, and ffmpeg decoding in the viewer's namespace, whose pictures this program
// reads).
//
// Per cell, after the first 2 s: what the host side put on the wire against the link's rate (the largest of
// every 1 s window while the scene moved and once it was still, and the mean while it moved, from the host
// end of the veth pair), the datagrams the shaper dropped (tc's counters on
// the shaped device), the pictures shown a second at the viewer, glass to glass (median, 95th percentile,
// largest), the oldest picture the viewer showed (ours: from capture to shown, every picture, from both
// programs' "--picture-times"; stock: the largest glass to glass), and once the scene stops, how long until
// the viewer's picture is sharp: luma PSNR against the host's screen of 35 dB or more, or within 1 dB of what
// it shows 6 s later if that is more ("never" when it does not come that far). One line of results goes to
// standard output and, with "--out FILE", is appended there.
//
//   bench-shaped-link --system ours|stock --scene S --rate MBIT --viewer-ns NAME --host-ip IP --viewer-ip IP
//                     --wire-dev DEV --shaped-dev DEV [--rtt MS] [--seconds N] [--size WxH (the stock
//                     pipeline's picture; ours is the host's virtual display for a 1280x720 viewport,
//                     1878x1056)]
//                     [--fps N] [--out FILE] [--shot PREFIX]
//
// Not a test: its figures depend on the machine and its load (the script records both).

#include "LatencyKit.hpp"
#include "TextPage.hpp"

#include "Platform/X11/PngWriter.hpp"
#include "Support/PictureAlignment.hpp"

#include <cmath>
#include <numeric>
#include <random>
#include <unistd.h>

namespace quorvane::latency {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string system = "ours";
    std::string scene = "still";
    double rateMbit = 2;
    std::string viewerNs, hostIp = "10.79.0.1", viewerIp = "10.79.0.2", wireDev, shapedDev;
    double rttMs = 0;
    int seconds = 14;
    int width = 1878, height = 1056, fps = 60;
    std::string out;
    // "--shot PREFIX": the host's picture and what the viewer showed 6 s after the scene stopped, as
    // PREFIX-host.png and PREFIX-viewer.png, the viewer's luma PSNR meanwhile (seconds from the stop, dB) as
    // PREFIX-psnr.txt, and (ours) the host's log as PREFIX-host.log.
    std::string shot;
};

// A picture of `width` x `height` from its pixels, as PNG.
void writePng(const std::string& path, int width, int height,
              const std::function<std::uint32_t(int, int)>& pixel) {
    std::vector<std::uint8_t> rgba(std::size_t(width) * std::size_t(height) * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::uint32_t p = pixel(x, y);
            auto* at = &rgba[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4];
            at[0] = std::uint8_t(p >> 16);
            at[1] = std::uint8_t(p >> 8);
            at[2] = std::uint8_t(p);
            at[3] = 0xff;
        }
    if (const auto png = platform::encodePngRGBA(width, height, rgba.data(), width * 4))
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
}

double secondsSince(Clock::time_point t0, Clock::time_point t) {
    return std::chrono::duration<double>(t - t0).count();
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (const auto n = std::fread(buffer, 1, sizeof buffer, p))
            out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

std::int64_t readNumber(const std::string& path) {
    std::ifstream in(path);
    std::int64_t v = 0;
    in >> v;
    return v;
}

// tc's counters of the shaping qdisc on the viewer's side: packets sent and dropped.
std::pair<std::int64_t, std::int64_t> shaperCounts(const Options& o) {
    const auto text = run("ip netns exec " + o.viewerNs + " tc -s qdisc show dev " + o.shapedDev);
    static const std::regex counts(R"(Sent \d+ bytes (\d+) pkt \(dropped (\d+))");
    std::smatch m;
    if (!std::regex_search(text, m, counts)) return {0, 0};
    return {std::stoll(m[1]), std::stoll(m[2])};
}

// The whole picture scrolling a page of text: the page lives in a pixmap on the server, and every frame a
// window shows it 4 rows further on.
class Scroller {
public:
    Scroller(const std::string& display, Area area, int fps) : area_(area), fps_(fps) {
        conn_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(conn_)) return;
        const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        const int pageHeight = area.height * 4;
        pixmap_ = xcb_generate_id(conn_);
        xcb_create_pixmap(conn_, screen->root_depth, pixmap_, screen->root, std::uint16_t(area.width),
                          std::uint16_t(pageHeight));
        gc_ = xcb_generate_id(conn_);
        xcb_create_gc(conn_, gc_, pixmap_, 0, nullptr);
        const auto page = textPage(area.width, pageHeight);
        for (int top = 0; top < pageHeight; top += 32) {
            const int rows = std::min(32, pageHeight - top);
            xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, gc_, std::uint16_t(area.width),
                          std::uint16_t(rows), 0, std::int16_t(top), 0, screen->root_depth,
                          std::uint32_t(area.width * rows * 4),
                          reinterpret_cast<const std::uint8_t*>(page.data() + std::size_t(top) * area.width));
        }
        window_ = xcb_generate_id(conn_);
        const std::uint32_t values[] = {1};
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, std::int16_t(area.x),
                          std::int16_t(area.y), std::uint16_t(area.width), std::uint16_t(area.height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT,
                          values);
        xcb_map_window(conn_, window_);
        show(0);
        thread_ = std::thread([this] { loop(); });
    }
    ~Scroller() {
        stop();
        if (conn_) xcb_disconnect(conn_);
    }
    // Stops where it is: the page stays as it was last shown.
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }

private:
    void show(int offset) {
        xcb_copy_area(conn_, pixmap_, window_, gc_, 0, std::int16_t(offset), 0, 0, std::uint16_t(area_.width),
                      std::uint16_t(area_.height));
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    }
    void loop() {
        const auto interval = std::chrono::microseconds(1'000'000 / fps_);
        auto next = Clock::now();
        for (int frame = 1; running_; ++frame) {
            next += interval;
            std::this_thread::sleep_until(next);
            show((frame * 4) % (area_.height * 3));
        }
    }

    Area area_;
    int fps_;
    xcb_connection_t* conn_ = nullptr;
    xcb_pixmap_t pixmap_ = 0;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// xterm with text flowing through it, a line every 20 ms, until stopped (its shell is stopped where it is).
class Terminal {
public:
    Terminal(const std::string& display, Area area, const std::filesystem::path& folder) {
        const auto text = folder / "text.txt";
        {
            std::ofstream out(text);
            std::mt19937 random(9);
            const char* words[] = {"build",    "ok",        "linking",   "src/net/transport.cpp",
                                   "warning:", "[ 42%]",    "compiling", "error",
                                   "test",     "passed",    "0x7f3a",    "GET /index.html 200",
                                   "sched:",   "the",       "quick",     "brown",
                                   "fox",      "--verbose", "make[2]:",  "done"};
            for (int line = 0; line < 400; ++line) {
                const int n = 3 + int(random() % 14);
                for (int w = 0; w < n; ++w)
                    out << words[random() % (sizeof words / sizeof *words)] << (w + 1 < n ? " " : "\n");
            }
        }
        pidFile_ = folder / "writer.pid";
        const auto script = folder / "writer.sh";
        std::ofstream(script)
            << "echo $$ > '" << pidFile_.string() << "'\n"
            << "while :; do while IFS= read -r l; do printf '%s\\n' \"$l\"; sleep 0.02; done < '"
            << text.string() << "'; done\n";
        const int columns = std::max(40, (area.width - 40) / 6), rows = std::max(10, (area.height - 40) / 13);
        xterm_ = std::make_unique<testing::ChildProcess>(
            std::vector<std::string>{
                "xterm", "-geometry", fmt::format("{}x{}+{}+{}", columns, rows, area.x + 10, area.y + 10),
                "-fn", "fixed", "-bg", "white", "-fg", "black", "+sb", "-e", "sh", script.string()},
            std::vector<std::string>{"DISPLAY=" + display});
        testing::eventually([&] { return std::filesystem::exists(pidFile_); }, 10s);
        // Its window is mapped by then or soon after; the probe square must come above it.
        std::this_thread::sleep_for(700ms);
    }
    void stop() {
        const auto pid = readNumber(pidFile_.string());
        if (pid > 0) ::kill(pid_t(pid), SIGSTOP);
    }
    ~Terminal() {
        const auto pid = readNumber(pidFile_.string());
        if (pid > 0) ::kill(pid_t(pid), SIGKILL);
    }

private:
    std::filesystem::path pidFile_;
    std::unique_ptr<testing::ChildProcess> xterm_;
};

// The scene of a cell, from start to stop.
class Playing {
public:
    Playing(const std::string& name, const std::string& display, Area area, int fps,
            const std::filesystem::path& folder) {
        if (name == "tick") bar_ = std::make_unique<Motion>(display, area, fps, latency::Scene::bar);
        if (name == "scroll") scroller_ = std::make_unique<Scroller>(display, area, fps);
        if (name == "terminal") terminal_ = std::make_unique<Terminal>(display, area, folder);
    }
    void stop() {
        bar_.reset();
        if (scroller_) scroller_->stop();
        if (terminal_) terminal_->stop();
    }

private:
    std::unique_ptr<Motion> bar_;
    std::unique_ptr<Scroller> scroller_;
    std::unique_ptr<Terminal> terminal_;
};

constexpr double sharpPsnr = 35;

// The probe square as a screen shows it: its top left corner, to the pixel, where it shows `width` wide (two
// pixels either way), and how wide it showed.
struct SquareSeen {
    std::optional<std::pair<int, int>> corner;
    int width = 0;
};
SquareSeen squareOn(const testing::ScreenPicture& screen, std::uint32_t colour, int width) {
    SquareSeen out;
    const auto middle = middleOf(screen, colour);
    if (!middle) return out;
    out.width = runWidth(screen, middle->first, middle->second, colour);
    if (std::abs(out.width - width) > 2) return out;
    int left = middle->first, top = middle->second;
    while (left > 0 && looksLike(screen.at(left - 1, middle->second), colour))
        --left;
    while (top > 0 && looksLike(screen.at(middle->first, top - 1), colour))
        --top;
    out.corner = std::pair{left, top};
    return out;
}

struct CellResult {
    // What the host put on the wire against the link: the worst 1 s window while the scene moved and once it
    // was still, and the mean while it moved.
    double worstRatio = 0, worstStillRatio = 0, meanRatio = 0;
    // Where those worst windows began, in seconds from the start.
    double worstAt = 0, worstStillAt = 0;
    double lossPercent = 0;
    double shownPerSecond = 0;
    double g2gMedian = 0, g2gP95 = 0, g2gMax = 0;
    double oldestMs = 0;
    double sharpSeconds = -1;
    double settledPsnr = 0;
    int changes = 0, missed = 0;
    std::string note;
};

// What the viewer shows: a pixel of the probe's place, and the picture for sharpness.
struct ViewerSide {
    std::function<std::optional<Rgb>()> probe;
    // The picture the viewer shows now, pixel by pixel over the host's area and a few pixels past its edges
    // (where the picture's place was guessed a little off, its edges lie there).
    std::function<std::optional<std::function<std::uint32_t(int, int)>>()> picture;
    std::function<double(double fromSecond, double toSecond)> shownPerSecond;
    std::function<double()> oldestMs;
    // After a change went unseen: finds the probe square again, where the viewer may have moved it.
    std::function<void()> relocate;
};

CellResult measure(const Options& o, const testing::XServer& x, Area area, ViewerSide& viewer,
                   const std::filesystem::path& folder) {
    CellResult r;
    // The scene first: the probe square is mapped above it.
    Playing scene(o.scene, x.display(), area, o.fps, folder);
    const Area square = squareIn(area);
    testing::ColourWindow window(x.display(), square.x, square.y, square.width, square.height, colourA);
    ChangeWatch watch;
    std::atomic<bool> polling{true};
    std::thread poller([&] {
        while (polling) {
            if (const auto rgb = viewer.probe()) watch.seen(*rgb);
            std::this_thread::sleep_for(300us);
        }
    });
    // The wire: the host end's bytes every 100 ms.
    std::vector<std::pair<double, std::int64_t>> wire;
    std::atomic<bool> sampling{true};
    const auto start = Clock::now();
    const std::string txPath = "/sys/class/net/" + o.wireDev + "/statistics/tx_bytes";
    std::thread sampler([&] {
        auto next = Clock::now();
        while (sampling) {
            wire.emplace_back(secondsSince(start, Clock::now()), readNumber(txPath));
            next += 100ms;
            std::this_thread::sleep_until(next);
        }
    });
    std::pair<std::int64_t, std::int64_t> shapedAt2{0, 0};
    bool countedAt2 = false;
    std::vector<double> latencies;
    std::uint32_t colour = colourA;
    std::mt19937 random(3);
    int i = 0;
    while (secondsSince(start, Clock::now()) < o.seconds) {
        if (!countedAt2 && secondsSince(start, Clock::now()) >= 2) {
            shapedAt2 = shaperCounts(o);
            countedAt2 = true;
        }
        colour = colour == colourA ? colourB : colourA;
        watch.expect(colour);
        const auto asked = Clock::now();
        window.paintAndWait(colour);
        const auto seen = watch.wait(3s);
        if (secondsSince(start, asked) >= 2) {
            ++r.changes;
            if (!seen)
                ++r.missed;
            else
                latencies.push_back(std::chrono::duration<double, std::milli>(seen->first - asked).count());
        }
        if (!seen) {
            if (viewer.relocate) viewer.relocate();
            watch.expect(colour);
            watch.wait(2s);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(90 + int(random() % 61)));
        ++i;
    }
    const double movingUntil = secondsSince(start, Clock::now());
    const auto shapedAtEnd = shaperCounts(o);
    scene.stop();
    const auto stillSince = Clock::now();
    polling = false;
    poller.join();
    // Sharp: the host's screen stays as it is once the terminal has shown what its shell wrote last.
    std::this_thread::sleep_for(o.scene == "terminal" ? 300ms : 50ms);
    const auto host = testing::ScreenPicture::grab(x.display());
    std::vector<std::pair<double, double>> psnrs;
    std::function<std::uint32_t(int, int)> last;
    // Where the viewer's picture lies may be a pixel off what the probe square's edges said (its colours
    // bleed a pixel): the offset of three pixels or less that matches best, found at the end and applied to
    // every picture.
    std::vector<std::pair<double, std::function<std::uint32_t(int, int)>>> shownPictures;
    while (host && secondsSince(stillSince, Clock::now()) < 6) {
        if (auto shown = viewer.picture())
            shownPictures.emplace_back(secondsSince(stillSince, Clock::now()), std::move(*shown));
        std::this_thread::sleep_for(40ms);
    }
    // Each picture is read at that offset from the viewer's screen itself, past the guessed area where the
    // offset takes it: clamped to the area, a picture a column off would show its second column twice.
    if (host && !shownPictures.empty()) {
        const testing::PicturePixels hostPixels = [&](int px, int py) {
            return host
                ->pixels[std::size_t(area.y + py) * std::size_t(host->width) + std::size_t(area.x + px)];
        };
        const auto [bestX, bestY] =
            testing::bestOffset(shownPictures.back().second, hostPixels, area.width, area.height);
        for (const auto& [at, picture] : shownPictures)
            psnrs.emplace_back(at, testing::lumaPsnr(testing::movedBy(picture, bestX, bestY), hostPixels,
                                                     area.width, area.height));
        last = testing::movedBy(shownPictures.back().second, bestX, bestY);
    }
    if (!o.shot.empty()) {
        std::ofstream timeline(o.shot + "-psnr.txt");
        for (const auto& [at, p] : psnrs)
            timeline << fmt::format("{:.2f} {:.1f}\n", at, p);
    }
    if (!o.shot.empty() && host && last) {
        writePng(o.shot + "-host.png", area.width, area.height, [&](int px, int py) {
            return host
                ->pixels[std::size_t(area.y + py) * std::size_t(host->width) + std::size_t(area.x + px)];
        });
        writePng(o.shot + "-viewer.png", area.width, area.height, last);
    }
    sampling = false;
    sampler.join();
    // Sharp: legible text, 35 dB of luma or more, or within 1 dB of what it shows 6 s later if that is
    // more; never, when it does not come that far.
    if (!psnrs.empty()) {
        r.settledPsnr = psnrs.back().second;
        const double target = std::max(sharpPsnr, r.settledPsnr - 1);
        for (const auto& [at, p] : psnrs)
            if (p >= target) {
                r.sharpSeconds = at;
                break;
            }
    }
    // Every 1 s window of the wire after the first 2 s: those that began while the scene moved, and those
    // that began once it was still (the sharpening's); and the mean of the moving part.
    const double linkBytes = o.rateMbit * 1e6 / 8;
    std::size_t movingFrom = wire.size(), movingTo = 0;
    for (std::size_t a = 0; a < wire.size(); ++a) {
        if (wire[a].first < 2) continue;
        if (wire[a].first <= movingUntil) {
            movingFrom = std::min(movingFrom, a);
            movingTo = a;
        }
        for (std::size_t b = a + 1; b < wire.size(); ++b)
            if (wire[b].first - wire[a].first >= 0.999) {
                const double ratio =
                    double(wire[b].second - wire[a].second) / (linkBytes * (wire[b].first - wire[a].first));
                const bool moving = wire[a].first + 1 <= movingUntil;
                auto& worst = moving ? r.worstRatio : r.worstStillRatio;
                if (ratio > worst) {
                    worst = ratio;
                    (moving ? r.worstAt : r.worstStillAt) = wire[a].first;
                }
                break;
            }
    }
    if (movingTo > movingFrom)
        r.meanRatio = double(wire[movingTo].second - wire[movingFrom].second) /
                      (linkBytes * (wire[movingTo].first - wire[movingFrom].first));
    const auto sent = shapedAtEnd.first - shapedAt2.first, dropped = shapedAtEnd.second - shapedAt2.second;
    r.lossPercent = sent + dropped > 0 ? 100.0 * double(dropped) / double(sent + dropped) : 0;
    r.shownPerSecond = viewer.shownPerSecond(2, movingUntil);
    r.g2gMedian = percentile(latencies, 0.5);
    r.g2gP95 = percentile(latencies, 0.95);
    r.g2gMax = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
    r.oldestMs = viewer.oldestMs ? viewer.oldestMs() : r.g2gMax;
    return r;
}

// Lines "<step> <key> <micros> [<more>]" of a picture-times file.
std::vector<std::array<std::uint64_t, 3>> timesOf(const std::filesystem::path& file,
                                                  const std::string& step) {
    std::vector<std::array<std::uint64_t, 3>> out;
    std::ifstream in(file);
    std::string name;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::uint64_t key = 0, at = 0, more = 0;
        if (!(fields >> name >> key >> at) || name != step) continue;
        fields >> more;
        out.push_back({key, at, more});
    }
    return out;
}

std::optional<CellResult> ours(const Options& o, const testing::XServer& x) {
    viewerLauncher = {"ip", "netns", "exec", o.viewerNs};
    hostAddress = o.hostIp;
    // A fixed viewport is one of two pixels a point, at least 939x528 points: the host's virtual display for
    // 1280x720 is 1878x1056 pixels, the size the stock pipeline is given (the script's default).
    auto run = ViewerRun::start(x, 1280, 720, o.fps, "ours");
    if (!run) return std::nullopt;
    const Area area = run->area;
    if (area.width != o.width || area.height != o.height)
        fmt::print("ours: the picture is {}x{}, the stock pipeline's {}x{}\n", area.width, area.height,
                   o.width, o.height);
    const std::string viewerDisplay = run->viewerX->display();
    if (!fitViewerWindow(viewerDisplay, area.width, area.height + 160))
        fmt::print("ours: the viewer's window was not found\n");
    // Where the probe square shows on the viewer's screen, and so where the picture's corner is.
    const Area square = squareIn(area);
    testing::ColourWindow marker(x.display(), square.x, square.y, square.width, square.height, colourA);
    SquareSeen seen;
    if (!testing::eventually(
            [&] {
                const auto screen = testing::ScreenPicture::grab(viewerDisplay);
                if (!screen) return false;
                const auto before = seen.corner;
                seen = squareOn(*screen, colourA, square.width);
                // Where it stays: the viewer may move its picture once more as its window settles.
                if (seen.corner && seen.corner == before) return true;
                if (seen.corner)
                    std::this_thread::sleep_for(400ms);
                else
                    fitViewerWindow(viewerDisplay, area.width, area.height + 160);
                return false;
            },
            30s)) {
        fmt::print(
            "ours: the picture never showed at its own size on the viewer's screen (the square {} pixels "
            "wide, not {}); its screen is in bench-shaped-link-unseen.png, its log in "
            "bench-shaped-link-unseen-viewer.log, its windows:\n{}\n",
            seen.width, square.width,
            latency::run("xwininfo -display " + viewerDisplay + " -root -children"));
        std::filesystem::copy_file(run->viewerLog, "bench-shaped-link-unseen-viewer.log",
                                   std::filesystem::copy_options::overwrite_existing);
        if (const auto screen = testing::ScreenPicture::grab(viewerDisplay))
            writePng("bench-shaped-link-unseen.png", screen->width, screen->height, [&](int px, int py) {
                return screen->pixels[std::size_t(py) * std::size_t(screen->width) + std::size_t(px)];
            });
        return std::nullopt;
    }
    // The picture's corner on the viewer's screen is the square's less the square's place in the picture.
    const auto originOf = [&](std::pair<int, int> corner) {
        return std::pair{corner.first - (square.x - area.x), corner.second - (square.y - area.y)};
    };
    const auto origin = originOf(*seen.corner);
    std::atomic<int> spotX = seen.corner->first + square.width / 2,
                     spotY = seen.corner->second + square.height / 2;
    RootPixel root(run->viewerX->display());
    ViewerSide side;
    side.probe = [&] { return root.at(spotX, spotY); };
    // The picture where the square shows it now (in either colour): the viewer's window may have moved its
    // picture since the start (a terminal's settled picture once read 6.8 dB, 164 rows off).
    std::pair<int, int> movedBy{0, 0};
    side.picture = [&]() -> std::optional<std::function<std::uint32_t(int, int)>> {
        auto screen = testing::ScreenPicture::grab(viewerDisplay);
        if (!screen) return std::nullopt;
        auto now = squareOn(*screen, colourA, square.width);
        if (!now.corner) now = squareOn(*screen, colourB, square.width);
        const auto [originX, originY] = now.corner ? originOf(*now.corner) : origin;
        if (std::pair{originX - origin.first, originY - origin.second} != std::pair{0, 0})
            movedBy = {originX - origin.first, originY - origin.second};
        if (now.corner) {
            spotX = now.corner->first + square.width / 2;
            spotY = now.corner->second + square.height / 2;
        }
        return [screen = std::make_shared<testing::ScreenPicture>(std::move(*screen)), originX,
                originY](int px, int py) {
            const int sx = std::clamp(originX + px, 0, screen->width - 1);
            const int sy = std::clamp(originY + py, 0, screen->height - 1);
            return screen->pixels[std::size_t(sy) * std::size_t(screen->width) + std::size_t(sx)];
        };
    };
    side.relocate = [&] { side.picture(); };
    std::uint64_t startMicros = 0;
    side.shownPerSecond = [&](double from, double to) {
        const auto shown = timesOf(run->viewerTimes, "shown");
        int n = 0;
        for (const auto& s : shown)
            if (s[1] >= startMicros + std::uint64_t(from * 1e6) &&
                s[1] < startMicros + std::uint64_t(to * 1e6))
                ++n;
        return double(n) / std::max(to - from, 0.001);
    };
    side.oldestMs = [&] {
        std::map<std::uint64_t, std::uint64_t> captured;
        for (const auto& s : timesOf(run->hostTimes, "sent-first"))
            captured[s[2]] = s[0];
        double oldest = 0;
        for (const auto& s : timesOf(run->viewerTimes, "shown")) {
            const auto c = captured.find(s[0]);
            if (c == captured.end() || s[1] < startMicros + 2'000'000) continue;
            oldest = std::max(oldest, double(s[1] - c->second) / 1000);
        }
        return oldest;
    };
    startMicros = monotonicMicros(Clock::now());
    testing::TempFolder folder;
    auto r = measure(o, x, area, side, folder.path());
    run->viewer->stop();
    run->host->stop();
    const auto hostLog = testing::readAll(run->hostLog);
    std::smatch m;
    static const std::regex target(R"(target ([0-9.]+) Mbps)");
    std::string lastTarget = "?";
    for (auto it = std::sregex_iterator(hostLog.begin(), hostLog.end(), target); it != std::sregex_iterator();
         ++it)
        lastTarget = (*it)[1];
    r.note = "host's last target " + lastTarget + " Mbps";
    if (movedBy != std::pair{0, 0})
        r.note += fmt::format(", the viewer's picture moved by {},{} after the start", movedBy.first,
                              movedBy.second);
    std::filesystem::copy_file(run->hostLog, "bench-shaped-link-host.log",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(run->viewerLog, "bench-shaped-link-viewer.log",
                               std::filesystem::copy_options::overwrite_existing);
    for (const auto& [from, to] : {std::pair{run->hostTimes, "bench-shaped-link-host.times"},
                                   std::pair{run->viewerTimes, "bench-shaped-link-viewer.times"}})
        if (std::filesystem::exists(from))
            std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    // With "--shot", the cell's host log beside its pictures.
    if (!o.shot.empty())
        std::filesystem::copy_file(run->hostLog, o.shot + "-host.log",
                                   std::filesystem::copy_options::overwrite_existing);
    return r;
}

std::optional<CellResult> stock(const Options& o, const testing::XServer& x) {
    const Area area{0, 0, o.width, o.height};
    testing::TempFolder folder;
    const int port = 5600;
    const std::int64_t rate = std::int64_t(o.rateMbit * 1e6);
    std::vector<std::string> receiving{
        "ip",        "netns",
        "exec",      o.viewerNs,
        "ffmpeg",    "-hide_banner",
        "-loglevel", "error",
        "-fflags",   "nobuffer",
        "-flags",    "low_delay",
        "-i",        fmt::format("udp://0.0.0.0:{}?fifo_size=100000&overrun_nonfatal=1", port),
        "-fps_mode", "passthrough",
        "-pix_fmt",  "bgr0",
        "-f",        "rawvideo",
        "pipe:1"};
    PipedChild receiver(receiving, (folder.path() / "receiver.out").string());
    std::vector<std::string> sending{"ffmpeg",
                                     "-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-f",
                                     "x11grab",
                                     "-draw_mouse",
                                     "0",
                                     "-framerate",
                                     std::to_string(o.fps),
                                     "-video_size",
                                     fmt::format("{}x{}", o.width, o.height),
                                     "-i",
                                     fmt::format("{}.0+0,0", x.display()),
                                     "-c:v",
                                     "libx264",
                                     "-preset",
                                     "ultrafast",
                                     "-tune",
                                     "zerolatency",
                                     "-b:v",
                                     std::to_string(rate),
                                     "-maxrate",
                                     std::to_string(rate),
                                     "-bufsize",
                                     std::to_string(rate),
                                     "-f",
                                     "mpegts",
                                     fmt::format("udp://{}:{}?pkt_size=1316", o.viewerIp, port)};
    testing::ChildProcess sender(sending, {}, std::nullopt, (folder.path() / "sender.out").string());
    if (!receiver.started() || !sender.started()) {
        fmt::print("stock: ffmpeg did not start\n");
        return std::nullopt;
    }
    const std::size_t frameBytes = std::size_t(o.width) * std::size_t(o.height) * 4;
    std::mutex lock;
    std::vector<std::uint32_t> latest(std::size_t(o.width) * std::size_t(o.height));
    std::vector<double> decodedAt;
    std::atomic<bool> reading{true};
    const auto start0 = Clock::now();
    std::thread reader([&] {
        std::vector<std::uint32_t> frame(latest.size());
        while (reading && receiver.readExactly(reinterpret_cast<std::uint8_t*>(frame.data()), frameBytes)) {
            std::lock_guard guard(lock);
            latest.swap(frame);
            decodedAt.push_back(secondsSince(start0, Clock::now()));
        }
    });
    if (!testing::eventually(
            [&] {
                std::lock_guard guard(lock);
                return decodedAt.size() > 30;
            },
            20s)) {
        fmt::print("stock: no pictures came through ffmpeg: {}{}\n",
                   testing::readAll(folder.path() / "sender.out"),
                   testing::readAll(folder.path() / "receiver.out"));
        reading = false;
        receiver.endOutput();
        reader.join();
        return std::nullopt;
    }
    const Area square = squareIn(area);
    ViewerSide side;
    side.probe = [&]() -> std::optional<Rgb> {
        std::lock_guard guard(lock);
        const auto p = latest[std::size_t(square.y + square.height / 2) * std::size_t(o.width) +
                              std::size_t(square.x + square.width / 2)];
        return Rgb{int(p >> 16 & 0xff), int(p >> 8 & 0xff), int(p & 0xff)};
    };
    side.picture = [&]() -> std::optional<std::function<std::uint32_t(int, int)>> {
        std::lock_guard guard(lock);
        // The decoded picture is the whole of it: nothing lies past its edges, which stand for it there.
        return [copy = std::make_shared<std::vector<std::uint32_t>>(latest), w = o.width,
                h = o.height](int px, int py) {
            return (*copy)[std::size_t(std::clamp(py, 0, h - 1)) * std::size_t(w) +
                           std::size_t(std::clamp(px, 0, w - 1))];
        };
    };
    double offset = 0;
    side.shownPerSecond = [&](double from, double to) {
        std::lock_guard guard(lock);
        int n = 0;
        for (const double t : decodedAt)
            if (t - offset >= from && t - offset < to) ++n;
        return double(n) / std::max(to - from, 0.001);
    };
    offset = secondsSince(start0, Clock::now());
    auto r = measure(o, x, area, side, folder.path());
    sender.stop();
    reading = false;
    receiver.endOutput();
    reader.join();
    r.note = "ffmpeg libx264 ultrafast zerolatency, bufsize = 1 s at the rate";
    return r;
}

int runCell(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--system")
            o.system = next();
        else if (a == "--scene")
            o.scene = next();
        else if (a == "--rate")
            o.rateMbit = std::stod(next());
        else if (a == "--viewer-ns")
            o.viewerNs = next();
        else if (a == "--host-ip")
            o.hostIp = next();
        else if (a == "--viewer-ip")
            o.viewerIp = next();
        else if (a == "--wire-dev")
            o.wireDev = next();
        else if (a == "--shaped-dev")
            o.shapedDev = next();
        else if (a == "--rtt")
            o.rttMs = std::stod(next());
        else if (a == "--seconds")
            o.seconds = std::stoi(next());
        else if (a == "--fps")
            o.fps = std::stoi(next());
        else if (a == "--out")
            o.out = next();
        else if (a == "--shot")
            o.shot = next();
        else if (a == "--size") {
            const auto v = next();
            o.width = std::stoi(v.substr(0, v.find('x')));
            o.height = std::stoi(v.substr(v.find('x') + 1));
        } else {
            fmt::print(
                "bench-shaped-link: unknown switch {} (the header of Benchmarks/ShapedLink.cpp lists them)\n",
                a);
            return 2;
        }
    }
    if (o.viewerNs.empty() || o.wireDev.empty() || o.shapedDev.empty()) {
        fmt::print("bench-shaped-link: --viewer-ns, --wire-dev and --shaped-dev are needed "
                   "(Benchmarks/bench-shaped-link.sh gives them)\n");
        return 2;
    }
    followPictures = true;
    const auto load = loadNow();
    auto x = testing::XServer::startAny(o.width, o.height);
    if (!x) {
        fmt::print("bench-shaped-link: no X server starts here\n");
        return 1;
    }
    const auto result = o.system == "stock" ? stock(o, *x) : ours(o, *x);
    if (!result) return 1;
    const auto& r = *result;
    const double rttPlus = 200 + o.rttMs;
    const std::string line = fmt::format(
        "{:5} {:8} {:4.0f} Mbit/s rtt {:3.0f} ms | sent/link worst 1 s {:.2f}{} (at {:.1f} s), still "
        "{:.2f}{} (at {:.1f} s), mean {:.2f} | loss {:5.2f}% | shown {:5.1f}/s | "
        "g2g median {:6.1f} p95 {:6.1f} max {:6.1f} ms ({} changes, {} unseen) | oldest {:6.1f} ms{} | "
        "sharp {} (settled {:.1f} dB) | load {} -> {} | {}",
        o.system, o.scene, o.rateMbit, o.rttMs, r.worstRatio, r.worstRatio > 1.1 ? " (over)" : "", r.worstAt,
        r.worstStillRatio, r.worstStillRatio > 1.1 ? " (over)" : "", r.worstStillAt, r.meanRatio,
        r.lossPercent, r.shownPerSecond, r.g2gMedian, r.g2gP95, r.g2gMax, r.changes, r.missed, r.oldestMs,
        r.oldestMs > rttPlus ? " (over)" : "",
        r.sharpSeconds < 0 ? std::string("never") : fmt::format("{:.2f} s", r.sharpSeconds), r.settledPsnr,
        load, loadNow(), r.note);
    fmt::print("{}\n", line);
    if (!o.out.empty()) std::ofstream(o.out, std::ios::app) << line << "\n";
    return 0;
}

} // namespace
} // namespace quorvane::latency

int main(int argc, char** argv) {
    return quorvane::latency::runCell(argc, argv);
}
