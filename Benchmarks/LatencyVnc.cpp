// bench-latency's VNC peer: x11vnc serves the host's screen and the TigerVNC viewer shows it on an X server
// of its own, where the change is seen (a pixel of the viewer's screen read back, over and over).

#include "LatencyKit.hpp"

#include <unistd.h>

namespace quorvane::latency {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ChildProcess;

// As freeUdpPort does for UDP: bind with port zero, read back the kernel's choice, and close the
// socket so that x11vnc can take the number.
int freeTcpPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
}

// Tries a real connection over loopback, so true means something accepts connections on the port.
// The server sees each successful try as a client that leaves at once.
bool listening(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(port));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// Looks in two fixed folders, not in PATH. The order of the names counts first: an earlier name in
// /usr/local/bin wins over a later one in /usr/bin. Empty if none can be run.
std::string onPath(const std::vector<std::string>& names) {
    for (const auto& name : names)
        for (const auto* dir : {"/usr/bin/", "/usr/local/bin/"})
            if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return std::string(dir) + name;
    return {};
}

// Starts x11vnc on the host's display, waits for its port, starts the viewer against it, and
// measures once the square is seen on the viewer's screen. `tuned` runs the same with x11vnc's own
// delays turned down.
std::optional<Result> measureVnc(const testing::XServer& x, int width, int height, int fps, int changes,
                                 Scene scene, bool tuned) {
    const std::string name = tuned ? "vnc tuned" : "vnc";
    const auto server = onPath({"x11vnc"});
    const auto viewerProgram = onPath({"xtigervncviewer", "vncviewer"});
    if (server.empty() || viewerProgram.empty()) {
        fmt::print("{}: x11vnc or the TigerVNC viewer is not installed (apt-get install x11vnc "
                   "tigervnc-viewer)\n",
                   name);
        return std::nullopt;
    }
    auto viewerX = testing::XServer::start(testing::XServer::Kind::xvfb, width + 200, height + 200);
    if (!viewerX) {
        fmt::print("{}: Xvfb does not start here\n", name);
        return std::nullopt;
    }
    const Area area{0, 0, width, height};
    Motion moving(x.display(), area, fps, scene);
    const Area square = squareIn(area);
    // Shown in colourA before the server and viewer start, since findSquare looks for that colour.
    testing::ColourWindow window(x.display(), square.x, square.y, square.width, square.height, colourA);
    testing::TempFolder folder;
    const int port = freeTcpPort();
    // -forever matters here: by default x11vnc exits when its first client leaves, and the
    // connection made by listening() is such a client.
    std::vector<std::string> serving{server,       "-display", x.display(), "-rfbport", std::to_string(port),
                                     "-localhost", "-nopw",    "-forever",  "-shared",  "-quiet"};
    // Both times are in milliseconds: the pause between looks at the screen and the delay before
    // an update is sent. -nonap keeps it from slowing down when little happens.
    if (tuned) serving.insert(serving.end(), {"-wait", "1", "-defer", "1", "-nonap"});
    ChildProcess vnc(serving, {"HOME=" + folder.path().string()}, std::nullopt,
                     (folder / "x11vnc.out").string());
    if (!vnc.started() || !testing::eventually([&] { return listening(port); }, 20s)) {
        fmt::print("{}: x11vnc did not start: {}\n", name, testing::readAll(folder / "x11vnc.out"));
        return std::nullopt;
    }
    // Two colons make the viewer take the number as a port; after a single one it could be read as
    // a display number. The temporary HOME keeps the user's own settings out of the run.
    ChildProcess viewer({viewerProgram, fmt::format("127.0.0.1::{}", port)},
                        {"DISPLAY=" + viewerX->display(), "HOME=" + folder.path().string()}, std::nullopt,
                        (folder / "viewer.out").string());
    // The wait covers the viewer's start and connection too, so no separate check that it
    // connected is needed.
    const auto spot = findSquare(viewerX->display(), square.width, 20s);
    if (!viewer.started() || !spot) {
        fmt::print("{}: the viewer never showed the screen: {}\n", name,
                   testing::readAll(folder / "viewer.out"));
        return std::nullopt;
    }
    Result result = watchScreen(
        viewerX->display(), *spot, [&](std::uint32_t colour) { window.paintAndWait(colour); }, changes,
        vnc.pid(), viewer.pid());
    result.note = fmt::format("seen on the viewer's screen at {},{}", spot->first, spot->second);
    viewer.stop();
    vnc.stop();
    return result;
}

} // namespace quorvane::latency
