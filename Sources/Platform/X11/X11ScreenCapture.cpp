#include "Platform/X11/X11ScreenCapture.hpp"

#include "Platform/Log.hpp"
#include "Platform/X11/XConnection.hpp"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/timerfd.h>
#include <thread>
#include <unistd.h>

namespace quorvane::platform {

namespace {

using x11::Reply;
using x11::XConnection;

// Picture numbers, one count for every stream of the process: a gap tells an encoder that it missed one.
std::atomic<std::uint64_t> nextSerial{1};

// One shared-memory segment the server writes pictures into. Removed from the system as soon as both sides
// are attached, so nothing is left behind when the process dies.
struct Segment {
    int id = -1;
    std::uint8_t* addr = nullptr;
    std::size_t size = 0;
    xcb_shm_seg_t seg = 0;
    ~Segment() {
        if (addr) ::shmdt(addr);
    }
};

std::shared_ptr<Segment> makeSegment(XConnection& x, std::size_t size) {
    auto s = std::make_shared<Segment>();
    s->id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (s->id < 0) return nullptr;
    void* addr = ::shmat(s->id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        ::shmctl(s->id, IPC_RMID, nullptr);
        return nullptr;
    }
    s->addr = static_cast<std::uint8_t*>(addr);
    s->size = size;
    s->seg = xcb_generate_id(x.get());
    xcb_generic_error_t* error =
        xcb_request_check(x.get(), xcb_shm_attach_checked(x.get(), s->seg, s->id, 0));
    ::shmctl(s->id, IPC_RMID, nullptr);
    if (error) {
        std::free(error);
        return nullptr;
    }
    return s;
}

void fillBlack(std::uint8_t* data, int stride, const ScreenRect& area, const ScreenRect& window) {
    const int x0 = std::max(window.x, area.x) - area.x,
              x1 = std::min(window.x + window.width, area.x + area.width) - area.x;
    const int y0 = std::max(window.y, area.y) - area.y,
              y1 = std::min(window.y + window.height, area.y + area.height) - area.y;
    if (x0 >= x1 || y0 >= y1) return;
    for (int y = y0; y < y1; ++y)
        std::memset(data + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x0) * 4, 0,
                    static_cast<std::size_t>(x1 - x0) * 4);
}

// Draws the cursor picture (premultiplied ARGB) over the captured pixels.
void drawCursor(XConnection& x, std::uint8_t* data, int stride, const ScreenRect& area) {
    Reply<xcb_xfixes_get_cursor_image_reply_t> cursor(
        xcb_xfixes_get_cursor_image_reply(x.get(), xcb_xfixes_get_cursor_image(x.get()), nullptr));
    if (!cursor) return;
    const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
    const int left = cursor->x - cursor->xhot - area.x, top = cursor->y - cursor->yhot - area.y;
    for (int cy = 0; cy < cursor->height; ++cy) {
        const int y = top + cy;
        if (y < 0 || y >= area.height) continue;
        for (int cx = 0; cx < cursor->width; ++cx) {
            const int px = left + cx;
            if (px < 0 || px >= area.width) continue;
            const std::uint32_t p = pixels[cy * cursor->width + cx];
            const std::uint32_t a = p >> 24;
            if (!a) continue;
            std::uint8_t* d = data + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(px) * 4;
            for (int c = 0; c < 3; ++c) {
                const std::uint32_t src = (p >> (8 * c)) & 0xFF;
                d[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, src + d[c] * (255 - a) / 255));
            }
        }
    }
}

// Takes pictures of an area into a small pool of shared segments; a picture's segment is reused only once
// every holder of the picture let it go.
class Grabber {
public:
    explicit Grabber(XConnection& x) : x_(x) {}

    void begin() {
        auto* c = x_.get();
        hasShm_ = x_.hasExtension(&xcb_shm_id);
        if (hasShm_) {
            Reply<xcb_shm_query_version_reply_t> sv(
                xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
            hasShm_ = sv != nullptr;
        }
    }
    bool usesSharedMemory() const { return hasShm_; }

    struct Grabbed {
        std::uint8_t* data = nullptr;
        std::shared_ptr<const void> owner;
        ScreenRect area;
        // No picture, but not for a failure: every buffer is still held downstream.
        bool skipped = false;
    };

    Grabbed grab(ScreenRect area) {
        auto* c = x_.get();
        Grabbed out;
        const ScreenRect screen = x_.screenRect();
        area.width = std::min(area.width, screen.width - area.x);
        area.height = std::min(area.height, screen.height - area.y);
        if (area.width <= 0 || area.height <= 0) return out;
        const int stride = area.width * 4;
        const std::size_t size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(area.height);
        out.area = area;
        if (hasShm_) {
            auto segment = freeSegment(size);
            if (!segment) {
                out.skipped = true;
                return out;
            }
            Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
                c,
                xcb_shm_get_image(c, x_.root(), static_cast<std::int16_t>(area.x),
                                  static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                                  static_cast<std::uint16_t>(area.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                  segment->seg, 0),
                nullptr));
            if (!reply) return out;
            out.data = segment->addr;
            out.owner = segment;
            return out;
        }
        Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, x_.root(), static_cast<std::int16_t>(area.x),
                          static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                          static_cast<std::uint16_t>(area.height), ~0u),
            nullptr));
        if (!reply || static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < size) return out;
        auto copy = std::make_shared<std::vector<std::uint8_t>>(xcb_get_image_data(reply.get()),
                                                                xcb_get_image_data(reply.get()) + size);
        out.data = copy->data();
        out.owner = copy;
        return out;
    }

