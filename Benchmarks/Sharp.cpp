// bench-sharp: how sharp and how true a still screen arrives. Small text and a colour chart are shown on the
// host's screen; 1 s and 3 s after the screen went still the viewer's picture is read back at 1:1 and
// compared with the host's own screen: PSNR, the pixels off by more than 5 % and the chart's white. The same
// for x11vnc with the TigerVNC viewer in the same run. The crops go to PNG files, side by side, for a person
// to look at.
//
//   bench-sharp [--size WxH] [--fps N] [--shot PREFIX] [--codec TIER (the host's)] [--chroma444 (the
//               viewer asks for 4:4:4, as its sharp-text setting does)] [--sharp-text-from-menu (the viewer
//               chooses Sharp Text in its Session menu once the session shows its picture, and the screen
//               is measured once the stream is 4:4:4)] [--only ours|vnc]

#include "LatencyKit.hpp"

#include "Platform/X11/PngWriter.hpp"

#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cmath>
#include <unistd.h>

namespace quorvane::latency {
namespace {

using namespace std::chrono_literals;

// Where the crop's top left is found on a viewer's screen: a block of this colour, unlike any other on it.
constexpr std::uint32_t markerColour = 0x9B00FF;
constexpr int markerSide = 12;
constexpr int contentWidth = 640, contentHeight = 300;
// Where the content sits within the picture's area on the host's screen.
constexpr int contentLeft = 40, contentTop = 40;

// White page: a marker at the corner, 7-point text in black and in colours, and a colour chart with greys.
QImage content() {
    QImage image(contentWidth, contentHeight, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.fillRect(0, 0, markerSide, markerSide, QColor::fromRgb(markerColour));
    QFont font("DejaVu Sans");
    font.setPointSizeF(7);
    p.setFont(font);
    const char* lines[] = {
        "The quick brown fox jumps over the lazy dog. 0123456789 ()[]{} +-*/=<>",
        "Reading small text is the daily work of a remote desktop: menus, code, mail.",
        "int main(int argc, char** argv) { return argc > 1 ? std::atoi(argv[1]) : 0; }",
        "Il1| O0o rn m vv w ,.;: !? \"quoted\" 'single' `back` ~tilde ^caret &amp; @at #hash",
    };
    const QColor inks[] = {Qt::black, QColor(0x40, 0x40, 0x40), QColor(0xC0, 0x20, 0x20),
                           QColor(0x20, 0x40, 0xC0), QColor(0x10, 0x80, 0x30)};
    int y = markerSide + 12;
    for (int i = 0; i < 15; ++i, y += 12) {
        p.setPen(inks[i % 5]);
        p.drawText(4, y, QString::fromUtf8(lines[i % 4]));
    }
    // Light text on a dark band.
    p.fillRect(0, y - 6, 400, 30, QColor(0x20, 0x20, 0x30));
    p.setPen(QColor(0xF0, 0xF0, 0xF0));
    p.drawText(4, y + 10, QString::fromUtf8(lines[0]));
    // The chart: 6 by 4 patches of 24, then a ramp of greys.
    const std::uint32_t patches[] = {0x735244, 0xC29682, 0x627A9D, 0x576C43, 0x8580B1, 0x67BDAA, //
                                     0xD67E2C, 0x505BA6, 0xC15A63, 0x5E3C6C, 0x9DBC40, 0xE0A32E, //
                                     0x383D96, 0x469449, 0xAF363C, 0xE7C71F, 0xBB5695, 0x0885A1, //
                                     0xF3F3F2, 0xC8C8C8, 0xA0A0A0, 0x7A7A79, 0x555555, 0x343434};
    for (int i = 0; i < 24; ++i)
        p.fillRect(460 + (i % 6) * 28, 20 + (i / 6) * 28, 24, 24, QColor::fromRgb(patches[i]));
    for (int i = 0; i < 16; ++i)
        p.fillRect(460 + i * 10, 140, 10, 24, QColor(i * 17, i * 17, i * 17));
    for (int i = 0; i < 6; ++i) {
        const QColor primaries[] = {Qt::red, Qt::green, Qt::blue, Qt::cyan, Qt::magenta, Qt::yellow};
        p.fillRect(460 + i * 28, 172, 24, 24, primaries[i]);
    }
    // A flat black field, as the page is a flat white one.
    p.fillRect(460, 212, 164, 40, Qt::black);
    p.end();
    return image;
}

// An override-redirect window on `display` whose background is the picture: the server paints it by itself.
class PictureWindow {
public:
    PictureWindow(const std::string& display, const QImage& image, int x, int y)
        : conn_(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(conn_)) return;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        const int w = image.width(), h = image.height();
        pixmap_ = xcb_generate_id(conn_);
        xcb_create_pixmap(conn_, screen->root_depth, pixmap_, screen->root, std::uint16_t(w),
                          std::uint16_t(h));
        const xcb_gcontext_t gc = xcb_generate_id(conn_);
        xcb_create_gc(conn_, gc, pixmap_, 0, nullptr);
        // In bands of rows, under the server's request size.
        for (int top = 0; top < h; top += 32) {
            const int rows = std::min(32, h - top);
            xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, gc, std::uint16_t(w),
                          std::uint16_t(rows), 0, std::int16_t(top), 0, screen->root_depth,
                          std::uint32_t(w * rows * 4), image.constScanLine(top));
        }
        xcb_free_gc(conn_, gc);
        window_ = xcb_generate_id(conn_);
        const std::uint32_t values[] = {pixmap_, 1};
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, std::int16_t(x),
                          std::int16_t(y), std::uint16_t(w), std::uint16_t(h), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_flush(conn_);
    }
    ~PictureWindow() { xcb_disconnect(conn_); }
    PictureWindow(const PictureWindow&) = delete;
    PictureWindow& operator=(const PictureWindow&) = delete;

