#include "Platform/X11/X11ScreenCapture.hpp"

#include "Platform/Log.hpp"
#include "Platform/X11/X11Grabber.hpp"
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
#include <sys/timerfd.h>
#include <thread>
#include <unistd.h>

namespace quorvane::platform {

namespace {

using x11::Damage;
using x11::Grabber;
using x11::Reply;
using x11::XConnection;

// Picture numbers, one count for every stream of the process, so no two pictures of the process share one.
std::atomic<std::uint64_t> nextSerial{1};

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

// Draws the cursor picture (premultiplied ARGB) over the captured pixels; the screen's rectangle it covers.
std::optional<ScreenRect> drawCursor(XConnection& x, std::uint8_t* data, int stride, const ScreenRect& area) {
    Reply<xcb_xfixes_get_cursor_image_reply_t> cursor(
        xcb_xfixes_get_cursor_image_reply(x.get(), xcb_xfixes_get_cursor_image(x.get()), nullptr));
    if (!cursor) return std::nullopt;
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
    return x11::clipTo({cursor->x - cursor->xhot, cursor->y - cursor->yhot, cursor->width, cursor->height},
                       area);
}

std::uint64_t monotonicMicros() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000 + std::uint64_t(ts.tv_nsec) / 1000;
}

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
        if (x_->hasExtension(&xcb_xfixes_id)) {
            Reply<xcb_xfixes_query_version_reply_t> fv(
                xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
            hasFixes_ = fv != nullptr;
        }
        damageEvent_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event;
        if (hasFixes_) {
            region_ = xcb_generate_id(c);
            xcb_xfixes_create_region(c, region_, 0, nullptr);
        }
        watchDamage();
        grabber_.begin();
        // Size and place changes of the displays come as RandR events on this connection.
        if (callbacks_.onDisplayChanged && x_->hasExtension(&xcb_randr_id)) {
            randrEvent_ = xcb_get_extension_data(c, &xcb_randr_id)->first_event;
            xcb_randr_select_input(c, x_->root(),
                                   XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                       XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
            hasRandr_ = true;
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
        // The displays may have moved between the owner reading the area and this connection asking to hear
        // of changes (a session's display is arranged as the stream starts): what they are now is told once.
        if (hasRandr_) tellBounds();
        while (!stopping_) {
            // Collect what the server said.
            bool displaysChanged = false;
            while (auto* event = xcb_poll_for_event(c)) {
                const int type = event->response_type & 0x7F;
                if (type == damageEvent_ + XCB_DAMAGE_NOTIFY) {
                    if (!firstDamageMicros_) firstDamageMicros_ = monotonicMicros();
                    std::lock_guard guard(lock_);
                    dirty_ = true;
                    if (!hasFixes_) {
                        xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
                        const auto& area = reinterpret_cast<xcb_damage_notify_event_t*>(event)->area;
                        x11::addDamage(boxes_,
                                       std::vector<ScreenRect>{{area.x, area.y, area.width, area.height}});
                    }
                } else if (hasRandr_ && (type == randrEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                         type == randrEvent_ + XCB_RANDR_NOTIFY)) {
                    displaysChanged = true;
                }
                std::free(event);
            }
            // Its round trips may read events that then wait in the connection's queue, where the poll below
            // would not see them: a damage event lost so until the next change. They are collected first.
            if (displaysChanged) {
                tellBounds();
                continue;
            }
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
                Damage changed;
                {
                    std::lock_guard guard(lock_);
                    dirty_ = false;
                    if (!std::exchange(damagedAll_, false))
                        changed = std::exchange(boxes_, std::vector<ScreenRect>{});
                    boxes_ = std::vector<ScreenRect>{};
                }
                if (hasFixes_) {
                    auto region = takeRegion();
                    if (changed) changed = std::move(region);
                }
                xcb_flush(c);
                // The server said the screen changed, but what changed was taken with the picture before.
                if (changed && changed->empty() && undelivered_ && undelivered_->empty()) continue;
                if (capture(changed)) {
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

    // Watches the whole screen for changes, from now on. With XFixes: one event when the screen starts to
    // change, what changed read as a region when the picture is taken, rectangle by rectangle; without: every
    // growth of the damaged area is told, so the boxes told cover all that changed.
    void watchDamage() {
        auto* c = x_->get();
        if (damage_) xcb_damage_destroy(c, damage_);
        damage_ = xcb_generate_id(c);
        xcb_damage_create(c, damage_, x_->root(),
                          hasFixes_ ? XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY
                                    : XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
    }

    // Tells the owner the captured display's bounds when they differ from what it last heard.
    void tellBounds() {
        // A damage object keeps to the screen's size when it was made: a grown screen needs a new one, or
        // nothing that changes in the new part is ever told.
        if (x_->refreshScreenSize()) {
            watchDamage();
            std::lock_guard guard(lock_);
            dirty_ = true;
            damagedAll_ = true;
        }
        auto bounds = x_->liveBounds(config_.displayID);
        if (!bounds && !config_.onlyThisDisplay) bounds = x_->liveBounds(0);
        if (bounds == shownBounds_) return;
        shownBounds_ = bounds;
        // A display that moved without changing size (the session's display made the primary one, the other
        // outputs placed beside it) is followed here, whole: the picture is of the display, not of where it
        // was. A new size is the owner's to follow, with a stream of that size.
        if (bounds && bounds->width == area_.width && bounds->height == area_.height &&
            (bounds->x != area_.x || bounds->y != area_.y)) {
            area_ = *bounds;
            std::lock_guard guard(lock_);
            dirty_ = true;
            damagedAll_ = true;
        }
        callbacks_.onDisplayChanged(bounds);
    }

    void finish(CaptureStopReason reason, int code) {
        if (stopping_) return;
        platformLog("screen capture: the X stream ended (" + std::to_string(code) + ")");
        if (callbacks_.onStopped) callbacks_.onStopped(reason, code);
    }

    // What changed on the screen since the region was read last, read from the server (a round trip); the
    // damage is empty again after it, so later changes bring a new event.
    Damage takeRegion() {
        auto* c = x_->get();
        xcb_damage_subtract(c, damage_, XCB_NONE, region_);
        Reply<xcb_xfixes_fetch_region_reply_t> reply(
            xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, region_), nullptr));
        if (!reply) return std::nullopt;
        const auto* rects = xcb_xfixes_fetch_region_rectangles(reply.get());
        const int count = xcb_xfixes_fetch_region_rectangles_length(reply.get());
        Damage out = std::vector<ScreenRect>{};
        out->reserve(std::size_t(std::max(count, 0)));
        for (int i = 0; i < count; ++i)
            out->push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
        if (out->size() > 32) x11::addDamage(out, std::vector<ScreenRect>{});
        return out;
    }

    // `changed`: what changed on the screen since the last picture was taken; nothing means all may have.
    bool capture(const Damage& changed) {
        CaptureStreamConfig config;
        {
            std::lock_guard guard(lock_);
            config = config_;
        }
        // What no picture has shown yet, since the picture before could not be taken.
        x11::addDamage(undelivered_, changed);
        auto grabbed = grabber_.grab(area_, changed);
        if (!grabbed.data) {
            // Every buffer is still held downstream: the change is taken again next interval, not lost.
            if (grabbed.skipped) {
                std::lock_guard guard(lock_);
                dirty_ = true;
            } else {
                undelivered_.reset();
            }
            return grabbed.skipped;
        }
        std::uint8_t* data = grabbed.data;
        const ScreenRect area = grabbed.area;
        const int stride = area.width * 4;
        // Blacked-out windows and the drawn-in pointer: the picture differs from the screen there, now and
        // where they were in the picture before.
        std::vector<ScreenRect> overlay, blacked;
        if (config.hideOwnWindows) {
            const auto now = Clock::now();
            // A change inside a window thought ours is left out of the picture below: the list must be true
            // now.
            if (undelivered_ &&
                std::any_of(undelivered_->begin(), undelivered_->end(), [&](const ScreenRect& r) {
                    return std::any_of(ownWindows_.begin(), ownWindows_.end(),
                                       [&](const ScreenRect& w) { return x11::contains(w, r); });
                }))
                ownWindowsDue_ = now;
            if (now >= ownWindowsDue_) {
                ownWindows_.clear();
                for (auto w : x_->windowsOfProcess(static_cast<std::uint32_t>(::getpid())))
                    if (auto r = x_->viewableRect(w)) ownWindows_.push_back(*r);
                ownWindowsDue_ = now + std::chrono::milliseconds(250);
            }
            for (const auto& r : ownWindows_) {
                fillBlack(data, stride, area, r);
                if (auto clipped = x11::clipTo(r, area)) {
                    overlay.push_back(*clipped);
                    blacked.push_back(*clipped);
                }
            }
        }
        if (config.showsCursor && hasFixes_)
            if (auto drawn = drawCursor(*x_, data, stride, area)) overlay.push_back(*drawn);
        grabber_.overdrawn(overlay);
        Damage shown = std::exchange(undelivered_, std::vector<ScreenRect>{});
        // What changes inside a window that stays blacked out (a countdown ticking in our own window) shows
        // nothing new: no picture for it.
        if (shown && lastSerial_ != 0)
            std::erase_if(*shown, [&](const ScreenRect& r) {
                return std::any_of(blacked.begin(), blacked.end(), [&](const ScreenRect& w) {
                    return x11::contains(w, r) &&
                           std::find(lastBlacked_.begin(), lastBlacked_.end(), w) != lastBlacked_.end();
                });
            });
        x11::addDamage(shown, lastOverlay_);
        x11::addDamage(shown, overlay);
        lastOverlay_ = std::move(overlay);
        lastBlacked_ = std::move(blacked);
        if (shown && shown->empty() && lastSerial_ != 0) {
            firstDamageMicros_ = 0;
            return true;
        }

        auto picture = std::make_shared<PixelBuffer>();
        picture->width = area.width;
        picture->height = area.height;
        picture->stride = stride;
        picture->data = data;
        picture->owner = std::move(grabbed.owner);
        picture->serial = nextSerial++;
        picture->damagedMicros = std::exchange(firstDamageMicros_, 0);
        if (shown && lastSerial_ != 0) {
            std::vector<PixelRect> rects;
            for (const auto& r : *shown)
                if (auto clipped = x11::clipTo(r, area))
                    rects.push_back(
                        {clipped->x - area.x, clipped->y - area.y, clipped->width, clipped->height});
            picture->changed = std::move(rects);
            picture->changedSince = lastSerial_;
        }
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
    // Without XFixes regions: the boxes the damage events told since the last picture. Whether anything
    // else may have changed.
    Damage boxes_ = std::vector<ScreenRect>{};
    bool damagedAll_ = true;
    // The stream's thread only: the number of its last picture, the changes no picture has shown yet, the
    // rectangles drawn over in the last picture, and when the screen was first seen to change since it.
    std::uint64_t lastSerial_ = 0;
    Damage undelivered_ = std::vector<ScreenRect>{};
    std::vector<ScreenRect> lastOverlay_;
    // The blacked-out windows of the last picture.
    std::vector<ScreenRect> lastBlacked_;
    std::uint64_t firstDamageMicros_ = 0;
    CaptureStreamCallbacks callbacks_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex fdLock_;
    int wake_ = -1;
    int timer_ = -1;
    xcb_damage_damage_t damage_ = 0;
    xcb_xfixes_region_t region_ = 0;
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
        auto g = grabber_.grab(area_, std::nullopt);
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
