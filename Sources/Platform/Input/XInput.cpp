#include "Platform/Defaults.hpp"
#include "Platform/Input/InputPosting.hpp"
#include "Platform/Input/KeySymbols.hpp"
#include "Platform/Input/XkbProtocol.hpp"
#include "Platform/Log.hpp"
#include "Platform/X11/XConnect.hpp"

#include <xcb/randr.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace quorvane::platform {

namespace {

// The server repeats keys held through XTEST on its own; the host runs its own repeat (which stops when the
// client falls silent), so while a connection posts keys the server's is switched off for the XTEST keyboard.
// The core keyboard copies the controls of the keyboard that typed last, so after posted keys it reads "off"
// too (`xset q`): the repeat is read before it is switched off, and the last connection that posts keys puts
// the core keyboard's setting back as it found it, which the server hands on to every keyboard under it. What
// was found is recorded until then: a run that ends without putting it back (killed) leaves the core keyboard
// reading "off", and the next run puts back the record's.
struct RepeatHold {
    std::mutex mutex;
    int holders = 0;
    // The core keyboard's repeat as it was before the first holder switched the XTEST keyboard's off.
    bool wasOn = true;
    std::optional<std::pair<double, double>> timing;
    // The display's keyboards take no change of their repeat, so the server goes on repeating held keys.
    bool repeatsByItself = false;
    // Where the repeat found is recorded, by display, while it is switched off (null: nowhere).
    std::shared_ptr<Defaults> record;
};

RepeatHold& repeatHold() {
    static RepeatHold* hold = new RepeatHold;
    return *hold;
}

constexpr const char* repeatRecordKey = "keyRepeatTakenOver";

std::string displayName(const std::string& display) {
    if (!display.empty()) return display;
    const char* set = std::getenv("DISPLAY");
    return set ? set : "";
}

// The repeat a run found on `display` before it switched it off, while that run has not put it back.
std::optional<bool> recordedRepeat(const Defaults& record, const std::string& display) {
    const auto all = record.object(repeatRecordKey);
    const auto it = all.find(display);
    if (it == all.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

void recordRepeat(Defaults& record, const std::string& display, std::optional<bool> found) {
    auto all = record.object(repeatRecordKey);
    if (found)
        all[display] = *found;
    else
        all.erase(display);
    if (all.empty())
        record.remove(repeatRecordKey);
    else
        record.set(repeatRecordKey, all);
}

std::optional<std::pair<bool, std::pair<double, double>>> readRepeat(xcb_connection_t* conn,
                                                                     xcb_xkb_device_spec_t device) {
    auto* reply = xcb_xkb_get_controls_reply(conn, xcb_xkb_get_controls(conn, device), nullptr);
    if (!reply) return std::nullopt;
    const bool on = (reply->enabledControls & XCB_XKB_BOOL_CTRL_REPEAT_KEYS) != 0;
    std::pair<double, double> timing{reply->repeatDelay / 1000.0, reply->repeatInterval / 1000.0};
    std::free(reply);
    return std::pair{on, timing};
}

std::optional<std::pair<double, double>>
timingOf(const std::optional<std::pair<bool, std::pair<double, double>>>& read) {
    if (!read) return std::nullopt;
    return read->first ? read->second : std::pair<double, double>{0, 0};
}

void setRepeat(xcb_connection_t* conn, xcb_xkb_device_spec_t device, bool on) {
    const std::uint8_t perKey[32] = {};
    xcb_xkb_set_controls(conn, device, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, XCB_XKB_BOOL_CTRL_REPEAT_KEYS,
                         on ? XCB_XKB_BOOL_CTRL_REPEAT_KEYS : 0, XCB_XKB_CONTROL_CONTROLS_ENABLED, 0, 0, 0, 0,
                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, perKey);
}

// The keyboards under the core one: the machine's own (`xtest` false) or the XTEST ones.
std::vector<xcb_xkb_device_spec_t> keyboards(xcb_connection_t* conn, bool xtest) {
    std::vector<xcb_xkb_device_spec_t> found;
    const auto* ext = xcb_get_extension_data(conn, &xcb_input_id);
    if (!ext || !ext->present) return found;
    auto* reply =
        xcb_input_xi_query_device_reply(conn, xcb_input_xi_query_device(conn, XCB_INPUT_DEVICE_ALL), nullptr);
    if (!reply) return found;
    for (auto it = xcb_input_xi_query_device_infos_iterator(reply); it.rem;
         xcb_input_xi_device_info_next(&it)) {
        const auto* info = it.data;
        const std::string name(xcb_input_xi_device_info_name(info),
                               xcb_input_xi_device_info_name_length(info));
        if (info->type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD &&
            (name.find("XTEST") != std::string::npos) == xtest)
            found.push_back(info->deviceid);
    }
    std::free(reply);
    return found;
}

// The first keyboard of the machine's own under the core one (not the XTEST one): it keeps the user's setting
// (`xset r` sets the core keyboard and every keyboard under it) when the core keyboard has copied the XTEST
// keyboard's.
std::optional<xcb_xkb_device_spec_t> ownKeyboard(xcb_connection_t* conn) {
    const auto own = keyboards(conn, false);
    if (own.empty()) return std::nullopt;
    return own.front();
}

void setXTestRepeat(xcb_connection_t* conn, bool on) {
    for (const auto device : keyboards(conn, true))
        setRepeat(conn, device, on);
}

// Whether an XTEST keyboard still repeats after being told not to: Xvfb's keyboards take no change of their
// controls.
bool xtestStillRepeats(xcb_connection_t* conn) {
    for (const auto device : keyboards(conn, true))
        if (const auto read = readRepeat(conn, device); read && read->first) return true;
    return false;
}

class XInputImpl final : public XInput {
public:
    XInputImpl(xcb_connection_t* conn, xcb_window_t root, xkb_context* ctx, std::int32_t device,
               std::uint8_t xkbEvent, std::string display)
        : conn_(conn), root_(root), ctx_(ctx), device_(device), xkbEvent_(xkbEvent),
          display_(std::move(display)) {
        const auto* setup = xcb_get_setup(conn_);
        minKeycode_ = setup->min_keycode;
        maxKeycode_ = setup->max_keycode;
        if (x11::offers(conn_, &xcb_randr_id)) {
            auto* version =
                xcb_randr_query_version_reply(conn_, xcb_randr_query_version(conn_, 1, 3), nullptr);
            randr_ = version && (version->major_version > 1 || version->minor_version >= 2);
            std::free(version);
        }
        rebuild();
    }

    ~XInputImpl() override {
        {
            std::lock_guard lock(mutex_);
            restoreLocked();
            giveBackRepeatLocked();
            xcb_flush(conn_);
        }
        if (keymap_) xkb_keymap_unref(keymap_);
        xkb_context_unref(ctx_);
        xcb_disconnect(conn_);
    }

    std::optional<std::pair<double, double>> pointer() override {
        std::lock_guard lock(mutex_);
        if (!alive()) return std::nullopt;
        auto* reply = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr);
        if (!reply) return std::nullopt;
        std::pair<double, double> at{reply->root_x, reply->root_y};
        std::free(reply);
        return at;
    }

    ScreenArea screen() override {
        std::lock_guard lock(mutex_);
        if (!alive()) return {};
        // Asked each time: the screen grows and shrinks with its outputs.
        auto* reply = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, root_), nullptr);
        if (!reply) return {};
        ScreenArea area{0, 0, static_cast<double>(reply->width), static_cast<double>(reply->height)};
        std::free(reply);
        return area;
    }

