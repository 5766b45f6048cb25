// Input posted through the compositor's remote-desktop session: Linux key codes (the X key code less 8),
// the pointer absolute on the stream that runs, buttons by their Linux codes, and scrolling in pixels. The
// keyboard layout is the compositor's own, read with xkbcommon; text is typed by its symbols, which the
// compositor finds keys for on that layout.

#include "Platform/Wayland/CompositorKeymap.hpp"
#include "Platform/Wayland/WaylandState.hpp"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <linux/input-event-codes.h>

namespace quorvane::platform {

namespace {

class WaylandPoster final : public InputPoster {
public:
    explicit WaylandPoster(std::shared_ptr<WaylandState> state) : state_(std::move(state)) {}

    std::optional<std::pair<double, double>> pointer() override {
        std::lock_guard guard(state_->lock);
        if (state_->pointer) return std::pair{state_->pointer->x, state_->pointer->y};
        if (placed_) return *placed_;
        return std::nullopt;
    }
    ScreenArea screen() override {
        std::lock_guard guard(state_->lock);
        const auto& a = state_->shownArea;
        return {double(a.x), double(a.y), double(a.width), double(a.height)};
    }
    std::optional<ScreenArea> display(std::uint32_t id) override {
        std::lock_guard guard(state_->lock);
        (void)id;
        const auto& a = state_->shownArea;
        if (a.width <= 0 || a.height <= 0) return std::nullopt;
        return ScreenArea{double(a.x), double(a.y), double(a.width), double(a.height)};
    }
    void moveTo(int x, int y) override {
        auto [session, area] = now();
        if (!session || area.width <= 0 || area.height <= 0) return;
        // On the stream, in its pixels; a point off it is brought to its edge.
        const double sx = std::clamp(double(x - area.x), 0.0, double(area.width - 1));
        const double sy = std::clamp(double(y - area.y), 0.0, double(area.height - 1));
        std::pair<int, int> pixels;
        {
            std::lock_guard guard(state_->lock);
            placed_ = std::pair{sx + area.x, sy + area.y};
            pixels = state_->shownPixels;
        }
        // The screen's coordinates count logical pixels where the compositor lays its monitors out so.
        const double wide = pixels.first > 0 ? double(pixels.first) / area.width : 1.0;
        const double high = pixels.second > 0 ? double(pixels.second) / area.height : 1.0;
        session->pointerAt(sx * wide, sy * high);
    }
    void moveBy(int dx, int dy) override {
        if (auto session = now().first) session->pointerBy(dx, dy);
    }
    void button(int button, bool down) override {
        auto session = now().first;
        if (!session) return;
        // The wheel's buttons are one step of the wheel each, told as the press.
        switch (button) {
        case PointerButtons::wheelUp:
            return down ? session->scroll(0, -wheelStep, true) : void();
        case PointerButtons::wheelDown:
            return down ? session->scroll(0, wheelStep, true) : void();
        case PointerButtons::wheelLeft:
            return down ? session->scroll(-wheelStep, 0, true) : void();
        case PointerButtons::wheelRight:
            return down ? session->scroll(wheelStep, 0, true) : void();
        default:
            break;
        }
        const auto code = linuxButton(button);
        if (code) session->button(code, down);
    }
    void key(std::uint8_t keycode, bool down) override {
        if (keycode < 8) return;
        if (auto session = now().first) session->key(keycode - 8u, down);
    }
    bool postsSymbols() const override { return true; }
    void symbol(std::uint32_t keysym, bool down) override {
        if (auto session = now().first) session->keysym(keysym, down);
    }
    void flush() override {}
    bool scrollsInPixels() const override { return true; }
    void scrollBy(double dx, double dy, bool ended) override {
        if (auto session = now().first) session->scroll(dx, dy, ended);
    }

private:
    static constexpr double wheelStep = 10;

    static std::uint32_t linuxButton(int button) {
        switch (button) {
        case PointerButtons::left:
            return BTN_LEFT;
        case PointerButtons::middle:
            return BTN_MIDDLE;
        case PointerButtons::right:
            return BTN_RIGHT;
        case PointerButtons::back:
            return BTN_SIDE;
        case PointerButtons::forward:
            return BTN_EXTRA;
        default:
            return 0;
        }
    }