    // Shows or hides it, and returns once the server has done so.
    void show(bool shown) {
        if (shown)
            xcb_map_window(conn_, window_);
        else
            xcb_unmap_window(conn_, window_);
        free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    }

private:
    xcb_connection_t* conn_;
    xcb_pixmap_t pixmap_ = 0;
    xcb_window_t window_ = 0;
};

struct Crop {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels; // 0xRRGGBB
};

Crop cropOf(const testing::ScreenPicture& screen, int x, int y, int width, int height) {
    Crop c{width, height, std::vector<std::uint32_t>(std::size_t(width) * std::size_t(height), 0)};
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col) {
            const int sx = x + col, sy = y + row;
            if (sx >= 0 && sy >= 0 && sx < screen.width && sy < screen.height)
                c.pixels[std::size_t(row) * std::size_t(width) + std::size_t(col)] =
                    screen.pixels[std::size_t(sy) * std::size_t(screen.width) + std::size_t(sx)] & 0xFFFFFF;
        }
    return c;
}

struct Figures {
    double psnr = 0;
    long offBy5Percent = 0;
    std::uint32_t white = 0; // a pixel of the page's white, as it arrived
    // Pixels of flat white and flat black (all within `flatReach` of the pixel white, or all black, on the
    // host's screen: clear of the ringing a lossy coder leaves near an edge), and those that arrived as
    // anything else, if only by one level.
    long flat = 0;
    long flatOff = 0;
};

constexpr int flatReach = 8;

// Whether the pixel at (x, y) of the crop and all within `flatReach` of it are pure white, or pure black.
bool flatAt(const Crop& c, int x, int y) {
    if (x < flatReach || y < flatReach || x + flatReach >= c.width || y + flatReach >= c.height) return false;
    const std::uint32_t p = c.pixels[std::size_t(y) * std::size_t(c.width) + std::size_t(x)];
    if (p != 0xFFFFFF && p != 0) return false;
    for (int dy = -flatReach; dy <= flatReach; ++dy)
        for (int dx = -flatReach; dx <= flatReach; ++dx)
            if (c.pixels[std::size_t(y + dy) * std::size_t(c.width) + std::size_t(x + dx)] != p) return false;
    return true;
}

Figures compare(const Crop& want, const Crop& got) {
    double squares = 0;
    Figures f;
    for (std::size_t i = 0; i < want.pixels.size(); ++i) {
        int worst = 0;
        for (int shift : {0, 8, 16}) {
            const int d = int(want.pixels[i] >> shift & 0xff) - int(got.pixels[i] >> shift & 0xff);
            squares += double(d * d);
            worst = std::max(worst, std::abs(d));
        }
        f.offBy5Percent += worst * 100 > 5 * 255;
    }
    for (int y = 0; y < want.height; ++y)
        for (int x = 0; x < want.width; ++x)
            if (flatAt(want, x, y)) {
                const std::size_t i = std::size_t(y) * std::size_t(want.width) + std::size_t(x);
                ++f.flat;
                f.flatOff += got.pixels[i] != want.pixels[i];
            }
    const double mse = squares / double(want.pixels.size() * 3);
    f.psnr = mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
    // Beside the text, right of the marker: the page.
    f.white = got.pixels[std::size_t(2) * std::size_t(got.width) + 300];
    return f;
}

