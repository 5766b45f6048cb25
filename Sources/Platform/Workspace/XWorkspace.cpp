// The workspace over XCB: MIT-SCREEN-SAVER for idle time, DPMS for display sleep, EWMH root messages for
// workspaces and the desktop.

#include "Platform/Log.hpp"
#include "Platform/Workspace/Workspace.hpp"
#include "Platform/X11/XConnection.hpp"

#include <xcb/dpms.h>
#include <xcb/screensaver.h>

#include <algorithm>

namespace quorvane::platform {

namespace {

using x11::Reply;

// Answers workspace queries and actions by talking to the X server over one connection shared by
// all callers. The methods that use the connection take the mutex first, directly or through
// forceSaver, and hold it for the whole exchange of requests and replies. The private property and
// message helpers take no lock and rely on their caller holding it. Questions are answered by
// reading properties or extension state afresh; desktop actions go out as client messages to the
// root window, for the window manager to act on.
class XWorkspace final : public Workspace {
public:
    // `x` must not be null: it is used at once. The extensions are looked up once here, and later
    // calls go by the two flags.
    explicit XWorkspace(std::unique_ptr<x11::XConnection> x) : x_(std::move(x)) {
        hasSaver_ = x_->hasExtension(&xcb_screensaver_id);
        hasDpms_ = x_->hasExtension(&xcb_dpms_id);
    }

    std::optional<double> secondsIdle() override {
        std::lock_guard guard(mutex_);
        // The flag is tested before the request because XCB shuts down the whole connection when a
        // request is made for an extension the server lacks.
        if (!hasSaver_ || x_->hasError()) return std::nullopt;
        Reply<xcb_screensaver_query_info_reply_t> info(xcb_screensaver_query_info_reply(
            x_->get(), xcb_screensaver_query_info(x_->get(), x_->root()), nullptr));
        if (!info) return std::nullopt;
        // Milliseconds to seconds: 90500 becomes 90.5.
        return info->ms_since_user_input / 1000.0;
    }

    std::optional<bool> displaysAsleep() override {
        std::lock_guard guard(mutex_);
        if (!hasDpms_ || x_->hasError()) return std::nullopt;
        Reply<xcb_dpms_info_reply_t> info(xcb_dpms_info_reply(x_->get(), xcb_dpms_info(x_->get()), nullptr));
        if (!info) return std::nullopt;
        // With DPMS switched off the power level says nothing useful, so the displays count as
        // awake.
        if (!info->state) return false;
        // Standby, suspend and off all differ from "on", so each of them counts as asleep.
        return info->power_level != XCB_DPMS_DPMS_MODE_ON;
    }

    bool resetIdle() override { return forceSaver(XCB_SCREEN_SAVER_RESET); }
    bool startScreenSaver() override { return forceSaver(XCB_SCREEN_SAVER_ACTIVE); }

    bool sleepDisplays() override {
        {
            // The inner block ends this lock before the fallback below: forceSaver locks the same
            // mutex, which is not recursive, so calling it with the lock held would deadlock.
            std::lock_guard guard(mutex_);
            if (x_->hasError()) return false;
            if (hasDpms_) {
                // Forcing a level needs DPMS on; it stays on, as a desktop with display sleep has it anyway.
                xcb_dpms_enable(x_->get());
                return !errorOf(xcb_dpms_force_level_checked(x_->get(), XCB_DPMS_DPMS_MODE_OFF));
            }
        }
        // Without DPMS (virtual framebuffers, the dummy driver) blanking the screen is the nearest thing.
        return forceSaver(XCB_SCREEN_SAVER_ACTIVE);
    }

    // Workspaces are numbered from 0. With 4 of them and the last (3) current, a step of 1 gives 4
    // and is refused, while a step of -1 asks for 2. True means the request was delivered without
    // an error, not that the switch has already happened.
    bool switchWorkspace(int step) override {
        std::lock_guard guard(mutex_);
        const auto count = cardinal("_NET_NUMBER_OF_DESKTOPS");
        const auto current = cardinal("_NET_CURRENT_DESKTOP");
        if (!count || !current || !supported("_NET_CURRENT_DESKTOP")) return false;
        // Computed in signed 64 bits so that stepping back from workspace 0 gives -1, which the
        // range check catches, and not a huge unsigned number.
        const std::int64_t target = std::int64_t(*current) + step;
        if (target < 0 || target >= std::int64_t(*count)) return false;
        return message("_NET_CURRENT_DESKTOP", {std::uint32_t(target), XCB_CURRENT_TIME});
    }

