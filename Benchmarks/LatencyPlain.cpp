// bench-latency's plain pipeline: ffmpeg grabs, encodes and sends; a second ffmpeg receives and decodes.

#include "LatencyKit.hpp"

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

// The port stays zero from the braces, so bind lets the kernel pick an unused loopback port, and
// getsockname then tells which one it was, in network byte order, hence ntohs. The socket is
// closed again so that the receiving ffmpeg can bind the number itself; nothing holds the port in
// between.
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

// Plain: ffmpeg grabs, encodes and sends over UDP; a second ffmpeg receives and decodes into raw pictures.
// `lowDelay`: a second look at the plain pipeline with its buffering turned down (the sender flushes every
// packet, the receiver neither buffers input nor decodes on several frames at once), to show where its time
// goes.
std::optional<Result> measurePlain(const testing::XServer& x, int width, int height, int fps, int changes,
                                   bool lowDelay, Scene scene) {
    const Area area{0, 0, width, height};
    Motion moving(x.display(), area, fps, scene);
    const Area square = squareIn(area);
    testing::ColourWindow window(x.display(), square.x, square.y, square.width, square.height, colourA);
    const int port = freeUdpPort();
    const std::string url = fmt::format("udp://127.0.0.1:{}", port);
    testing::TempFolder folder;
    // Decoded pictures come out small (the colour change fills the middle) so that the pipe costs nothing.
    constexpr int outW = 160, outH = 90;
    std::vector<std::string> receiving{"ffmpeg", "-hide_banner", "-loglevel", "error"};
    if (lowDelay)
        receiving.insert(receiving.end(), {"-fflags", "nobuffer", "-flags", "low_delay", "-threads", "1"});
    // ffmpeg applies options to the next file it is given, so the low-delay switches had to go in
    // before -i, where they set up the input and its decoder, while these shape the output.
    // Nearest-neighbour scaling picks pixels without blending them, so the middle pixel keeps a
    // plain colour.
    receiving.insert(receiving.end(),
                     {"-i", url, "-vf", fmt::format("scale={}:{}:flags=neighbor", outW, outH), "-pix_fmt",
                      "rgb24", "-f", "rawvideo", "pipe:1"});
    // Started ahead of the sender, since UDP does not send again what arrives while nobody
    // listens.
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
    // The last three words are "-f", "mpegts" and the address, so this lands just before them,
    // among the options of the output.
    if (lowDelay) sending.insert(sending.end() - 3, {"-flush_packets", "1"});
    ChildProcess sender(sending, {}, std::nullopt, (folder / "sender.out").string());
    if (!receiver.started() || !sender.started()) {
        fmt::print("plain: ffmpeg did not start\n");
        return std::nullopt;
    }
    ChangeWatch watch;
    std::atomic<bool> reading{true};
    std::atomic<int> pictures{0};
    // Raw video has no headers: a picture is just 160 * 90 * 3 = 43200 bytes, and reading exactly
    // that many each time keeps the reader in step with the picture borders.
    std::thread reader([&] {
        std::vector<std::uint8_t> picture(std::size_t(outW) * outH * 3);
        while (reading && receiver.readExactly(picture.data(), picture.size())) {
            ++pictures;
            // The middle pixel, inside the square: (45 * 160 + 80) * 3 = byte 21840.
            const auto* p = picture.data() + (std::size_t(outH / 2) * outW + outW / 2) * 3;
            watch.seen(Rgb{p[0], p[1], p[2]});
        }
    });
    Result result;
    // On a timeout the code still falls through to the shutdown below instead of returning,
    // because leaving with the reader thread not joined would end the program.
    if (!testing::eventually([&] { return pictures.load() > 30; }, 20s)) {
        fmt::print("plain: no pictures came through ffmpeg: {}\n", testing::readAll(folder / "sender.out"));
    } else {
        std::this_thread::sleep_for(1s);
        // Made only after a second's settling, so that the start of both programs stays out of the
        // figures. The percentages come back in the order of the process ids given here.
        const CpuMeter cpu({sender.pid(), receiver.pid()});
        const int before = pictures;
        const auto started = Clock::now();
        runChanges(window, watch, changes, result);
        const auto used = cpu.percent();
        result.senderCpu = used[0];
        result.receiverCpu = used[1];
        result.framesPerSecond =
            double(pictures - before) / std::chrono::duration<double>(Clock::now() - started).count();
    }
    result.note = fmt::format("{} pictures decoded", pictures.load());
    sender.stop();
    // The flag is looked at only between pictures, so endOutput has to come before the join, for a
    // reader still waiting inside readExactly.
    reading = false;
    receiver.endOutput();
    reader.join();
    return result;
}

} // namespace quorvane::latency
