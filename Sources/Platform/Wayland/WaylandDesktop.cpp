#include "Platform/Wayland/WaylandDesktop.hpp"

#include "Platform/Log.hpp"
#include "Platform/Wayland/MutterConnection.hpp"
#include "Platform/Wayland/PipeWireStream.hpp"
#include "Platform/Wayland/WaylandState.hpp"
#include "Platform/X11/PngWriter.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <set>

namespace quorvane::platform {

namespace {

// A virtual display's session being stopped, and what its monitor waits for before it may go.
struct Retiring {
    std::shared_ptr<MutterSession> session;
    std::uint32_t id = 0;
    std::chrono::steady_clock::time_point started, stopping = std::chrono::steady_clock::now();
    std::mutex lock;
    // The stream of the session's node, kept while it may yet make the monitor (the compositor makes it once
    // the reader's format is agreed, and shows it in the first picture), and whether its node came.
    std::unique_ptr<PipeWireStream> pictures;
    bool noded = false;
    std::atomic<bool> pictured{false};
    bool toldWaiting = false;
};

// How much longer `r`'s session runs before its monitor may go, or none: while its stream may still make the
// monitor (its node came, no picture yet); until the monitor has shown a while; and, where this process's
// windows are on the compositor, until their toolkit has taken in every monitor on now. The compositor
// answers a toolkit binding an output it has just taken away with an event for a screen the toolkit
// has deleted (Qt 6.4 crashes on it), so nothing here goes by a timer alone.
std::chrono::milliseconds retiringLeft(Retiring& r, WaylandState& state) {
    using std::chrono::milliseconds;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard guard(r.lock);
        const bool making = r.noded && !r.pictured;
        if (making && now - r.stopping < WaylandState::firstPicturePatience) return milliseconds{50};
        r.pictures.reset();
    }
    const auto settle = settlingLeft(state, r.id, r.started);
    if (settle.count() > 0) return settle;
    {
        std::lock_guard guard(state.lock);
        if (!state.toolkitOutputs || now - r.stopping >= WaylandState::toolkitPatience) return milliseconds{0};
    }
    // Read afresh: the monitor may have come since the compositor last said its monitors changed.
    const auto read = readMutterDisplays();
    if (!read) return milliseconds{0};
    std::vector<std::string> missing;
    {
        std::lock_guard guard(state.lock);
        for (const auto& l : read->logical)
            for (const auto& connector : l.monitors)
                if (!toolkitHas(state, connector)) missing.push_back(connector);
    }
    if (missing.empty()) return milliseconds{0};
    std::lock_guard guard(r.lock);
    if (!r.toldWaiting)
        platformLog(fmt::format("displays: a session's monitor goes once this app's windows have taken in {}",
                                fmt::join(missing, ", ")));
    r.toldWaiting = true;
    return milliseconds{100};
}

// Stops `r`'s session once its monitor may go, looking again until it may.
void retire(const std::shared_ptr<Retiring>& r, const std::shared_ptr<WaylandState>& state) {
    const auto wait = retiringLeft(*r, *state);
    std::string why;
    const auto connection = wait.count() > 0 ? MutterConnection::shared(why) : nullptr;
    if (!connection) return r->session->stop();
    connection->later([r, state] { retire(r, state); }, wait);
}

// One display's stream: the compositor's session, and PipeWire's stream of its node once the compositor
// made it.
class WaylandStream final : public CaptureStream, public std::enable_shared_from_this<WaylandStream> {
public:
    WaylandStream(std::shared_ptr<WaylandState> state, DisplayInfo shown, CaptureStreamCallbacks callbacks)
        : state_(std::move(state)), shown_(std::move(shown)), callbacks_(std::move(callbacks)),
          // The display in pixels (its place on the screen is in the compositor's layout coordinates).
          pixels_(shown_.mode ? std::pair{shown_.mode->pixelsWide, shown_.mode->pixelsHigh}
                              : std::pair{shown_.width, shown_.height}) {}

    ~WaylandStream() override { stop(); }