    bool toggleShowDesktop() override {
        std::lock_guard guard(mutex_);
        if (!supported("_NET_SHOWING_DESKTOP")) return false;
        // A missing property counts as "not showing", so the first toggle asks for the desktop to
        // be shown.
        const auto showing = cardinal("_NET_SHOWING_DESKTOP").value_or(0);
        return message("_NET_SHOWING_DESKTOP", {showing ? 0u : 1u});
    }

    std::vector<std::string> openApps() override {
        std::lock_guard guard(mutex_);
        std::vector<std::string> names;
        const auto list = x_->atom("_NET_CLIENT_LIST");
        if (!list || x_->hasError()) return names;
        // The length is counted in 32-bit units, so up to 4096 windows are read.
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            x_->get(), xcb_get_property(x_->get(), 0, x_->root(), list, XCB_ATOM_WINDOW, 0, 4096), nullptr));
        if (!reply || reply->format != 32) return names;
        const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
        // The value length is in bytes and each window id takes four.
        const int n = xcb_get_property_value_length(reply.get()) / 4;
        for (int i = 0; i < n; ++i) {
            Reply<xcb_get_property_reply_t> cls(xcb_get_property_reply(
                x_->get(),
                xcb_get_property(x_->get(), 0, windows[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
                nullptr));
            // A window may close between the listing and this request; the server then answers
            // with an error, no reply arrives, and the window is skipped.
            if (!cls) continue;
            // WM_CLASS holds the instance name and then the class name, each ending in a zero byte.
            const auto* bytes = static_cast<const char*>(xcb_get_property_value(cls.get()));
            // The length is given explicitly since the value holds zero bytes. For "term\0Term\0"
            // the first zero is at 4, the rest is "Term\0", and cutting at its zero leaves "Term".
            const std::string both(bytes, std::size_t(xcb_get_property_value_length(cls.get())));
            const auto zero = both.find('\0');
            // Also the way out for a window without WM_CLASS, whose value is empty.
            if (zero == std::string::npos) continue;
            auto name = both.substr(zero + 1);
            if (const auto end = name.find('\0'); end != std::string::npos) name.resize(end);
            if (!name.empty()) names.push_back(name);
        }
        // Sorting has to come first: unique drops only neighbouring duplicates, such as two
        // windows of one app.
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        return names;
    }

    // Takes two steps: the root window names the active window, and that window's own _NET_WM_PID
    // names the process. Either may be missing, and then the answer is none.
    std::optional<std::int32_t> frontmostProcess() override {
        std::lock_guard guard(mutex_);
        const auto active = x_->atom("_NET_ACTIVE_WINDOW");
        const auto pidAtom = x_->atom("_NET_WM_PID");
        if (!active || !pidAtom || x_->hasError()) return std::nullopt;
        Reply<xcb_get_property_reply_t> window(xcb_get_property_reply(
            x_->get(), xcb_get_property(x_->get(), 0, x_->root(), active, XCB_ATOM_WINDOW, 0, 1), nullptr));
        if (!window || window->format != 32 || xcb_get_property_value_length(window.get()) < 4)
            return std::nullopt;
        const auto id = *static_cast<const xcb_window_t*>(xcb_get_property_value(window.get()));
        if (id == XCB_WINDOW_NONE) return std::nullopt;
        Reply<xcb_get_property_reply_t> pid(xcb_get_property_reply(
            x_->get(), xcb_get_property(x_->get(), 0, id, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
        if (!pid || pid->format != 32 || xcb_get_property_value_length(pid.get()) < 4) return std::nullopt;
        const auto value = *static_cast<const std::uint32_t*>(xcb_get_property_value(pid.get()));
        // Zero is no app's process, and anything above 2147483647 would not fit the signed result.
        if (value == 0 || value > 0x7fffffffu) return std::nullopt;
        return std::int32_t(value);
    }

    // Windows belong to the same app when their _NET_WM_PID values match. Take a stack, bottom to
    // top, of A (pid 10), B (pid 20) and C (pid 10), with C active: `sameApp` false activates B,
    // true passes over B and activates A.
    bool switchWindow(bool sameApp) override {
        std::lock_guard guard(mutex_);
        if (x_->hasError() || !supported("_NET_ACTIVE_WINDOW")) return false;
        const auto stacking = windowList("_NET_CLIENT_LIST_STACKING");
        const auto active = windowProperty(x_->root(), "_NET_ACTIVE_WINDOW");
        // None when the window manager does not publish it; switchable then leaves out its
        // workspace test.
        const auto desktop = cardinal("_NET_CURRENT_DESKTOP");
        const auto appOf = [this](xcb_window_t w) {
            return windowProperty(w, "_NET_WM_PID", XCB_ATOM_CARDINAL);
        };
        const auto activeApp = active ? appOf(*active) : std::nullopt;
        // From the top of the stack down: the first switchable window that is not the active one.
        for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
            const auto w = *it;
            if (active && w == *active) continue;
            if (!switchable(w, desktop)) continue;
            const auto app = appOf(w);
            // A window with no known process never counts as the same app. It can therefore be
            // picked when another app is wanted, but not when `sameApp` is set.
            const bool same = activeApp && app && *app == *activeApp;
            if (sameApp != same) continue;
            // The first match decides: if its activation fails, no further window is tried.
            return activate(w);
        }
        return false;
    }

private:
    // The windows of a root property listing windows (_NET_CLIENT_LIST_STACKING: bottom first).
    std::vector<xcb_window_t> windowList(const char* name) {
        const auto atom = x_->atom(name);
        if (!atom) return {};
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            x_->get(), xcb_get_property(x_->get(), 0, x_->root(), atom, XCB_ATOM_WINDOW, 0, 4096), nullptr));
        if (!reply || reply->format != 32) return {};
        const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
        // Copies the ids out, so the list does not depend on the reply's buffer. An empty property
        // gives an empty list.
        return {ids, ids + xcb_get_property_value_length(reply.get()) / 4};
    }

    // Reads the first 32-bit value of a window's property. Zero is turned into none, since it
    // means "no window" for window ids and no usable process for pids; cardinal, in contrast,
    // keeps zero as a value.
    std::optional<std::uint32_t> windowProperty(xcb_window_t window, const char* name,
                                                xcb_atom_t type = XCB_ATOM_WINDOW) {
        const auto atom = x_->atom(name);
        if (!atom) return std::nullopt;
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            x_->get(), xcb_get_property(x_->get(), 0, window, atom, type, 0, 1), nullptr));
        // A missing property comes back with format 0, and one of a different type with an empty
        // value, so both format and length are checked before the value is read.
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
            return std::nullopt;
        const auto value = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
        if (value == 0) return std::nullopt;
        return value;
    }