    std::optional<ScreenArea> display(std::uint32_t id) override {
        std::lock_guard lock(mutex_);
        if (!alive() || !randr_ || id == 0) return std::nullopt;
        // The output's CRTC is remembered: one round trip per call while the output keeps it.
        if (const auto known = crtcs_.find(id); known != crtcs_.end())
            if (auto area = crtcArea(known->second, id)) return area;
        auto* info = xcb_randr_get_output_info_reply(
            conn_, xcb_randr_get_output_info(conn_, id, XCB_CURRENT_TIME), nullptr);
        const xcb_randr_crtc_t crtc = info ? info->crtc : 0;
        std::free(info);
        if (crtc == 0) {
            crtcs_.erase(id);
            return std::nullopt;
        }
        crtcs_[id] = crtc;
        return crtcArea(crtc, id);
    }

    void moveTo(int x, int y) override {
        std::lock_guard lock(mutex_);
        fake(XCB_MOTION_NOTIFY, 0, root_, clamp16(x), clamp16(y));
    }

    void moveBy(int dx, int dy) override {
        std::lock_guard lock(mutex_);
        fake(XCB_MOTION_NOTIFY, 1, XCB_NONE, clamp16(dx), clamp16(dy));
    }

    void button(int button, bool down) override {
        if (button < 1 || button > 255) return;
        std::lock_guard lock(mutex_);
        fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<std::uint8_t>(button), XCB_NONE, 0, 0);
    }

    void key(std::uint8_t keycode, bool down) override {
        std::lock_guard lock(mutex_);
        fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_NONE, 0, 0);
    }

    void flush() override {
        std::lock_guard lock(mutex_);
        if (alive()) xcb_flush(conn_);
    }

    std::optional<bool> cursorVisible() override {
        std::lock_guard lock(mutex_);
        if (!alive()) return std::nullopt;
        if (!xfixesReady_) {
            const auto* ext = xcb_get_extension_data(conn_, &xcb_xfixes_id);
            if (!ext || !ext->present) return std::nullopt;
            free(xcb_xfixes_query_version_reply(conn_, xcb_xfixes_query_version(conn_, 4, 0), nullptr));
            xfixesReady_ = true;
        }
        auto* reply = xcb_xfixes_get_cursor_image_reply(conn_, xcb_xfixes_get_cursor_image(conn_), nullptr);
        if (!reply) return std::nullopt;
        // A hidden cursor is an empty or fully transparent image.
        const auto* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply);
        const int count = xcb_xfixes_get_cursor_image_cursor_image_length(reply);
        bool visible = false;
        for (int i = 0; i < count && !visible; ++i)
            visible = (pixels[i] >> 24) != 0;
        std::free(reply);
        return visible;
    }

    std::optional<std::pair<double, double>> takeOverRepeat() override {
        std::lock_guard lock(mutex_);
        auto& hold = repeatHold();
        std::lock_guard holding(hold.mutex);
        if (!alive()) return std::nullopt;
        if (!holdsRepeat_) {
            if (hold.holders == 0) {
                const auto read = readRepeat(conn_, static_cast<xcb_xkb_device_spec_t>(device_));
                hold.wasOn = !read || read->first;
                // A record still there is what an earlier run found, before the core keyboard read its "off".
                const auto left = hold.record ? recordedRepeat(*hold.record, display_) : std::nullopt;
                if (left) hold.wasOn = *left;
                if (hold.record && !left) recordRepeat(*hold.record, display_, hold.wasOn);
                hold.timing =
                    read ? std::optional(hold.wasOn ? read->second : std::pair{0.0, 0.0}) : std::nullopt;
                // The server repeats a key by the core keyboard's controls, which it copies from the keyboard
                // that typed last only when another one types: switching the XTEST keyboard off alone leaves
                // the core one repeating the posted keys whenever XTEST typed last (as after a session that
                // put the setting back). So the core one goes off, which passes to every keyboard under it,
                // and the machine's own keyboards get their setting back: typed on, they still repeat.
                std::vector<std::pair<xcb_xkb_device_spec_t, bool>> own;
                for (const auto device : keyboards(conn_, false))
                    if (const auto was = readRepeat(conn_, device)) own.emplace_back(device, was->first);
                setRepeat(conn_, static_cast<xcb_xkb_device_spec_t>(device_), false);
                setXTestRepeat(conn_, false);
                for (const auto& [device, on] : own)
                    setRepeat(conn_, device, on);
                hold.repeatsByItself = xtestStillRepeats(conn_);
                xcb_flush(conn_);
            }
            ++hold.holders;
            holdsRepeat_ = true;
        }
        // The machine's own keyboard says what the user set, also after posted keys changed the core one's.
        if (const auto own = ownKeyboard(conn_))
            if (const auto read = readRepeat(conn_, *own)) return timingOf(read);
        return hold.timing;
    }

    bool repeatsByItself() override {
        auto& hold = repeatHold();
        std::lock_guard holding(hold.mutex);
        return holdsRepeat_ && hold.repeatsByItself;
    }

    void giveBackRepeat() override {
        std::lock_guard lock(mutex_);
        giveBackRepeatLocked();
        if (alive()) xcb_flush(conn_);
    }

    std::optional<KeyStroke> stroke(std::uint32_t keysym) override {
        std::lock_guard lock(mutex_);
        if (!alive()) return std::nullopt;
        noticeChanges();
        if (dirty_) rebuild();
        const auto it = strokes_.find(keysym);
        if (it == strokes_.end()) return std::nullopt;
        return it->second;
    }

    std::optional<std::uint8_t> borrowSpare(std::uint32_t keysym) override {
        std::lock_guard lock(mutex_);
        if (!alive()) return std::nullopt;
        for (const auto& [keycode, sym] : borrowed_)
            if (sym == keysym) return keycode;
        for (const auto keycode : spares_) {
            if (borrowed_.count(keycode)) continue;
            const xcb_keysym_t syms[2] = {keysym, keysym};
            xcb_change_keyboard_mapping(conn_, 1, keycode, 2, syms);
            borrowed_[keycode] = keysym;
            return keycode;
        }
        return std::nullopt;
    }

    void restoreSpares() override {
        std::lock_guard lock(mutex_);
        restoreLocked();
        if (alive()) xcb_flush(conn_);
    }

    bool hasBorrowedSpares() const override {
        std::lock_guard lock(mutex_);
        return !borrowed_.empty();
    }