    std::optional<std::string> begin(const CaptureStreamConfig& config) {
        MutterSession::Source source;
        const bool isVirtual = shown_.id >= WaylandState::firstVirtual;
        if (isVirtual) {
            source.width = pixels_.first;
            source.height = pixels_.second;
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
        state_->shownPixels = pixels_;
        state_->pointer.reset();
        state_->cursorImage.reset();
        return std::nullopt;
    }

    void stop() override {
        std::shared_ptr<MutterSession> session;
        std::unique_ptr<PipeWireStream> pictures;
        const bool isVirtual = shown_.id >= WaylandState::firstVirtual;
        {
            std::lock_guard guard(lock_);
            if (stopped_) return;
            stopped_ = true;
            session = std::move(session_);
            pictures = std::move(pictures_);
            // A virtual display's monitor goes once it may (a new size comes as a new monitor): its session
            // and stream are handed over here, where a stream connecting now finds them.
            if (isVirtual && session) {
                std::lock_guard retiring(retiring_->lock);
                retiring_->session = session;
                retiring_->id = shown_.id;
                retiring_->started = started_;
                retiring_->stopping = std::chrono::steady_clock::now();
                retiring_->pictures = std::move(pictures);
            }
        }
        if (!session) return;
        if (isVirtual) return retire(retiring_, state_);
        pictures.reset();
        session->stop();
    }

    std::optional<std::string> update(const CaptureStreamConfig&) override { return std::nullopt; }

    // The displays changed: a stream of a display that changed size or went says so, and one whose
    // compositor arranged its monitors anew awaits a picture of the display as it stands now.
    void displaysChanged() {
        std::uint64_t changes = 0;
        {
            std::lock_guard guard(state_->lock);
            changes = state_->changes;
        }
        {
            std::lock_guard guard(lock_);
            if (pictures_ && changes != seenChanges_) pictures_->expectPicture();
            seenChanges_ = changes;
        }
        const auto now = findDisplay(*state_, shown_.id, false);
        if (now && now->width == shown_.width && now->height == shown_.height) return;
        if (callbacks_.onDisplayChanged)
            callbacks_.onDisplayChanged(
                now ? std::optional<ScreenRect>(ScreenRect{now->x, now->y, now->width, now->height})
                    : std::nullopt);
    }

    // The host pressed one of the desktop's shortcuts: a picture of what it did is awaited once the
    // compositor's animation of it is over.
    void shortcutPressed() {
        std::lock_guard guard(lock_);
        if (pictures_) pictures_->expectPicture(true);
    }

private:
    void streamMade(std::uint32_t node, bool isVirtual) {
        {
            std::lock_guard guard(retiring_->lock);
            retiring_->noded = true;
        }
        std::weak_ptr<WaylandStream> weak = weak_from_this();
        PipeWireStream::Callbacks callbacks;
        callbacks.onFrame = [weak, retiring = retiring_](PixelBufferRef picture) {
            retiring->pictured = true;
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard guard(self->lock_);
                if (self->stopped_) return;
            }
            if (self->callbacks_.onFrame) self->callbacks_.onFrame(std::move(picture), true);
        };
        callbacks.onCursor = [weak](std::optional<PointerLocation> at, std::optional<CursorImage> image) {
            auto self = weak.lock();
            if (!self) return;
            std::vector<std::shared_ptr<std::function<bool(bool)>>> tell;
            const bool shape = image.has_value();
            {
                std::lock_guard guard(self->state_->lock);
                if (at) {
                    // From the stream's pixels to the screen's coordinates.
                    at->x = at->x * self->shown_.width / std::max(1, self->pixels_.first) + self->shown_.x;
                    at->y = at->y * self->shown_.height / std::max(1, self->pixels_.second) + self->shown_.y;
                }
                // Every buffer carries the cursor: only a move or a new picture is told.
                const auto& was = self->state_->pointer;
                const bool moved = at.has_value() != was.has_value() ||
                                   (at && (at->x != was->x || at->y != was->y));
                self->state_->pointer = at;
                if (image) self->state_->cursorImage = std::move(image);
                if (moved || shape) tell = self->state_->onCursor;
            }
            std::vector<std::shared_ptr<std::function<bool(bool)>>> gone;
            for (const auto& f : tell)
                if (!(*f)(shape)) gone.push_back(f);
            if (gone.empty()) return;
            std::lock_guard guard(self->state_->lock);
            std::erase_if(self->state_->onCursor, [&](const auto& f) {
                return std::find(gone.begin(), gone.end(), f) != gone.end();
            });
        };
        callbacks.onError = [weak](const std::string& why) {
            if (auto self = weak.lock()) {
                platformLog("Wayland capture: " + why);
                self->ended(CaptureStopReason::failed, 1);
            }
        };
        std::string why;
        // A virtual monitor takes the size its reader asks for.
        auto pictures = isVirtual
                            ? PipeWireStream::connect(node, pixels_.first, pixels_.second, callbacks, why)
                            : PipeWireStream::connect(node, 0, 0, callbacks, why);
        if (!pictures) {
            platformLog("Wayland capture: " + why);
            return ended(CaptureStopReason::failed, 2);
        }
        {
            std::lock_guard guard(lock_);
            if (!stopped_) {
                pictures_ = std::move(pictures);
                return;
            }
            // Stopped while it connected: kept while its session is retired, as it may yet make the monitor.
            std::lock_guard retiring(retiring_->lock);
            if (retiring_->session) retiring_->pictures = std::move(pictures);
        }
        // Else it ends here, outside the locks its pictures' callbacks take.
        pictures.reset();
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
    const std::pair<int, int> pixels_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::mutex lock_;
    std::shared_ptr<MutterSession> session_;
    std::unique_ptr<PipeWireStream> pictures_;
    const std::shared_ptr<Retiring> retiring_ = std::make_shared<Retiring>();
    // The count of the compositor's changes when this stream last heard of the displays.
    std::uint64_t seenChanges_ = 0;
    bool stopped_ = false;
    bool endTold_ = false;
};

class WaylandCapture final : public ScreenCapture {
public:
    explicit WaylandCapture(std::shared_ptr<WaylandState> state) : state_(std::move(state)) {
        std::lock_guard guard(state_->lock);
        state_->onChange.push_back([this] {
            for (const auto& s : live())
                s->displaysChanged();
        });
        state_->onPressed = [this] {
            for (const auto& s : live())
                s->shortcutPressed();
        };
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
    // The streams that are still going.
    std::vector<std::shared_ptr<WaylandStream>> live() {
        std::vector<std::shared_ptr<WaylandStream>> going;
        std::lock_guard guard(streamsLock_);
        std::erase_if(streams_, [](const auto& w) { return w.expired(); });
        for (const auto& w : streams_)
            if (auto s = w.lock()) going.push_back(s);
        return going;
    }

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
    bool watch(std::function<bool(bool shape)> changed) override {
        std::lock_guard guard(state_->lock);
        state_->onCursor.push_back(std::make_shared<std::function<bool(bool)>>(std::move(changed)));
        return true;
    }

private:
    const std::shared_ptr<WaylandState> state_;
};

class Desktop final : public WaylandDesktop {
public:
    Desktop()
        : state_(std::make_shared<WaylandState>()), displays_(makeWaylandDisplays(state_)),
          capture_(std::make_shared<WaylandCapture>(state_)),
          cursor_(std::make_shared<WaylandCursor>(state_)), workspace_(makeWaylandWorkspace(state_)) {}