    std::pair<std::shared_ptr<MutterSession>, ScreenRect> now() {
        std::lock_guard guard(state_->lock);
        return {state_->session.lock(), state_->shownArea};
    }

    const std::shared_ptr<WaylandState> state_;
    std::optional<std::pair<double, double>> placed_;
};

// The layout the compositor gives its apps, asked of it once its seat has a keyboard (the session's own
// makes one); until then the one it starts with where nothing else is set (xkbcommon's defaults).
class WaylandKeyboard final : public KeyboardMap {
public:
    WaylandKeyboard() {
        context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        if (context_) keymap_ = xkb_keymap_new_from_names(context_, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    }
    ~WaylandKeyboard() override {
        if (keymap_) xkb_keymap_unref(keymap_);
        if (context_) xkb_context_unref(context_);
    }

    std::optional<KeyStroke> stroke(std::uint32_t keysym) override {
        askTheCompositor();
        if (!keymap_) return std::nullopt;
        std::optional<KeyStroke> best;
        int bestLevel = 99;
        const auto min = xkb_keymap_min_keycode(keymap_), max = xkb_keymap_max_keycode(keymap_);
        for (xkb_keycode_t code = min; code <= max && code < 256; ++code) {
            const auto levels = xkb_keymap_num_levels_for_key(keymap_, code, 0);
            for (xkb_level_index_t level = 0; level < levels && level < 3; ++level) {
                const xkb_keysym_t* syms = nullptr;
                const int n = xkb_keymap_key_get_syms_by_level(keymap_, code, 0, level, &syms);
                for (int i = 0; i < n; ++i)
                    if (syms[i] == keysym && int(level) < bestLevel) {
                        bestLevel = int(level);
                        best = KeyStroke{std::uint8_t(code), level == 1, level == 2};
                    }
            }
        }
        return best;
    }
    // Any key of the layout, with Shift, AltGr or both: what the compositor types a symbol with.
    bool types(std::uint32_t keysym) override {
        askTheCompositor();
        if (!keymap_) return false;
        const auto min = xkb_keymap_min_keycode(keymap_), max = xkb_keymap_max_keycode(keymap_);
        for (xkb_keycode_t code = min; code <= max; ++code) {
            const auto levels = xkb_keymap_num_levels_for_key(keymap_, code, 0);
            for (xkb_level_index_t level = 0; level < levels && level < 4; ++level) {
                const xkb_keysym_t* syms = nullptr;
                const int n = xkb_keymap_key_get_syms_by_level(keymap_, code, 0, level, &syms);
                if (std::find(syms, syms + std::max(n, 0), keysym) != syms + std::max(n, 0)) return true;
            }
        }
        return false;
    }
    // The compositor's keymap cannot be changed from here.
    std::optional<std::uint8_t> borrowSpare(std::uint32_t) override { return std::nullopt; }
    void restoreSpares() override {}
    bool hasBorrowedSpares() const override { return false; }

private:
    // Asked again at most once a second until the compositor gives a keymap.
    void askTheCompositor() {
        if (fromCompositor_ || !context_) return;
        const auto now = std::chrono::steady_clock::now();
        if (asked_ && now - *asked_ < std::chrono::seconds(1)) return;
        asked_ = now;
        const auto text = compositorKeymap();
        if (!text) return;
        xkb_keymap* given = xkb_keymap_new_from_string(context_, text->c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                       XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (!given) return;
        if (keymap_) xkb_keymap_unref(keymap_);
        keymap_ = given;
        fromCompositor_ = true;
    }

    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    bool fromCompositor_ = false;
    std::optional<std::chrono::steady_clock::time_point> asked_;
};

} // namespace

std::shared_ptr<InputPoster> makeWaylandPoster(std::shared_ptr<WaylandState> state) {
    return std::make_shared<WaylandPoster>(std::move(state));
}

std::shared_ptr<KeyboardMap> makeWaylandKeyboard() {
    return std::make_shared<WaylandKeyboard>();
}

} // namespace quorvane::platform