    // A window a switcher offers: a normal window (not a panel, the desktop or a splash), not kept out of
    // the task bar, on the current workspace or on all of them.
    bool switchable(xcb_window_t window, std::optional<std::uint32_t> desktop) {
        const auto type = x_->atom("_NET_WM_WINDOW_TYPE");
        const auto normal = x_->atom("_NET_WM_WINDOW_TYPE_NORMAL");
        const auto dialog = x_->atom("_NET_WM_WINDOW_TYPE_DIALOG");
        if (type) {
            Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
                x_->get(), xcb_get_property(x_->get(), 0, window, type, XCB_ATOM_ATOM, 0, 16), nullptr));
            // A window that declares no type passes this test and is treated as a normal one.
            if (reply && reply->format == 32 && xcb_get_property_value_length(reply.get()) >= 4) {
                // The types are listed in order of preference, so the first one decides.
                const auto first = *static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
                if (first != normal && first != dialog) return false;
            }
        }
        const auto state = x_->atom("_NET_WM_STATE");
        const auto skip = x_->atom("_NET_WM_STATE_SKIP_TASKBAR");
        if (state && skip) {
            Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
                x_->get(), xcb_get_property(x_->get(), 0, window, state, XCB_ATOM_ATOM, 0, 32), nullptr));
            if (reply && reply->format == 32) {
                const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
                for (int i = 0, n = xcb_get_property_value_length(reply.get()) / 4; i < n; ++i)
                    if (atoms[i] == skip) return false;
            }
        }
        if (desktop) {
            const auto on = x_->atom("_NET_WM_DESKTOP");
            Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
                x_->get(), xcb_get_property(x_->get(), 0, window, on, XCB_ATOM_CARDINAL, 0, 1), nullptr));
            if (reply && reply->format == 32 && xcb_get_property_value_length(reply.get()) >= 4) {
                const auto d = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
                // 0xFFFFFFFF marks a window shown on all workspaces. A window without the property
                // is not ruled out either.
                if (d != *desktop && d != 0xFFFFFFFFu) return false;
            }
        }
        return true;
    }

    // Asks the window manager to activate `window`, as a pager does (source 2), which also brings back a
    // minimised window.
    bool activate(xcb_window_t window) {
        const auto atom = x_->atom("_NET_ACTIVE_WINDOW");
        if (!atom) return false;
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        // The event names the window to activate but is sent to the root window, where the window
        // manager listens.
        event.window = window;
        event.type = atom;
        event.data.data32[0] = 2;
        event.data.data32[1] = XCB_CURRENT_TIME;
        const auto cookie =
            xcb_send_event_checked(x_->get(), 0, x_->root(),
                                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                                   reinterpret_cast<const char*>(&event));
        return !errorOf(cookie);
    }

    // Waits for the server to process the request, so the result is known on return. The cookie
    // must come from a "_checked" call; errors of unchecked requests go to the event queue
    // instead.
    bool errorOf(xcb_void_cookie_t cookie) {
        Reply<xcb_generic_error_t> error(xcb_request_check(x_->get(), cookie));
        return error != nullptr;
    }

    // Takes the mutex itself, so callers must not hold it. The request belongs to the core
    // protocol and needs neither extension flag.
    bool forceSaver(std::uint8_t mode) {
        std::lock_guard guard(mutex_);
        if (x_->hasError()) return false;
        return !errorOf(xcb_force_screen_saver_checked(x_->get(), mode));
    }

    // Reads one number from a root window property. Zero is a valid result here, as it is the
    // index of the first workspace; none means the property is missing or has another form.
    std::optional<std::uint32_t> cardinal(const char* name) {
        const auto atom = x_->atom(name);
        if (!atom) return std::nullopt;
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            x_->get(), xcb_get_property(x_->get(), 0, x_->root(), atom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
            return std::nullopt;
        return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    }

    // Whether the window manager says it handles `name` (_NET_SUPPORTED).
    bool supported(const char* name) {
        // Read from the server on each call, so the answer follows a window manager that starts or
        // is replaced while the connection is open.
        const auto list = x_->atom("_NET_SUPPORTED");
        const auto wanted = x_->atom(name);
        if (!list || !wanted) return false;
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            x_->get(), xcb_get_property(x_->get(), 0, x_->root(), list, XCB_ATOM_ATOM, 0, 4096), nullptr));
        if (!reply || reply->format != 32) return false;
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
        const int n = xcb_get_property_value_length(reply.get()) / 4;
        for (int i = 0; i < n; ++i)
            if (atoms[i] == wanted) return true;
        return false;
    }

    // Sends a client message about the root window itself. The event starts zeroed, so words not
    // given stay 0: {2, XCB_CURRENT_TIME} sets the first word to 2 and leaves the other four at 0.
    bool message(const char* name, std::initializer_list<std::uint32_t> data) {
        const auto atom = x_->atom(name);
        if (!atom) return false;
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = x_->root();
        event.type = atom;
        int i = 0;
        for (auto value : data)
            if (i < 5) event.data.data32[i++] = value;
        // The substructure masks direct the event to the client that manages the root's children,
        // which is the window manager.
        const auto cookie =
            xcb_send_event_checked(x_->get(), 0, x_->root(),
                                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                                   reinterpret_cast<const char*>(&event));
        return !errorOf(cookie);
    }

    // Keeps each request sequence whole across threads, for instance reading the current workspace
    // and then asking for the next.
    std::mutex mutex_;
    std::unique_ptr<x11::XConnection> x_;
    // Both flags are set only in the constructor, before the object can be shared between threads.
    bool hasSaver_ = false;
    bool hasDpms_ = false;
};

} // namespace

// The connection passes into the returned object and lives as long as it does. Callers must be
// ready for null, as on a machine without an X server.
std::shared_ptr<Workspace> connectWorkspace(const std::string& display) {
    std::string error;
    auto x = x11::XConnection::open(display, error);
    if (!x) {
        platformLog("workspace: no X display (" + error +
                    "); idle time, display sleep and workspaces are off");
        return nullptr;
    }
    return std::make_shared<XWorkspace>(std::move(x));
}

} // namespace quorvane::platform