bool nearMarker(std::uint32_t p) {
    const int r = int(p >> 16 & 0xff), g = int(p >> 8 & 0xff), b = int(p & 0xff);
    return std::abs(r - 0x9B) < 40 && g < 40 && b > 215;
}

// The top left of the marker on a viewer's screen, and how wide it shows there.
std::optional<std::pair<std::pair<int, int>, int>> findMarker(const testing::ScreenPicture& screen) {
    const auto at = [&](int x, int y) {
        return screen.pixels[std::size_t(y) * std::size_t(screen.width) + std::size_t(x)];
    };
    for (int y = 0; y + markerSide < screen.height; ++y)
        for (int x = 0; x + markerSide < screen.width; ++x) {
            // The marker's whole inside, not a stray pixel.
            if (!nearMarker(at(x, y)) || !nearMarker(at(x + markerSide / 2, y + markerSide / 2))) continue;
            int right = x + markerSide / 2;
            while (right + 1 < screen.width && nearMarker(at(right + 1, y + markerSide / 2)))
                ++right;
            return std::make_pair(std::make_pair(x, y), right - x + 1);
        }
    return std::nullopt;
}

// Where the content's top left shows on a viewer's screen: the top left of the marker, moved by up to two
// pixels to where the crop matches the host's best.
std::optional<std::pair<int, int>> findContent(const testing::ScreenPicture& screen, const Crop& want) {
    const auto marker = findMarker(screen);
    if (!marker) return std::nullopt;
    const auto [x, y] = marker->first;
    std::pair<int, int> best{x, y};
    double bestPsnr = -1;
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
            const double psnr = compare(want, cropOf(screen, x + dx, y + dy, want.width, want.height)).psnr;
            if (psnr > bestPsnr) {
                bestPsnr = psnr;
                best = {x + dx, y + dy};
            }
        }
    return best;
}

void writePng(const std::string& path, const std::vector<const Crop*>& crops) {
    int width = 0, height = 0;
    for (const auto* c : crops) {
        width += c->width + 8;
        height = std::max(height, c->height);
    }
    std::vector<std::uint8_t> rgba(std::size_t(width) * std::size_t(height) * 4, 0xff);
    int left = 0;
    for (const auto* c : crops) {
        for (int y = 0; y < c->height; ++y)
            for (int x = 0; x < c->width; ++x) {
                const std::uint32_t p = c->pixels[std::size_t(y) * std::size_t(c->width) + std::size_t(x)];
                std::uint8_t* o = &rgba[(std::size_t(y) * std::size_t(width) + std::size_t(left + x)) * 4];
                o[0] = std::uint8_t(p >> 16);
                o[1] = std::uint8_t(p >> 8);
                o[2] = std::uint8_t(p);
            }
        left += c->width + 8;
    }
    const auto png = platform::encodePngRGBA(width, height, rgba.data(), width * 4);
    std::ofstream file(path, std::ios::binary);
    if (png) file.write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    fmt::print("  {} {}\n", png && file ? "written:" : "could not write", path);
}

struct Seen {
    std::string name;
    Crop host;
    std::map<int, Crop> at; // seconds after still -> crop
    std::map<int, Figures> figures;
    std::string note;
};

// Shows the content at `contentAt` on the host's screen and reads the viewer's screen 1 s and 3 s later.
bool measureStill(const std::string& hostDisplay, const std::string& viewerDisplay,
                  std::pair<int, int> contentAt, const QImage& image, Seen& seen) {
    PictureWindow window(hostDisplay, image, contentAt.first, contentAt.second);
    window.show(true);
    const auto still = Clock::now();
    for (const int seconds : {1, 3}) {
        std::this_thread::sleep_until(still + std::chrono::seconds(seconds));
        auto viewer = testing::ScreenPicture::grab(viewerDisplay);
        auto host = testing::ScreenPicture::grab(hostDisplay);
        if (!viewer || !host) return false;
        seen.host = cropOf(*host, contentAt.first, contentAt.second, contentWidth, contentHeight);
        const auto at = findContent(*viewer, seen.host);
        if (!at) {
            fmt::print(
                "{}: the content was not found on the viewer's screen {} s after the screen went still\n",
                seen.name, seconds);
            // What the viewer's screen showed instead.
            const Crop whole = cropOf(*viewer, 0, 0, viewer->width, viewer->height);
            writePng("bench-sharp-not-found.png", {&whole});
            return false;
        }
        seen.at[seconds] = cropOf(*viewer, at->first, at->second, contentWidth, contentHeight);
        seen.figures[seconds] = compare(seen.host, seen.at[seconds]);
    }
    window.show(false);
    return true;
}