private:
    // The CRTC's place while it shows `output`. Under the lock.
    std::optional<ScreenArea> crtcArea(xcb_randr_crtc_t crtc, std::uint32_t output) {
        auto* info = xcb_randr_get_crtc_info_reply(
            conn_, xcb_randr_get_crtc_info(conn_, crtc, XCB_CURRENT_TIME), nullptr);
        std::optional<ScreenArea> area;
        if (info && info->status == XCB_RANDR_SET_CONFIG_SUCCESS && info->mode != 0) {
            const auto* outputs = xcb_randr_get_crtc_info_outputs(info);
            const int count = xcb_randr_get_crtc_info_outputs_length(info);
            if (std::find(outputs, outputs + count, output) != outputs + count)
                area =
                    ScreenArea{double(info->x), double(info->y), double(info->width), double(info->height)};
        }
        std::free(info);
        return area;
    }

    static std::int16_t clamp16(int v) {
        return static_cast<std::int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
    }

    bool alive() {
        if (dead_) return false;
        if (xcb_connection_has_error(conn_)) {
            dead_ = true;
            platformLog("input: the display connection is gone; input is no longer posted");
            return false;
        }
        return true;
    }

    void fake(std::uint8_t type, std::uint8_t detail, xcb_window_t root, std::int16_t x, std::int16_t y) {
        if (alive()) xcb_test_fake_input(conn_, type, detail, XCB_CURRENT_TIME, root, x, y, 0);
    }

    void restoreLocked() {
        if (borrowed_.empty() || !alive()) {
            borrowed_.clear();
            return;
        }
        for (const auto& [keycode, sym] : borrowed_) {
            const xcb_keysym_t none[2] = {0, 0};
            xcb_change_keyboard_mapping(conn_, 1, keycode, 2, none);
        }
        borrowed_.clear();
        dirty_ = true;
    }

    // Takes the keyboard notifications that arrived; a new layout, map or group means a rebuild.
    void noticeChanges() {
        while (auto* event = xcb_poll_for_event(conn_)) {
            if ((event->response_type & 0x7f) == xkbEvent_) {
                const auto xkbType = reinterpret_cast<const std::uint8_t*>(event)[1];
                if (xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY || xkbType == XCB_XKB_MAP_NOTIFY) {
                    dirty_ = true;
                } else if (xkbType == XCB_XKB_STATE_NOTIFY) {
                    const auto* state = reinterpret_cast<const xcb_xkb_state_notify_event_t*>(event);
                    if (state->group != group_) dirty_ = true;
                }
            }
            std::free(event);
        }
    }

    void rebuild() {
        dirty_ = false;
        auto* keymap = xkb_x11_keymap_new_from_device(ctx_, conn_, device_, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (!keymap) {
            platformLog("input: the keyboard layout could not be read; the previous one stays");
            return;
        }
        auto* state = xkb_x11_state_new_from_device(keymap, conn_, device_);
        group_ = state ? xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE) : 0;
        if (state) xkb_state_unref(state);

        std::unordered_map<std::uint32_t, std::pair<int, KeyStroke>> best;
        std::vector<std::uint8_t> spares;
        xkb_mod_mask_t shiftMask = 0, level3Mask = 0;
        if (const auto i = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT); i != XKB_MOD_INVALID)
            shiftMask = 1u << i;
        // The real modifier the AltGr key sets on this layout.
        for (xkb_keycode_t kc = minKeycode_; kc <= maxKeycode_; ++kc) {
            const xkb_keysym_t* syms = nullptr;
            if (xkb_keymap_key_get_syms_by_level(keymap, kc, 0, 0, &syms) == 1 &&
                syms[0] == XKB_KEY_ISO_Level3_Shift) {
                if (auto* probe = xkb_state_new(keymap)) {
                    xkb_state_update_key(probe, kc, XKB_KEY_DOWN);
                    level3Mask = xkb_state_serialize_mods(probe, XKB_STATE_MODS_EFFECTIVE) & ~shiftMask;
                    xkb_state_unref(probe);
                }
                break;
            }
        }
        for (xkb_keycode_t kc = minKeycode_; kc <= maxKeycode_ && kc <= 255; ++kc) {
            const auto layouts = xkb_keymap_num_layouts_for_key(keymap, kc);
            if (layouts == 0) {
                spares.push_back(static_cast<std::uint8_t>(kc));
                continue;
            }
            const xkb_layout_index_t layout = group_ < layouts ? group_ : 0;
            const auto levels = xkb_keymap_num_levels_for_key(keymap, kc, layout);
            for (xkb_level_index_t level = 0; level < levels; ++level) {
                const xkb_keysym_t* syms = nullptr;
                const int count = xkb_keymap_key_get_syms_by_level(keymap, kc, layout, level, &syms);
                if (count != 1) continue;
                xkb_mod_mask_t masks[16];
                auto maskCount = xkb_keymap_key_get_mods_for_level(keymap, kc, layout, level, masks, 16);
                if (level == 0 && maskCount == 0) masks[maskCount++] = 0;
                for (std::size_t m = 0; m < maskCount; ++m) {
                    const auto mask = masks[m];
                    if (mask & ~(shiftMask | level3Mask)) continue;
                    if ((mask & level3Mask) && !level3Mask) continue;
                    const bool shift = mask & shiftMask;
                    const bool level3 = level3Mask && (mask & level3Mask);
                    const int cost = (shift ? 1 : 0) + (level3 ? 2 : 0);
                    const auto it = best.find(syms[0]);
                    if (it == best.end() || cost < it->second.first)
                        best[syms[0]] = {cost, KeyStroke{static_cast<std::uint8_t>(kc), shift, level3}};
                }
            }
        }
        strokes_.clear();
        for (const auto& [sym, entry] : best)
            strokes_[sym] = entry.second;
        spares_ = std::move(spares);
        if (keymap_) xkb_keymap_unref(keymap_);
        keymap_ = keymap;
    }

    mutable std::mutex mutex_;
    bool randr_ = false;
    // The CRTC each output was last seen on.
    std::map<std::uint32_t, xcb_randr_crtc_t> crtcs_;
    xcb_connection_t* conn_;
    xcb_window_t root_;
    xkb_context* ctx_;
    std::int32_t device_;
    void giveBackRepeatLocked() {
        if (!holdsRepeat_) return;
        holdsRepeat_ = false;
        auto& hold = repeatHold();
        std::lock_guard holding(hold.mutex);
        if (--hold.holders > 0 || !alive()) return;
        // As the user has it now (the machine's own keyboard, which the posted keys never touched), else as
        // the core keyboard was before. The core keyboard's setting passes to every keyboard under it, the
        // XTEST one among them.
        bool on = hold.wasOn;
        if (const auto own = ownKeyboard(conn_))
            if (const auto read = readRepeat(conn_, *own)) on = read->first;
        setRepeat(conn_, static_cast<xcb_xkb_device_spec_t>(device_), on);
        setXTestRepeat(conn_, on);
        if (hold.record) recordRepeat(*hold.record, display_, std::nullopt);
    }

    std::uint8_t xkbEvent_;
    const std::string display_;
    bool holdsRepeat_ = false;
    xkb_keymap* keymap_ = nullptr;
    xkb_keycode_t minKeycode_ = 8, maxKeycode_ = 255;
    xkb_layout_index_t group_ = 0;
    bool dirty_ = false;
    bool xfixesReady_ = false;
    bool dead_ = false;
    std::unordered_map<std::uint32_t, KeyStroke> strokes_;
    std::vector<std::uint8_t> spares_;
    std::map<std::uint8_t, std::uint32_t> borrowed_;
};

} // namespace