    std::shared_ptr<DisplayServer> displays() override { return displays_; }
    std::shared_ptr<ScreenCapture> capture() override { return capture_; }
    std::shared_ptr<CursorSource> cursor() override { return cursor_; }
    std::shared_ptr<Workspace> workspace() override { return workspace_; }
    Input input() override { return {makeWaylandPoster(state_), makeWaylandKeyboard()}; }
    void toolkitOutputs(const std::vector<std::string>& names) override {
        std::lock_guard guard(state_->lock);
        // Each since it was first told: a name that went and came again is another output.
        const auto before = state_->toolkitOutputs.value_or(WaylandState::Taken{});
        const auto t = std::chrono::steady_clock::now();
        WaylandState::Taken now;
        for (const auto& name : names) {
            const auto had = before.find(name);
            now[name] = had != before.end() ? had->second : t;
        }
        state_->toolkitOutputs = std::move(now);
    }

private:
    const std::shared_ptr<WaylandState> state_;
    const std::shared_ptr<DisplayServer> displays_;
    const std::shared_ptr<ScreenCapture> capture_;
    const std::shared_ptr<CursorSource> cursor_;
    const std::shared_ptr<Workspace> workspace_;
};

} // namespace

std::shared_ptr<WaylandDesktop> WaylandDesktop::shared() {
    static const auto one = std::make_shared<Desktop>();
    return one;
}

} // namespace quorvane::platform