std::optional<Seen> measureOurs(const testing::XServer& x, int width, int height, int fps,
                                const QImage& image) {
    Seen seen{"ours", {}, {}, {}, {}};
    auto run = ViewerRun::start(x, width, height, fps, "ours");
    if (!run) return std::nullopt;
    const Area area = run->area;
    // The window as wide as the picture (the viewport's display may have more pixels than the viewport),
    // until the content shows there at its own size: the viewer may still arrange its window after it first
    // shows.
    {
        PictureWindow window(x.display(), image, area.x + contentLeft, area.y + contentTop);
        window.show(true);
        const bool fitted = testing::eventually(
            [&] {
                fitViewerWindow(run->viewerX->display(), area.width, area.height + 160);
                std::this_thread::sleep_for(500ms);
                const auto screen = testing::ScreenPicture::grab(run->viewerX->display());
                const auto marker = screen ? findMarker(*screen) : std::nullopt;
                return marker && marker->second == markerSide;
            },
            30s);
        window.show(false);
        if (!fitted) fmt::print("ours: the picture does not show at its own size on the viewer's screen\n");
    }
    // Sharp Text chosen from the menu mid-session: measured once the stream it asked for comes.
    if (std::find(viewerSwitches.begin(), viewerSwitches.end(), "--menu-choose") != viewerSwitches.end() &&
        !testing::eventually(
            [&] {
                return testing::readAll(run->viewerLog).find("menu-choose: done") != std::string::npos &&
                       testing::readAll(run->viewerLog).find("the stream is 4:4:4") != std::string::npos;
            },
            60s))
        fmt::print("ours: Sharp Text from the menu did not bring a 4:4:4 stream\n");
    std::this_thread::sleep_for(1s);
    const std::size_t logFrom = testing::readAll(run->hostLog).size();
    const bool measured = measureStill(x.display(), run->viewerX->display(),
                                       {area.x + contentLeft, area.y + contentTop}, image, seen);
    std::filesystem::copy_file(run->viewerLog, "bench-sharp-viewer.log",
                               std::filesystem::copy_options::overwrite_existing);
    fmt::print("ours: picture area {}x{} at {},{} on the host's screen\n", area.width, area.height, area.x,
               area.y);
    if (!measured) return std::nullopt;
    // The host's figures of the sharpening, written once a second.
    std::this_thread::sleep_for(1200ms);
    const std::string log = testing::readAll(run->hostLog);
    std::istringstream lines(log.substr(std::min(logFrom, log.size())));
    for (std::string line; std::getline(lines, line);)
        if (line.find("sharpening while still") != std::string::npos) seen.note += "  host: " + line + "\n";
    // What the stream was, and how the viewer drew it.
    std::istringstream all(log);
    for (std::string line; std::getline(all, line);)
        if (line.find("stream ") != std::string::npos && line.find(" encoder, ") != std::string::npos)
            seen.note += "  host: " + line + "\n";
    std::istringstream viewerLines(testing::readAll(run->viewerLog));
    for (std::string line; std::getline(viewerLines, line);)
        if (line.find("the picture is ") != std::string::npos && line.find("converted") != std::string::npos)
            seen.note += "  viewer: " + line + "\n";
        else if (line.find("the picture is drawn with OpenGL") != std::string::npos)
            seen.note += "  viewer: " + line + "\n";
    // The whole host log, for what the stream was (codec, encoder, rate).
    std::filesystem::copy_file(run->hostLog, "bench-sharp-host.log",
                               std::filesystem::copy_options::overwrite_existing);
    return seen;
}