std::shared_ptr<XInput> XInput::connect(const std::string& display) {
    int screenNumber = 0;
    auto* conn = x11::connectX(display, &screenNumber);
    if (!conn || xcb_connection_has_error(conn)) {
        if (conn) xcb_disconnect(conn);
        platformLog("input: no X display to post input on; remote input is off");
        return nullptr;
    }
    const auto* xtest = xcb_get_extension_data(conn, &xcb_test_id);
    std::uint8_t xkbEvent = 0;
    if (!xtest || !xtest->present ||
        !xkb_x11_setup_xkb_extension(conn, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &xkbEvent,
                                     nullptr)) {
        xcb_disconnect(conn);
        platformLog("input: the X display lacks the XTEST or XKB extension; remote input is off");
        return nullptr;
    }
    const auto device = xkb_x11_get_core_keyboard_device_id(conn);
    auto* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (device < 0 || !ctx) {
        if (ctx) xkb_context_unref(ctx);
        xcb_disconnect(conn);
        platformLog("input: the X display's keyboard could not be read; remote input is off");
        return nullptr;
    }
    const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY |
                                 XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
    const std::uint16_t mapParts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                                   XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS |
                                   XCB_XKB_MAP_PART_KEY_ACTIONS | XCB_XKB_MAP_PART_VIRTUAL_MODS |
                                   XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    xcb_xkb_select_events_details_t details{};
    details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
    details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
    details.affectState =
        XCB_XKB_STATE_PART_GROUP_BASE | XCB_XKB_STATE_PART_GROUP_LATCH | XCB_XKB_STATE_PART_GROUP_LOCK;
    details.stateDetails = details.affectState;
    xcb_xkb_select_events_aux(conn, static_cast<xcb_xkb_device_spec_t>(device), events, 0, 0, mapParts,
                              mapParts, &details);
    const auto* setup = xcb_get_setup(conn);
    auto it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    const xcb_window_t root = it.data->root;
    return std::make_shared<XInputImpl>(conn, root, ctx, device, xkbEvent, displayName(display));
}

