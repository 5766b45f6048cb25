#include "Platform/Wayland/WaylandDesktop.hpp"

#include "Platform/Log.hpp"
#include "Platform/Wayland/PipeWireStream.hpp"
#include "Platform/Wayland/WaylandState.hpp"
#include "Platform/X11/PngWriter.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorvane::platform {

namespace {

// This computer's own monitors, without the ones screen-cast streams made.
std::vector<MutterMonitor> ownMonitors() {
    auto all = mutterMonitors();
    std::erase_if(all, [](const MutterMonitor& m) { return m.product == "Virtual remote monitor"; });
    return all;
}

// Every display in the screen's coordinates: the virtual ones first from the left (the first is the main
// display, as a session's own display is), this computer's monitors to their right.
std::vector<DisplayInfo> listDisplays(WaylandState& state) {
    std::vector<DisplayInfo> out;
    int right = 0;
    {
        std::lock_guard guard(state.lock);
        for (const auto& [id, v] : state.virtuals) {
            if (!v.shown) continue;
            DisplayInfo d;
            d.id = id;
            d.uuid = fmt::format("quorvane-virtual-{}", id);
            d.x = right;
            d.width = v.width;
            d.height = v.height;
            d.mode = DisplayMode{1, v.width, v.height, v.width, v.height, 60};
            d.isMain = out.empty();
            d.vendor = 0x5156;
            d.product = 1;
            right += v.width;
            out.push_back(d);
        }
    }
    const bool virtualMain = !out.empty();
    const auto own = ownMonitors();
    int left = 0;
    for (const auto& m : own)
        left = std::min(left, m.x);
    for (std::size_t i = 0; i < own.size(); ++i) {
        DisplayInfo d;
        d.id = std::uint32_t(i + 1);
        d.uuid = own[i].connector;
        d.x = own[i].x - left + right;
        d.y = own[i].y;
        d.width = own[i].width;
        d.height = own[i].height;
        d.mode = DisplayMode{1, d.width, d.height, d.width, d.height, 60};
        d.isMain = !virtualMain && (own[i].primary || i == 0);
        out.push_back(d);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    // One main display only.
    bool seen = false;
    for (auto& d : out)
        if (d.isMain) d.isMain = !std::exchange(seen, true);
    return out;
}

std::optional<DisplayInfo> findDisplay(WaylandState& state, std::uint32_t id, bool fallBack) {
    const auto all = listDisplays(state);
    for (const auto& d : all)
        if (d.id == id) return d;
    if (!fallBack || all.empty()) return std::nullopt;
    for (const auto& d : all)
        if (d.isMain) return d;
    return all.front();
}

// Displays of the compositor: virtual monitors are sizes kept here until their stream shows them; the
// arrangement is this host's own view (the compositor places monitors itself), and gamma and display sleep
// have no interface here.
class WaylandDisplays final : public DisplayServer {
public:
    explicit WaylandDisplays(std::shared_ptr<WaylandState> state) : state_(std::move(state)) {}

    std::vector<DisplayInfo> online() override { return listDisplays(*state_); }
    std::vector<DisplayMode> modes(std::uint32_t display) override {
        for (const auto& d : online())
            if (d.id == display && d.mode) return {*d.mode};
        return {};
    }
    std::optional<std::uint32_t> createVirtual(const VirtualDisplayDescriptor& descriptor) override {
        std::lock_guard guard(state_->lock);
        const auto id = state_->nextVirtual++;
        state_->virtuals[id] = {std::max(1, std::min(descriptor.maxPixelsWide, 1280)),
                                std::max(1, std::min(descriptor.maxPixelsHigh, 720)), false};
        return id;
    }
    bool applySettings(std::uint32_t display, bool hiDPI, int pointsWide, int pointsHigh, double) override {
        const int scale = hiDPI ? 2 : 1;
        if (pointsWide <= 0 || pointsHigh <= 0 || pointsWide * scale > 16384 || pointsHigh * scale > 16384)
            return false;
        {
            std::lock_guard guard(state_->lock);
            auto found = state_->virtuals.find(display);
            if (found == state_->virtuals.end()) return false;
            found->second = {pointsWide * scale, pointsHigh * scale, true};
        }
        state_->changed();
        return true;
    }
    void destroyVirtual(std::uint32_t display) override {
        {
            std::lock_guard guard(state_->lock);
            state_->virtuals.erase(display);
        }
        state_->changed();
    }
    int configure(const DisplayConfiguration&) override { return 0; }
    std::optional<GammaRamp> gamma(std::uint32_t) override { return std::nullopt; }
    void darken(std::uint32_t) override {}
    // Nothing is darkened, and nothing says it was.
    bool setGamma(const GammaRamp&) override { return false; }
    std::optional<std::string> sleepDisplays() override {
        return std::string("the Wayland compositor offers no display sleep to other programs");
    }
    void setOnChange(std::function<void()> onChange) override {
        std::lock_guard guard(state_->lock);
        state_->onChange.push_back(std::move(onChange));
    }

private:
    const std::shared_ptr<WaylandState> state_;
};

// One display's stream: the compositor's session, and PipeWire's stream of its node once the compositor
// made it.
class WaylandStream final : public CaptureStream, public std::enable_shared_from_this<WaylandStream> {
public:
    WaylandStream(std::shared_ptr<WaylandState> state, DisplayInfo shown, CaptureStreamCallbacks callbacks)
        : state_(std::move(state)), shown_(std::move(shown)), callbacks_(std::move(callbacks)) {}

    ~WaylandStream() override { stop(); }

    std::optional<std::string> begin(const CaptureStreamConfig& config) {
        MutterSession::Source source;
        const bool isVirtual = shown_.id >= WaylandState::firstVirtual;
        if (isVirtual) {
            source.width = shown_.width;
            source.height = shown_.height;
        } else {
            source.connector = shown_.uuid;
        }
        std::weak_ptr<WaylandStream> weak = weak_from_this();
        MutterSession::Callbacks callbacks;
        callbacks.onStream = [weak, isVirtual](std::uint32_t node) {
            if (auto self = weak.lock()) self->streamMade(node, isVirtual);
        };
        callbacks.onClosed = [weak] {
            if (auto self = weak.lock()) self->ended(CaptureStopReason::userStopped, 0);
        };
        std::string why;
        auto session = MutterSession::start(source, !config.showsCursor, std::move(callbacks), why);
        if (!session) return "the Wayland compositor would not share the display: " + why;
        {
            std::lock_guard guard(lock_);
            session_ = session;
        }
        std::lock_guard guard(state_->lock);
        state_->session = session;
        state_->shownDisplay = shown_.id;
        state_->shownArea = {shown_.x, shown_.y, shown_.width, shown_.height};
        state_->pointer.reset();
        state_->cursorImage.reset();
        return std::nullopt;
    }

    void stop() override {
        std::shared_ptr<MutterSession> session;
        std::unique_ptr<PipeWireStream> pictures;
        {
            std::lock_guard guard(lock_);
            stopped_ = true;
            session = std::move(session_);
            pictures = std::move(pictures_);
        }
        pictures.reset();
        if (session) session->stop();
    }

    std::optional<std::string> update(const CaptureStreamConfig&) override { return std::nullopt; }

    // The displays changed: a stream of a display that changed size or went says so.
    void displaysChanged() {
        const auto now = findDisplay(*state_, shown_.id, false);
        if (now && now->width == shown_.width && now->height == shown_.height) return;
        if (callbacks_.onDisplayChanged)
            callbacks_.onDisplayChanged(
                now ? std::optional<ScreenRect>(ScreenRect{now->x, now->y, now->width, now->height})
                    : std::nullopt);
    }

private:
    void streamMade(std::uint32_t node, bool isVirtual) {
        std::weak_ptr<WaylandStream> weak = weak_from_this();
        PipeWireStream::Callbacks callbacks;
        callbacks.onFrame = [weak](PixelBufferRef picture) {
            if (auto self = weak.lock())
                if (self->callbacks_.onFrame) self->callbacks_.onFrame(std::move(picture), true);
        };
        callbacks.onCursor = [weak](std::optional<PointerLocation> at, std::optional<CursorImage> image) {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard guard(self->state_->lock);
            if (at) {
                at->x += self->shown_.x;
                at->y += self->shown_.y;
            }
            self->state_->pointer = at;
            if (image) self->state_->cursorImage = std::move(image);
        };
        callbacks.onError = [weak](const std::string& why) {
            if (auto self = weak.lock()) {
                platformLog("Wayland capture: " + why);
                self->ended(CaptureStopReason::failed, 1);
            }
        };
        std::string why;
        // A virtual monitor takes the size its reader asks for.
        auto pictures = isVirtual ? PipeWireStream::connect(node, shown_.width, shown_.height, callbacks, why)
                                  : PipeWireStream::connect(node, 0, 0, callbacks, why);
        if (!pictures) {
            platformLog("Wayland capture: " + why);
            return ended(CaptureStopReason::failed, 2);
        }
        std::lock_guard guard(lock_);
        if (!stopped_) pictures_ = std::move(pictures);
    }

    void ended(CaptureStopReason reason, int code) {
        {
            std::lock_guard guard(lock_);
            if (stopped_ || endTold_) return;
            endTold_ = true;
        }
        if (callbacks_.onStopped) callbacks_.onStopped(reason, code);
    }

    const std::shared_ptr<WaylandState> state_;
    const DisplayInfo shown_;
    const CaptureStreamCallbacks callbacks_;
    std::mutex lock_;
    std::shared_ptr<MutterSession> session_;
    std::unique_ptr<PipeWireStream> pictures_;
    bool stopped_ = false;
    bool endTold_ = false;
};

class WaylandCapture final : public ScreenCapture {
public:
    explicit WaylandCapture(std::shared_ptr<WaylandState> state) : state_(std::move(state)) {
        std::lock_guard guard(state_->lock);
        state_->onChange.push_back([weakState = std::weak_ptr<WaylandState>(state_), this] {
            (void)weakState;
            std::vector<std::shared_ptr<WaylandStream>> live;
            {
                std::lock_guard guard(streamsLock_);
                std::erase_if(streams_, [](const auto& w) { return w.expired(); });
                for (const auto& w : streams_)
                    if (auto s = w.lock()) live.push_back(s);
            }
            for (const auto& s : live)
                s->displaysChanged();
        });
    }

    std::variant<std::shared_ptr<CaptureStream>, std::string>
    startStream(const CaptureStreamConfig& config, CaptureStreamCallbacks callbacks) override {
        const auto shown =
            findDisplay(*state_, config.displayID, !config.onlyThisDisplay || config.displayID == 0);
        if (!shown) return std::string("the display is not shown");
        auto stream = std::make_shared<WaylandStream>(state_, *shown, std::move(callbacks));
        if (auto why = stream->begin(config)) return *why;
        std::lock_guard guard(streamsLock_);
        streams_.push_back(stream);
        return std::shared_ptr<CaptureStream>(stream);
    }

    std::optional<ScreenRect> displayBounds(std::uint32_t displayID, bool fallBack) override {
        const auto d = findDisplay(*state_, displayID, fallBack);
        if (!d) return std::nullopt;
        return ScreenRect{d->x, d->y, d->width, d->height};
    }

private:
    const std::shared_ptr<WaylandState> state_;
    std::mutex streamsLock_;
    std::vector<std::weak_ptr<WaylandStream>> streams_;
};

// The cursor as the running stream's metadata last told it.
class WaylandCursor final : public CursorSource {
public:
    explicit WaylandCursor(std::shared_ptr<WaylandState> state) : state_(std::move(state)) {}

    std::optional<PointerLocation> pointer() override {
        std::lock_guard guard(state_->lock);
        return state_->pointer;
    }
    std::optional<ScreenRect> displayBounds(std::uint32_t id) override {
        {
            // The shown display's area is the stream's, in which the cursor's places are told. Asked at every
            // tick of the cursor: a question to the compositor each time would cost it a reply naming every
            // monitor and mode, a hundred times a second.
            std::lock_guard guard(state_->lock);
            if (!state_->session.expired() && state_->shownDisplay == id) return state_->shownArea;
        }
        const auto d = findDisplay(*state_, id, id == 0);
        if (!d) return std::nullopt;
        return ScreenRect{d->x, d->y, d->width, d->height};
    }
    std::optional<CursorImage> image() override {
        std::lock_guard guard(state_->lock);
        return state_->cursorImage;
    }
    std::optional<Bytes> png(const CursorImage& image) override {
        if (image.width <= 0 || image.height <= 0 ||
            image.pixels.size() < static_cast<std::size_t>(image.width) * image.height)
            return std::nullopt;
        std::vector<std::uint8_t> rgba(image.pixels.size() * 4);
        for (std::size_t i = 0; i < image.pixels.size(); ++i) {
            const std::uint32_t p = image.pixels[i];
            const std::uint32_t a = p >> 24;
            auto straight = [a](std::uint32_t c) {
                return static_cast<std::uint8_t>(a ? std::min<std::uint32_t>(255, (c * 255 + a / 2) / a) : 0);
            };
            rgba[i * 4] = straight((p >> 16) & 0xFF);
            rgba[i * 4 + 1] = straight((p >> 8) & 0xFF);
            rgba[i * 4 + 2] = straight(p & 0xFF);
            rgba[i * 4 + 3] = static_cast<std::uint8_t>(a);
        }
        return encodePngRGBA(image.width, image.height, rgba.data(), image.width * 4);
    }

private:
    const std::shared_ptr<WaylandState> state_;
};

class Desktop final : public WaylandDesktop {
public:
    Desktop()
        : state_(std::make_shared<WaylandState>()), displays_(std::make_shared<WaylandDisplays>(state_)),
          capture_(std::make_shared<WaylandCapture>(state_)),
          cursor_(std::make_shared<WaylandCursor>(state_)) {}

    std::shared_ptr<DisplayServer> displays() override { return displays_; }
    std::shared_ptr<ScreenCapture> capture() override { return capture_; }
    std::shared_ptr<CursorSource> cursor() override { return cursor_; }
    Input input() override { return {makeWaylandPoster(state_), makeWaylandKeyboard()}; }

private:
    const std::shared_ptr<WaylandState> state_;
    const std::shared_ptr<DisplayServer> displays_;
    const std::shared_ptr<ScreenCapture> capture_;
    const std::shared_ptr<CursorSource> cursor_;
};

} // namespace

std::shared_ptr<WaylandDesktop> WaylandDesktop::shared() {
    static const auto one = std::make_shared<Desktop>();
    return one;
}

} // namespace quorvane::platform
