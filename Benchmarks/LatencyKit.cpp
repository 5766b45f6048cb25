// bench-latency's measures of the machine: CPU per process from /proc, and the full-screen motion.

#include "LatencyKit.hpp"

#include <ctime>
#include <unistd.h>
#include <xcb/xcb.h>

namespace quorvane::latency {

namespace {

// Shared total of the CPU time spent on painting, in nanoseconds. Each painter thread adds to it
// while cpuSeconds reads it from the measuring thread, so it has to be atomic. It is not reset
// between runs; only differences between two readings matter.
std::atomic<std::int64_t> paintingNanos{0};

// User and system time of a process so far, in seconds; nothing when it is gone.
std::optional<double> cpuSeconds(pid_t pid) {
    // A pid of 0 stands for the calling process itself.
    std::ifstream in(pid == 0 ? std::string("/proc/self/stat") : fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The name may hold spaces: the fields start after its closing parenthesis.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Skips the parenthesis and the space after it, so the stream begins at field 3 of the stat
    // line.
    std::istringstream fields(line.substr(close + 2));
    std::string skip;
    // Drops fields 3 to 13, which leaves the stream at fields 14 and 15, the user and system time.
    for (int i = 3; i < 14; ++i)
        fields >> skip;
    long long user = 0, system = 0;
    fields >> user >> system;
    // Both times are in clock ticks: at 100 ticks a second, 250 ticks become 2.5 s.
    double seconds = double(user + system) / double(::sysconf(_SC_CLK_TCK));
    // The bench paints its own motion, so that thread's time is taken out of the bench's own
    // figure.
    if (pid == 0) seconds -= Motion::paintingSeconds();
    return seconds;
}

} // namespace

CpuMeter::CpuMeter(std::vector<pid_t> pids) : pids_(std::move(pids)), started_(Clock::now()) {
    // A process that can't be read still gets an entry of 0, because percent() pairs startSeconds_
    // with pids_ by index.
    for (const auto pid : pids_)
        startSeconds_.push_back(cpuSeconds(pid).value_or(0));
}

std::vector<double> CpuMeter::percent() const {
    const double wall = std::chrono::duration<double>(Clock::now() - started_).count();
    std::vector<double> out;
    for (std::size_t i = 0; i < pids_.size(); ++i) {
        const auto now = cpuSeconds(pids_[i]);
        // A share of one core since construction: 0.5 s of CPU over 2 s of wall time gives 25, and
        // several busy threads can pass 100. A process that has gone reports 0, which keeps the
        // result in the order of the pids.
        out.push_back(now && wall > 0 ? (*now - startSeconds_[i]) / wall * 100 : 0);
    }
    return out;
}

// State of the painting thread. Everything but `running` is set before the thread starts and left
// alone while it runs, so only that flag needs to be atomic.
struct Motion::Painter {
    xcb_connection_t* conn = nullptr;
    xcb_window_t window = 0;
    xcb_gcontext_t gcs[2] = {0, 0};
    Area area;
    int fps = 60;
    Scene scene = Scene::motion;
    std::atomic<bool> running{true};
    std::thread thread;

    void paint(int frame) {
        if (scene == Scene::bar) {
            // A bar of 24x12 pixels that steps along its strip every frame.
            constexpr int bar = 24;
            // With a strip 240 wide the position wraps at 216, so the bar starts again at the left
            // after 54 frames. The lower bound of 1 keeps the modulo from dividing by zero on a
            // narrow strip.
            const int at = (frame * 4) % std::max(1, area.width - bar);
            const xcb_rectangle_t strip{0, 0, std::uint16_t(area.width), std::uint16_t(area.height)};
            const xcb_rectangle_t moving{std::int16_t(at), 0, bar, std::uint16_t(area.height)};
            // Repainting the whole strip first wipes the bar's previous position.
            xcb_poly_fill_rectangle(conn, window, gcs[0], 1, &strip);
            xcb_poly_fill_rectangle(conn, window, gcs[1], 1, &moving);
            // Waits for the server as the stripes below do. The reply belongs to the caller, and
            // free accepts the null of a failed request.
            std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
            return;
        }
        constexpr int stripe = 48;
        // The pattern moves 8 pixels a frame and repeats every 12 frames, at 96 pixels.
        const int shift = (frame * 8) % (2 * stripe);
        std::vector<xcb_rectangle_t> rects[2];
        // Starts two stripes left of the window so that no gap opens as the pattern moves right.
        // With a shift of 40, the stripe at -56 gets width 0, the one at -8 is cut to 40 pixels
        // from 0, and the next begins at 40.
        for (int x = -2 * stripe + shift, i = 0; x < area.width; x += stripe, ++i)
            rects[i % 2].push_back(xcb_rectangle_t{std::int16_t(std::max(x, 0)), 0,
                                                   std::uint16_t(std::max(0, std::min(stripe, x + stripe))),
                                                   std::uint16_t(area.height)});
        for (int k = 0; k < 2; ++k)
            xcb_poly_fill_rectangle(conn, window, gcs[k], std::uint32_t(rects[k].size()), rects[k].data());
        // A round trip, so that the server has painted this frame before the next one is asked.
        std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    }