void XInput::recordRepeatIn(std::shared_ptr<Defaults> record) {
    auto& hold = repeatHold();
    std::lock_guard holding(hold.mutex);
    hold.record = std::move(record);
}

bool XInput::putBackLeftRepeat(const std::string& display) {
    auto& hold = repeatHold();
    std::lock_guard holding(hold.mutex);
    const auto name = displayName(display);
    const auto left = hold.record && hold.holders == 0 ? recordedRepeat(*hold.record, name) : std::nullopt;
    if (!left) return false;
    int screenNumber = 0;
    auto* conn = x11::connectX(display, &screenNumber);
    if (!conn || xcb_connection_has_error(conn) ||
        !xkb_x11_setup_xkb_extension(conn, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr,
                                     nullptr)) {
        if (conn) xcb_disconnect(conn);
        return false;
    }
    const auto core = xkb_x11_get_core_keyboard_device_id(conn);
    if (core >= 0) setRepeat(conn, static_cast<xcb_xkb_device_spec_t>(core), *left);
    setXTestRepeat(conn, *left);
    std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    xcb_disconnect(conn);
    recordRepeat(*hold.record, name, std::nullopt);
    platformLog(
        std::string("key repeat: the last run left it switched off for the keys it posted; put back ") +
        (*left ? "on" : "off") + ", as that run found it");
    return true;
}

} // namespace quorvane::platform