private:
    // A free segment of the picture's size, made when none is free; null when too many are out.
    std::shared_ptr<Segment> freeSegment(std::size_t size) {
        std::erase_if(segments_, [&](const auto& s) { return s->size != size && s.use_count() == 1; });
        for (auto& s : segments_)
            if (s.use_count() == 1) return s;
        if (segments_.size() >= 8) return nullptr;
        auto s = makeSegment(x_, size);
        if (s) segments_.push_back(s);
        return s;
    }

    XConnection& x_;
    bool hasShm_ = false;
    std::vector<std::shared_ptr<Segment>> segments_;
};

class X11Stream final : public CaptureStream, public std::enable_shared_from_this<X11Stream> {
public:
    X11Stream(std::unique_ptr<XConnection> x, ScreenRect area, CaptureStreamConfig config,
              CaptureStreamCallbacks callbacks)
        : x_(std::move(x)), grabber_(*x_), area_(area), shownBounds_(area), config_(config),
          callbacks_(std::move(callbacks)) {}

    ~X11Stream() override { stop(); }

    std::optional<std::string> begin() {
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (wake_ < 0 || timer_ < 0) return std::string("no event descriptors");
        auto* c = x_->get();
        const xcb_setup_t* setup = xcb_get_setup(c);
        bool bpp32 = false;
        for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
            if (f.data->depth == x_->screen()->root_depth && f.data->bits_per_pixel == 32) bpp32 = true;
        if (!bpp32 || x_->screen()->root_depth < 24) return std::string("the X screen is not 24-bit colour");
        if (!x_->hasExtension(&xcb_damage_id)) return std::string("the X server has no DAMAGE extension");
        Reply<xcb_damage_query_version_reply_t> dv(
            xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        if (!dv) return std::string("the X server's DAMAGE extension does not answer");
        damageEvent_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event;
        damage_ = xcb_generate_id(c);
        // Every growth of the damaged area is told, so the rows told cover all that changed.
        xcb_damage_create(c, damage_, x_->root(), XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
        grabber_.begin();
        // Size and place changes of the displays come as RandR events on this connection.
        if (callbacks_.onDisplayChanged && x_->hasExtension(&xcb_randr_id)) {
            randrEvent_ = xcb_get_extension_data(c, &xcb_randr_id)->first_event;
            xcb_randr_select_input(c, x_->root(),
                                   XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                       XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
            hasRandr_ = true;
        }
        if (x_->hasExtension(&xcb_xfixes_id)) {
            Reply<xcb_xfixes_query_version_reply_t> fv(
                xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
            hasFixes_ = fv != nullptr;
        }
        xcb_flush(c);
        thread_ = std::thread([self = shared_from_this()] { self->run(); });
        return std::nullopt;
    }

    void stop() override {
        if (stopping_.exchange(true)) return;
        if (wake_ >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
        }
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id())
                thread_.detach();
            else
                thread_.join();
        }
        closeFds();
    }

    std::optional<std::string> update(const CaptureStreamConfig& config) override {
        {
            std::lock_guard guard(lock_);
            config_.showsCursor = config.showsCursor;
            config_.hideOwnWindows = config.hideOwnWindows;
            config_.minimumFrameInterval = config.minimumFrameInterval;
            dirty_ = true;
            damagedAll_ = true;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
        return std::nullopt;
    }

private:
    void closeFds() {
        std::lock_guard guard(fdLock_);
        if (wake_ >= 0 && !thread_.joinable()) {
            ::close(wake_);
            ::close(timer_);
            wake_ = timer_ = -1;
        }
    }

    using Clock = std::chrono::steady_clock;

    void run() {
        auto* c = x_->get();
        Clock::time_point nextAllowed{};
        int failures = 0;
        while (!stopping_) {
            // Collect what the server said.
            bool displaysChanged = false;
            while (auto* event = xcb_poll_for_event(c)) {
                const int type = event->response_type & 0x7F;
                if (type == damageEvent_ + XCB_DAMAGE_NOTIFY) {
                    xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
                    const auto& area = reinterpret_cast<xcb_damage_notify_event_t*>(event)->area;
                    std::lock_guard guard(lock_);
                    dirty_ = true;
                    damaged(area.y, area.y + area.height);
                } else if (hasRandr_ && (type == randrEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                         type == randrEvent_ + XCB_RANDR_NOTIFY)) {
                    displaysChanged = true;
                }
                std::free(event);
            }
            if (displaysChanged) tellBounds();
            if (x_->hasError()) {
                finish(CaptureStopReason::failed, 1);
                return;
            }
            bool dirty;
            Duration interval;
            {
                std::lock_guard guard(lock_);
                dirty = dirty_;
                interval = config_.minimumFrameInterval;
            }
            const auto now = Clock::now();
            if (dirty && now >= nextAllowed) {
                std::optional<std::pair<int, int>> rows;
                {
                    std::lock_guard guard(lock_);
                    dirty_ = false;
                    if (!std::exchange(damagedAll_, false)) rows = damagedRows_;
                    damagedRows_ = {0, 0};
                }
                xcb_flush(c);
                if (capture(rows)) {
                    failures = 0;
                } else if (++failures >= 3) {
                    finish(CaptureStopReason::failed, 2);
                    return;
                } else {
                    std::lock_guard guard(lock_);
                    dirty_ = true;
                    damagedAll_ = true;
                }
                nextAllowed = now + interval;
                continue;
            }
            if (dirty) {
                itimerspec when{};
                const auto wait =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(nextAllowed - now).count();
                when.it_value.tv_sec = wait / 1'000'000'000;
                when.it_value.tv_nsec = std::max<long>(1, wait % 1'000'000'000);
                ::timerfd_settime(timer_, 0, &when, nullptr);
            }
            xcb_flush(c);
            pollfd fds[3] = {
                {xcb_get_file_descriptor(c), POLLIN, 0}, {wake_, POLLIN, 0}, {timer_, POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0 && errno != EINTR) {
                finish(CaptureStopReason::failed, 3);
                return;
            }
            std::uint64_t drainValue;
            if (fds[1].revents & POLLIN) [[maybe_unused]]
                auto n = ::read(wake_, &drainValue, sizeof drainValue);
            if (fds[2].revents & POLLIN) [[maybe_unused]]
                auto n = ::read(timer_, &drainValue, sizeof drainValue);
        }
    }

    // Tells the owner the captured display's bounds when they differ from what it last heard.
    void tellBounds() {
        auto bounds = x_->liveBounds(config_.displayID);
        if (!bounds && !config_.onlyThisDisplay) bounds = x_->liveBounds(0);
        if (bounds == shownBounds_) return;
        shownBounds_ = bounds;
        callbacks_.onDisplayChanged(bounds);
    }

    void finish(CaptureStopReason reason, int code) {
        if (stopping_) return;
        platformLog("screen capture: the X stream ended (" + std::to_string(code) + ")");
        if (callbacks_.onStopped) callbacks_.onStopped(reason, code);
    }

    // Under `lock_`: rows of the root that changed, in [top, bottom).
    void damaged(int top, int bottom) {
        if (bottom <= top) return;
        if (damagedRows_.first >= damagedRows_.second)
            damagedRows_ = {top, bottom};
        else
            damagedRows_ = {std::min(damagedRows_.first, top), std::max(damagedRows_.second, bottom)};
    }

    // `rows`: the root's rows damaged since the last picture; nothing means all may have changed.
    bool capture(std::optional<std::pair<int, int>> rows) {
        CaptureStreamConfig config;
        {
            std::lock_guard guard(lock_);
            config = config_;
        }
        auto grabbed = grabber_.grab(area_);
        if (!grabbed.data) {
            // Every buffer is still held downstream: the change is taken again next interval, not lost.
            if (grabbed.skipped) {
                std::lock_guard guard(lock_);
                dirty_ = true;
                damagedAll_ = true;
            }
            return grabbed.skipped;
        }
        std::uint8_t* data = grabbed.data;
        const ScreenRect area = grabbed.area;
        const int stride = area.width * 4;
        if (config.hideOwnWindows) {
            const auto now = Clock::now();
            if (now >= ownWindowsDue_) {
                ownWindows_.clear();
                for (auto w : x_->windowsOfProcess(static_cast<std::uint32_t>(::getpid())))
                    if (auto r = x_->viewableRect(w)) ownWindows_.push_back(*r);
                ownWindowsDue_ = now + std::chrono::milliseconds(250);
            }
            for (const auto& r : ownWindows_)
                fillBlack(data, stride, area, r);
        }
        if (config.showsCursor && hasFixes_) drawCursor(*x_, data, stride, area);

        auto picture = std::make_shared<PixelBuffer>();
        picture->width = area.width;
        picture->height = area.height;
        picture->stride = stride;
        picture->data = data;
        picture->owner = std::move(grabbed.owner);
        picture->serial = nextSerial++;
        // Drawn-in pointers and blacked-out windows change rows that no damage tells of.
        if (rows && lastSerial_ != 0 && picture->serial == lastSerial_ + 1 && !config.showsCursor &&
            !config.hideOwnWindows)
            picture->changedRows = std::make_pair(std::clamp(rows->first - area.y, 0, area.height),
                                                  std::clamp(rows->second - area.y, 0, area.height));
        lastSerial_ = picture->serial;
        if (callbacks_.onFrame) callbacks_.onFrame(std::move(picture), true);
        return true;
    }

    std::unique_ptr<XConnection> x_;
    Grabber grabber_;
    ScreenRect area_;
    // The stream's thread only.
    std::optional<ScreenRect> shownBounds_;
    std::mutex lock_;
    CaptureStreamConfig config_;
    bool dirty_ = true;
    // The root's rows damaged since the last picture, and whether anything else may have changed.
    std::pair<int, int> damagedRows_{0, 0};
    bool damagedAll_ = true;
    // The stream's thread only: the number of its last picture.
    std::uint64_t lastSerial_ = 0;
    CaptureStreamCallbacks callbacks_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex fdLock_;
    int wake_ = -1;
    int timer_ = -1;
    xcb_damage_damage_t damage_ = 0;
    std::uint8_t damageEvent_ = 0;
    std::uint8_t randrEvent_ = 0;
    bool hasRandr_ = false;
    bool hasFixes_ = false;
    std::vector<ScreenRect> ownWindows_;
    Clock::time_point ownWindowsDue_{};
};

class X11ScreenCapture final : public ScreenCapture {
public:
    explicit X11ScreenCapture(std::string displayName) : displayName_(std::move(displayName)) {}

    std::variant<std::shared_ptr<CaptureStream>, std::string>
    startStream(const CaptureStreamConfig& config, CaptureStreamCallbacks callbacks) override {
        std::string error;
        auto x = XConnection::open(displayName_, error);
        if (!x) return error;
        auto area = x->displayBounds(config.displayID);
        if (!area && !config.onlyThisDisplay) area = x->screenRect();
        if (!area) return std::string("no display to capture");
        auto stream = std::make_shared<X11Stream>(std::move(x), *area, config, std::move(callbacks));
        if (auto failure = stream->begin()) return *failure;
        return std::shared_ptr<CaptureStream>(stream);
    }

    std::optional<ScreenRect> displayBounds(std::uint32_t displayID, bool fallBack) override {
        std::string error;
        auto x = XConnection::open(displayName_, error);
        if (!x) return std::nullopt;
        auto area = x->displayBounds(displayID);
        if (!area && fallBack) area = x->screenRect();
        return area;
    }

private:
    std::string displayName_;
};

} // namespace

std::shared_ptr<ScreenCapture> makeX11ScreenCapture(std::string displayName) {
    return std::make_shared<X11ScreenCapture>(std::move(displayName));
}

namespace {
class X11Grabber final : public ScreenGrabber {
public:
    X11Grabber(std::unique_ptr<XConnection> x, ScreenRect area)
        : x_(std::move(x)), grabber_(*x_), area_(area) {
        grabber_.begin();
    }
    PixelBufferRef grab() override {
        auto g = grabber_.grab(area_);
        if (!g.data) return nullptr;
        auto picture = std::make_shared<PixelBuffer>();
        picture->width = g.area.width;
        picture->height = g.area.height;
        picture->stride = g.area.width * 4;
        picture->data = g.data;
        picture->owner = std::move(g.owner);
        return picture;
    }
    bool usesSharedMemory() const override { return grabber_.usesSharedMemory(); }

private:
    std::unique_ptr<XConnection> x_;
    Grabber grabber_;
    ScreenRect area_;
};
} // namespace

std::unique_ptr<ScreenGrabber> makeX11Grabber(const std::string& displayName, ScreenRect area) {
    std::string error;
    auto x = XConnection::open(displayName, error);
    if (!x) return nullptr;
    return std::make_unique<X11Grabber>(std::move(x), area);
}

std::optional<std::string> checkX11ScreenReadable(const std::string& displayName) {
    std::string error;
    auto x = XConnection::open(displayName, error);
    if (!x) return error;
    auto* c = x->get();
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, x->root(), 0, 0, 1, 1, ~0u), nullptr));
    if (!reply) return std::string("the X server refused to give the screen's picture");
    return std::nullopt;
}

} // namespace quorvane::platform