    void run() {
        // A rate of 0 or less counts as 1; 60 gives 16,666,666 ns.
        const auto interval = std::chrono::nanoseconds(1'000'000'000 / std::max(fps, 1));
        auto next = Clock::now();
        for (int frame = 0; running; ++frame) {
            // This clock counts the CPU time of this thread only, so waiting for the server's
            // reply and sleeping add nothing.
            timespec before{}, after{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
            paint(frame);
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
            paintingNanos +=
                (after.tv_sec - before.tv_sec) * 1'000'000'000LL + (after.tv_nsec - before.tv_nsec);
            // Deadlines advance from the previous deadline, not from the present time, so small
            // delays don't add up. After a slow frame the sleep returns at once until the schedule
            // is caught up.
            next += interval;
            std::this_thread::sleep_until(next);
        }
    }
};

// For a still scene or a failed connection painter_ stays null and nothing moves; the destructor
// relies on that.
Motion::Motion(const std::string& display, Area area, int fps, Scene scene) {
    if (scene == Scene::still) return;
    // The bar's strip: 240x12 pixels near the top of the picture, away from the square.
    if (scene == Scene::bar) area = {area.x + area.width / 8, area.y + area.height / 10, 240, 12};
    auto p = std::make_unique<Painter>();
    p->conn = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(p->conn)) {
        // xcb_connect returns an object even when it fails, and it still has to be released.
        xcb_disconnect(p->conn);
        return;
    }
    p->area = area;
    p->fps = fps;
    p->scene = scene;
    const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(p->conn)).data;
    p->window = xcb_generate_id(p->conn);
    // The values must follow the order of the mask bits: background first, then override-redirect,
    // which keeps a window manager from placing or framing the window.
    const std::uint32_t values[2] = {0x202020, 1};
    xcb_create_window(p->conn, XCB_COPY_FROM_PARENT, p->window, screen->root, std::int16_t(area.x),
                      std::int16_t(area.y), std::uint16_t(area.width), std::uint16_t(area.height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    const std::uint32_t greys[2] = {0x606060, 0x909090};
    for (int k = 0; k < 2; ++k) {
        p->gcs[k] = xcb_generate_id(p->conn);
        xcb_create_gc(p->conn, p->gcs[k], p->window, XCB_GC_FOREGROUND, &greys[k]);
    }
    xcb_map_window(p->conn, p->window);
    xcb_flush(p->conn);
    // Started last, once every field is set. The raw pointer stays valid because moving the
    // unique_ptr below doesn't move the Painter itself.
    p->thread = std::thread([raw = p.get()] { raw->run(); });
    painter_ = std::move(p);
}

// The order matters: the flag ends the loop, the join waits out the current frame and its sleep,
// and only then may the connection the thread uses be closed.
Motion::~Motion() {
    if (!painter_) return;
    painter_->running = false;
    painter_->thread.join();
    xcb_disconnect(painter_->conn);
}

double Motion::paintingSeconds() {
    return double(paintingNanos.load()) / 1e9;
}

double meanFps(const std::string& log, std::size_t from, const std::string& label) {
    // The label becomes part of the pattern, so regular-expression characters in it keep their
    // special meaning.
    const std::regex figure(label + " ([0-9]+) fps");
    std::vector<double> values;
    // Only text from `from` on counts, which leaves out earlier output. The check matters because
    // substr throws when the start lies past the end.
    const std::string tail = from < log.size() ? log.substr(from) : std::string();
    for (auto it = std::sregex_iterator(tail.begin(), tail.end(), figure); it != std::sregex_iterator(); ++it)
        values.push_back(std::stod((*it)[1].str()));
    return mean(values);
}

} // namespace quorvane::latency

namespace quorvane::latency {

namespace {

// A program's picture moments: step -> key -> (microseconds, the number after them).
using Moments = std::map<std::string, std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>>;

// Reads lines of a one-word step, a key, microseconds and an optional further number, 0 if absent.
// Lines without the first three are skipped, and a file that can't be opened gives an empty map.
Moments readMoments(const std::filesystem::path& path) {
    Moments out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string step;
        std::uint64_t key = 0, micros = 0, more = 0;
        if (!(fields >> step >> key >> micros)) continue;
        fields >> more;
        // The first moment of a key counts (a picture shown twice was seen the first time).
        out[step].emplace(key, std::make_pair(micros, more));
    }
    return out;
}

// The moment of a step for the first key at or after `key`.
std::optional<std::uint64_t> firstFrom(const Moments& moments, const std::string& step, std::uint64_t key) {
    // The key need not be present: with ids 5 and 8 recorded, asking for 6 gives the moment of 8,
    // so a picture the viewer skipped is answered by the next one.
    const auto found = moments.find(step);
    if (found == moments.end()) return std::nullopt;
    const auto it = found->second.lower_bound(key);
    if (it == found->second.end()) return std::nullopt;
    return it->second.first;
}

// Exact match only, for the host's steps, whose key comes from the host's own records.
std::optional<std::uint64_t> at(const Moments& moments, const std::string& step, std::uint64_t key) {
    const auto found = moments.find(step);
    if (found == moments.end()) return std::nullopt;
    const auto it = found->second.find(key);
    if (it == found->second.end()) return std::nullopt;
    return it->second.first;
}

} // namespace

// Fills result.steps with one list of delays per step, in milliseconds from `asked`. Times from
// both programs and from the changes are subtracted directly, so they must share one clock.
void followSteps(Result& result, const std::filesystem::path& hostTimes, const std::filesystem::path& viewerTimes,
                 bool viewerPainted, const std::string& seenOn) {
    // QUORVANE_BENCH_KEEP names a folder that keeps the programs' moments of each run.
    if (const char* keep = std::getenv("QUORVANE_BENCH_KEEP"); keep && *keep) {
        // Numbers the kept files by call within this process, beginning with 1-host.times.
        static int run = 0;
        ++run;
        // With an error code, a failed copy doesn't throw and the measurement goes on.
        std::error_code ec;
        std::filesystem::create_directories(keep, ec);
        std::filesystem::copy_file(hostTimes, std::filesystem::path(keep) / fmt::format("{}-host.times", run),
                                   std::filesystem::copy_options::overwrite_existing, ec);
        std::filesystem::copy_file(viewerTimes, std::filesystem::path(keep) / fmt::format("{}-viewer.times", run),
                                   std::filesystem::copy_options::overwrite_existing, ec);
        std::ofstream changes(std::filesystem::path(keep) / fmt::format("{}-changes", run));
        for (const auto& c : result.changes)
            changes << c.asked << " " << c.painted << " " << c.seen << "\n";
    }
    const Moments host = readMoments(hostTimes), viewer = readMoments(viewerTimes);
    // These names and the `moments` list below are matched by index, so a step added to one must
    // be added to the other at the same place.
    std::vector<std::string> names{"X damage seen", "captured",        "converted", "encoded",
                                   "first datagram sent", "last datagram sent", "first datagram received",
                                   "last datagram received", "decoded", "handed to the window"};
    if (viewerPainted) names.insert(names.end(), {"converted for the window", "painted"});
    names.push_back(seenOn);
    // Each step gets an empty list first, so a step without figures still keeps its place and
    // name.
    result.steps.clear();
    for (const auto& n : names)
        result.steps.emplace_back(n, std::vector<double>{});
    const auto encoded = host.find("encoded");
    const auto sent = host.find("sent-first");
    if (encoded == host.end() || sent == host.end()) return;
    for (const auto& change : result.changes) {
        // The first picture encoded that was taken after the server had painted the change.
        const auto picture = encoded->second.lower_bound(change.painted);
        // A change with no later picture, or whose picture was never sent, is left out of every
        // step.
        if (picture == encoded->second.end()) continue;
        // The key is itself the capture time: with pictures at 1000 and 17000, a change painted at
        // 5000 belongs to 17000. It therefore serves directly as the "captured" moment.
        const std::uint64_t key = picture->first;
        const auto frame = sent->second.find(key);
        if (frame == sent->second.end()) continue;
        // The number after the time on a sent-first line is the id under which the viewer records
        // the same picture.
        const std::uint64_t id = frame->second.second;
        std::vector<std::optional<std::uint64_t>> moments{
            at(host, "damage", key),           key,
            at(host, "converted", key),        at(host, "encoded", key),
            at(host, "sent-first", key),       at(host, "sent-last", key),
            firstFrom(viewer, "received-first", id), firstFrom(viewer, "received-last", id),
            firstFrom(viewer, "decoded", id),  firstFrom(viewer, "shown", id)};
        if (viewerPainted) {
            moments.push_back(firstFrom(viewer, "converted", id));
            moments.push_back(firstFrom(viewer, "painted", id));
        }
        moments.push_back(change.seen);
        // Absent moments are skipped, so the lists can differ in length. Converting to double
        // before subtracting lets a moment earlier than `asked` come out negative instead of
        // wrapping: asked at 1,000,000 and seen at 1,045,500 gives 45.5 ms.
        for (std::size_t i = 0; i < moments.size(); ++i)
            if (moments[i])
                result.steps[i].second.push_back((double(*moments[i]) - double(change.asked)) / 1000.0);
    }
}

void printSteps(const Result& result) {
    // Prints nothing when neither the first nor the last step has figures, as after followSteps
    // returns early.
    if (result.steps.empty() || (result.steps.front().second.empty() && result.steps.back().second.empty())) return;
    fmt::print("         steps of a change, ms after the square was painted (median, and the step's own share):\n");
    double before = 0;
    for (const auto& [name, ms] : result.steps) {
        // A step without figures leaves `before` alone, so the next share covers both: medians of
        // 4.0, none and 9.0 print +5.0 on the third line.
        if (ms.empty()) {
            fmt::print("           {:<26} -\n", name);
            continue;
        }
        // The share is a difference of two medians, each over its own step's changes, so it can be
        // negative.
        const double median = percentile(ms, 0.5);
        fmt::print("           {:<26} {:6.1f}  (+{:.1f})  [{} changes]\n", name, median, median - before, ms.size());
        before = median;
    }
}

} // namespace quorvane::latency