std::optional<Seen> measureVncStill(const testing::XServer& x, int width, int height, const QImage& image) {
    Seen seen{"x11vnc + TigerVNC viewer", {}, {}, {}, {}};
    const auto server = onPath({"x11vnc"});
    const auto viewerProgram = onPath({"xtigervncviewer", "vncviewer"});
    if (server.empty() || viewerProgram.empty()) {
        fmt::print(
            "vnc: x11vnc or the TigerVNC viewer is not installed (apt-get install x11vnc tigervnc-viewer)\n");
        return std::nullopt;
    }
    auto viewerX = testing::XServer::start(testing::XServer::Kind::xvfb, width + 200, height + 200);
    if (!viewerX) return std::nullopt;
    testing::TempFolder folder;
    const int port = freeTcpPort();
    // The same part of the screen as ours shows: the picture's area at the screen's corner.
    ChildProcess vnc({server, "-display", x.display(), "-rfbport", std::to_string(port), "-localhost",
                      "-nopw", "-forever", "-shared", "-quiet", "-clip",
                      fmt::format("{}x{}+0+0", width, height)},
                     {"HOME=" + folder.path().string()}, std::nullopt, (folder / "x11vnc.out").string());
    if (!vnc.started() || !testing::eventually([&] { return listening(port); }, 20s)) {
        fmt::print("vnc: x11vnc did not start: {}\n", testing::readAll(folder / "x11vnc.out"));
        return std::nullopt;
    }
    ChildProcess viewer({viewerProgram, fmt::format("127.0.0.1::{}", port)},
                        {"DISPLAY=" + viewerX->display(), "HOME=" + folder.path().string()}, std::nullopt,
                        (folder / "viewer.out").string());
    // Past the viewer's notice of its menu key, which covers the top right corner for a few seconds.
    std::this_thread::sleep_for(10s);
    if (!measureStill(x.display(), viewerX->display(), {contentLeft, contentTop}, image, seen)) {
        fmt::print("vnc: {}\n", testing::readAll(folder / "viewer.out"));
        return std::nullopt;
    }
    viewer.stop();
    vnc.stop();
    return seen;
}

} // namespace
} // namespace quorvane::latency

int main(int argc, char** argv) {
    using namespace quorvane::latency;
    int width = 1280, height = 720, fps = 60;
    std::string shot = "bench-sharp", only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--size" && i + 1 < argc) {
            std::sscanf(argv[++i], "%dx%d", &width, &height);
        } else if (arg == "--fps" && i + 1 < argc) {
            fps = std::atoi(argv[++i]);
        } else if (arg == "--shot" && i + 1 < argc) {
            shot = argv[++i];
        } else if (arg == "--codec" && i + 1 < argc) {
            hostSwitches = {"--codec", argv[++i]};
        } else if (arg == "--chroma444") {
            viewerSwitches = {"--chroma444"};
        } else if (arg == "--sharp-text-from-menu") {
            viewerSwitches = {"--menu-choose", "Session/Sharp Text"};
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: bench-sharp [--size WxH] [--fps N] [--shot PREFIX] [--codec "
                                 "hevc|h264|h264-software] [--chroma444] [--sharp-text-from-menu] [--only "
                                 "ours|vnc]\n");
            return 2;
        }
    }
    // Text is drawn off screen, as a desktop would draw it: grey anti-aliasing at 96 dots an inch.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication app(argc, argv);
    const QImage image = content();
    auto x = quorvane::testing::XServer::startAny(width, height);
    if (!x) {
        fmt::print("no X server can start here\n");
        return 1;
    }
    fmt::print("still screen, {}x{} crop of 7-point text and a colour chart at 1:1, picture {}x{} at {} fps, "
               "load {}\n",
               contentWidth, contentHeight, width, height, fps, loadNow());
    std::vector<Seen> all;
    if (only.empty() || only == "ours")
        if (auto s = measureOurs(*x, width, height, fps, image)) all.push_back(std::move(*s));
    if (only.empty() || only == "vnc")
        if (auto s = measureVncStill(*x, width, height, image)) all.push_back(std::move(*s));
    fmt::print("{:<28} {:>12} {:>12} {:>12} {:>12}  white at 3 s  flat white/black off at 3 s\n", "",
               "PSNR 1 s", "off>5% 1 s", "PSNR 3 s", "off>5% 3 s");
    for (const auto& s : all) {
        const auto& a = s.figures.at(1);
        const auto& b = s.figures.at(3);
        fmt::print("{:<28} {:>9.1f} dB {:>12} {:>9.1f} dB {:>12}  {:>3},{:>3},{:>3}   {} of {} ({:.2f} %)\n",
                   s.name, a.psnr, a.offBy5Percent, b.psnr, b.offBy5Percent, b.white >> 16 & 0xff,
                   b.white >> 8 & 0xff, b.white & 0xff, b.flatOff, b.flat,
                   b.flat ? 100.0 * double(b.flatOff) / double(b.flat) : 0.0);
        if (!s.note.empty()) fmt::print("{}", s.note);
    }
    fmt::print("load at the end {}\n", loadNow());
    if (!all.empty()) {
        for (const int seconds : {1, 3}) {
            std::vector<const Crop*> crops{&all.front().host};
            for (const auto& s : all)
                crops.push_back(&s.at.at(seconds));
            writePng(fmt::format("{}-{}s.png", shot, seconds), crops);
        }
        fmt::print("  (left to right: the host's screen, then {})\n", [&] {
            std::string names;
            for (const auto& s : all)
                names += (names.empty() ? "" : ", ") + s.name;
            return names;
        }());
    }
    return all.empty() ? 1 : 0;
}
