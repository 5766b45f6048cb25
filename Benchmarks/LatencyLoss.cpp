// bench-latency's loss mode ("--loss PERCENT"): the real host drops that share of its media datagrams on
// purpose (its own "--drop" switch) while the whole screen moves every frame, and the device counts, from the
// very first picture of the session, how many pictures the host numbered and how many it showed whole (the
// session's picture chain shows only pictures decoded from a complete chain), and what the loss cost in key
// frames and recovery frames. Counting starts at the session's first picture, not at the moment the host
// starts adding repair data: the seconds before the host has measured the loss count too.

#include "LatencyKit.hpp"

namespace quorvane::latency {

std::optional<LossResult> measureLoss(const testing::XServer& x, int width, int height, int fps, double percent,
                                      int seconds) {
    auto decoder = std::make_shared<testing::SoftwarePictureDecoder>();
    auto shown = std::make_shared<testing::Shown>();
    std::mutex statsLock;
    std::optional<ClientStats> last;
    const auto ours = OursSession::connect(x, width, height, fps, {"--drop", fmt::format("{}", percent)},
                                           decoder, shown, [&](const ClientStats& s) {
                                               std::lock_guard guard(statsLock);
                                               last = s;
                                           });
    if (!ours) return std::nullopt;
    // The motion starts as soon as the picture's place is known; the pictures before it count as well.
    const Area area = pictureArea(x.display(), width, height);
    Motion moving(x.display(), area, fps, Scene::motion);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // The figures of the last whole second, then what was shown by then.
    {
        std::unique_lock guard(statsLock);
        last.reset();
    }
    testing::eventually(
        [&] {
            std::lock_guard guard(statsLock);
            return last.has_value();
        },
        3s);
    const auto frames = shown->frames();
    LossResult result;
    {
        std::lock_guard guard(statsLock);
        if (last) {
            result.keyframes = last->keyframes;
            result.recoveries = last->recoveries;
            result.framesLost = last->framesLost;
        }
    }
    // Frame numbers start at 0 with the session's first picture and grow by one a picture.
    result.sent = frames.empty() ? 0 : std::int64_t(*frames.rbegin()) + 1;
    result.shown = std::int64_t(std::count_if(frames.begin(), frames.end(), [&](std::uint32_t id) {
        return std::int64_t(id) < result.sent;
    }));
    // The runs of pictures not shown, in frame numbers: where the loss cost them.
    std::string gaps;
    for (std::int64_t id = 0; id < result.sent;) {
        if (frames.count(std::uint32_t(id))) {
            ++id;
            continue;
        }
        std::int64_t end = id;
        while (end + 1 < result.sent && !frames.count(std::uint32_t(end + 1)))
            ++end;
        gaps += gaps.empty() ? "" : ", ";
        gaps += end == id ? fmt::format("{}", id) : fmt::format("{}-{}", id, end);
        id = end + 1;
    }
    result.gaps = gaps.empty() ? "none" : gaps;
    const auto stream = ours->stream();
    const auto log = ours->hostLog();
    result.note = fmt::format("stream {}x{} {} {}, {:.1f} pictures a second", stream.width, stream.height,
                              stream.codec, stream.encoder, meanFps(log, 0, "host:"));
    static const std::regex repair(R"((\d\d:\d\d:\d\d\.\d\d\d)  ((bitrate [^\n]*)?repair data [^\n]*))");
    std::smatch found;
    if (std::regex_search(log, found, repair)) result.note += fmt::format("; host: first \"{}\"", found[2].str());
    if (std::getenv("QUORVANE_BENCH_HOST_LOG")) fmt::print("{}\n", log);
    return result;
}

} // namespace quorvane::latency
