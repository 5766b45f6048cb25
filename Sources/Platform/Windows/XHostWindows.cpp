/*
 * Lists the top-level windows of an X screen, asks the window manager to act on them, takes JPEG
 * pictures of them and waits for them to change. Requests go through two connections: one for
 * lists, acts and pictures, guarded by a mutex, and one for waits alone, opened at the first wait
 * and guarded by a timed lock. A list starts from the manager's stacking order and reads each
 * window's properties in turn. Acts are messages that are only sent, so their success says nothing
 * of whether the manager followed them. A picture is read and scaled under the mutex and
 * compressed after it is released.
 */
#include "Platform/Windows/HostWindows.hpp"

#include "Platform/Text.hpp"
#include "Platform/X11/XConnection.hpp"

#include <turbojpeg.h>
#include <xcb/composite.h>
#include <xcb/xcb_ewmh.h>

#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace quorvane::platform {

namespace {

// The ICCCM number of the iconic state, sent as the first data word of WM_CHANGE_STATE.
constexpr std::uint32_t iconicState = 3;
// Pictures of windows larger than this are not taken (a window that size is no app window).
constexpr int largestSide = 16384;

// Cut, and made well-formed UTF-8: an app may set any bytes.
std::string cutTitle(std::string text) {
    // The repair comes before the cut: the search for a character's edge needs well-formed
    // sequences, and the repair may change the length that is tested next.
    if (!Text::isValidUtf8(text)) text = Text::fromScalars(Text::scalars(text));
    if (text.size() <= HostWindows::longestTitle) return text;
    std::size_t end = HostWindows::longestTitle;
    // text[end] is the first byte dropped, so the cut moves back while that byte continues a
    // character. With a three-byte character at 510 to 512, bytes 512 and 511 are continuations
    // and 510 is the lead: the text keeps 510 bytes.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

// Changes of windows, heard on a connection of its own so that a wait holds neither the other connection
// nor its lock. A wait selects the structure and property events of each window and of the manager's frame
// around it (masks any number of clients may select on another's window), compares each window with how
// it stood when the last wait on it ended, and else polls the connection until an event names one of them
// or the time is up. The selections go when the wait ends: a connection nobody reads keeps no events.
class WindowWatch {
public:
    // Only the name is kept here; the connection is made by the first wait, so a host that never
    // waits has no second one.
    explicit WindowWatch(std::string display) : display_(std::move(display)) {}

    // Selects events, compares each window with its remembered stand, then sleeps until a matching
    // event or the deadline. Whatever the result, it ends by remembering the present stand and
    // dropping the selections.
    bool wait(const std::vector<std::uint32_t>& windows, double seconds) {
        using Clock = std::chrono::steady_clock;
        // The deadline is fixed before the lock is taken, so time spent queueing behind another
        // wait counts too. Negative, infinite and NaN times count as zero: such a call still
        // compares once but does not sleep.
        const auto deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                               std::isfinite(seconds) ? std::max(seconds, 0.0) : 0.0));
        // Waits run one at a time, because they share the connection, its event queue and the
        // remembered stands. A caller whose time runs out here gets false without its windows
        // having been looked at.
        std::unique_lock held(lock_, std::defer_lock);
        if (!held.try_lock_until(deadline)) return false;
        if (!x_ && !failed_) open();
        // Nothing can be heard: said at once, as a desktop that cannot tell.
        if (!x_ || x_->hasError()) return false;
        auto* c = x_->get();
        // Events of earlier waits tell nothing now: what changed since is in the comparison below.
        while (auto* event = xcb_poll_for_event(c))
            std::free(event);

        // Empty ids are left out and repeated ones taken once, so each window is selected and
        // compared a single time.
        std::vector<Watched> watched;
        for (const auto id : windows)
            if (id != XCB_NONE &&
                std::none_of(watched.begin(), watched.end(), [&](const Watched& w) { return w.id == id; }))
                watched.push_back({id, XCB_NONE});
        // Structure events tell of moves, sizes, mapping, reparenting and destruction; property
        // events are needed for the manager's state and the decoration. The frame needs only the
        // former, as both properties are read from the client.
        const std::uint32_t clientMask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
        const std::uint32_t frameMask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        // A window that is gone answers with an error, which is only read and dropped here.
        for (const auto& w : watched)
            xcb_change_window_attributes(c, w.id, XCB_CW_EVENT_MASK, &clientMask);
        // The frame is looked up after the client's events were selected, so a reparenting that
        // follows the lookup still arrives as an event.
        for (auto& w : watched) {
            w.frame = topLevel(w.id);
            if (w.frame != XCB_NONE && w.frame != w.id)
                xcb_change_window_attributes(c, w.frame, XCB_CW_EVENT_MASK, &frameMask);
        }
        // The comparison must follow the selections. A change before them shows in the stand, one
        // after them arrives as an event; the other way round, a change in between would be
        // missed. A window with no remembered stand counts as changed. One that is gone reads as
        // an empty stand, so it is told once and matches from then on.
        bool changed = false;
        for (const auto& w : watched) {
            const auto it = known_.find(w.id);
            if (it == known_.end() || !(it->second == stand(w))) changed = true;
        }
        // With a change already found, the loop is skipped; a broken connection ends it too, so
        // the wait cannot spin on a dead socket.
        while (!changed && !x_->hasError()) {
            // The queue is emptied before sleeping: xcb may have read events from the socket while
            // it fetched the replies above, and poll would not wake for those.
            while (auto* event = xcb_poll_for_event(c)) {
                changed = changed || names(event, watched);
                std::free(event);
            }
            if (changed) break;
            // The rest is rounded up to whole milliseconds, so that 0.4 ms left sleeps for 1 ms
            // instead of spinning with a timeout of 0. The cap of 60000 keeps the value within an
            // int; a longer wait just goes round the loop again.
            const auto left = std::chrono::duration<double, std::milli>(deadline - Clock::now()).count();
            if (left <= 0) break;
            // poll watches the socket only and does not send what xcb still holds in its buffer.
            xcb_flush(c);
            pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
            ::poll(&fd, 1, int(std::min(std::ceil(left), 60'000.0)));
        }
        // How they stand now, still heard, so that a change after this is told by the next wait.
        for (const auto& w : watched)
            known_[w.id] = stand(w);
        // An empty mask takes back this connection's selection only; what other clients selected
        // on the same windows stays.
        const std::uint32_t none = 0;
        for (const auto& w : watched) {
            xcb_change_window_attributes(c, w.id, XCB_CW_EVENT_MASK, &none);
            if (w.frame != XCB_NONE && w.frame != w.id)
                xcb_change_window_attributes(c, w.frame, XCB_CW_EVENT_MASK, &none);
        }
        // Nothing after this point sends anything, so without the flush the selections would last
        // until the next wait and events would pile up unread.
        xcb_flush(c);
        // A few windows are waited on at a time: the memory of them stays small.
        while (known_.size() > 64)
            known_.erase(known_.begin());
        return changed;
    }

private:
    // The frame is the one found at the start of the wait: equal to the id for an unframed window,
    // XCB_NONE for one that is gone. It is not looked up again, since a reparenting ends the wait.
    struct Watched {
        xcb_window_t id;
        xcb_window_t frame;
    };
    // What a waiter reads of a window: where it stands on the screen, whether it is shown, its manager state
    // and decoration.
    struct Stand {
        // False leaves every other field at its default too, so two readings of a gone window are
        // equal.
        bool exists = false;
        bool viewable = false;
        // The place is relative to the root, so a move of the frame shows here although the client
        // keeps its place inside it.
        int x = 0, y = 0, width = 0, height = 0;
        // Atoms in the order the property holds them; the same atoms in another order compare as a
        // change.
        std::vector<std::uint32_t> state;
        std::vector<std::uint32_t> extents;
        // Part of the comparison, so a window given a new frame between two waits counts as
        // changed.
        xcb_window_t frame = XCB_NONE;
        bool operator==(const Stand&) const = default;
    };

    // Called with the lock held. A failure is remembered for good: later waits return false at
    // once instead of trying to connect each time.
    void open() {
        std::string error;
        x_ = x11::XConnection::open(display_, error);
        if (!x_) {
            failed_ = true;
            return;
        }
        // These atoms serve both to read the properties and to pick out the property events that
        // matter.
        state_ = x_->atom("_NET_WM_STATE");
        extents_ = x_->atom("_NET_FRAME_EXTENTS");
    }

    // The window's ancestor just below the root: the manager's frame, or the window itself when unframed;
    // none when it is gone.
    xcb_window_t topLevel(xcb_window_t id) {
        auto* c = x_->get();
        xcb_window_t at = id;
        // Each step costs a round trip, so the climb is bounded. For a client in a frame, the
        // first query names the frame as parent, the second names the root, and the frame is
        // returned.
        for (int depth = 0; depth < 16; ++depth) {
            x11::Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, at), nullptr));
            if (!tree) return XCB_NONE;
            // A parent of XCB_NONE means the id was the root itself, which is then its own top
            // level.
            if (tree->parent == XCB_NONE || tree->parent == tree->root) return at;
            at = tree->parent;
        }
        // After 16 levels the ancestor reached so far is used as the frame.
        return at;
    }

    // Reads a list of 32-bit items, atoms as well as numbers. A property that is not set answers
    // with format 0 and so gives an empty list, the same as a failed read.
    std::vector<std::uint32_t> cardinals(xcb_get_property_cookie_t cookie) {
        auto* c = x_->get();
        x11::Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
        if (!reply || reply->format != 32) return {};
        const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
        const auto n = std::size_t(xcb_get_property_value_length(reply.get())) / 4;
        return {values, values + n};
    }

    // Sends all five requests before reading the first reply, so one window costs about one round
    // trip instead of five.
    Stand stand(const Watched& w) {
        auto* c = x_->get();
        const auto attributesAsked = xcb_get_window_attributes(c, w.id);
        const auto geometryAsked = xcb_get_geometry(c, w.id);
        const auto placeAsked = xcb_translate_coordinates(c, w.id, x_->root(), 0, 0);
        // Lengths are in 32-bit units: at most 64 states are read, and the four sides of the
        // decoration below.
        const auto stateAsked = xcb_get_property(c, 0, w.id, state_, XCB_ATOM_ATOM, 0, 64);
        const auto extentsAsked = xcb_get_property(c, 0, w.id, extents_, XCB_ATOM_CARDINAL, 0, 4);
        Stand out;
        out.frame = w.frame;
        x11::Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, attributesAsked, nullptr));
        x11::Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometryAsked, nullptr));
        x11::Reply<xcb_translate_coordinates_reply_t> place(
            xcb_translate_coordinates_reply(c, placeAsked, nullptr));
        out.state = cardinals(stateAsked);
        out.extents = cardinals(extentsAsked);
        // The frame is dropped along with the rest: a gone window must read the same each time, or
        // the next wait would tell of it again.
        if (!attributes || !geometry) return Stand{};
        out.exists = true;
        out.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        out.width = geometry->width;
        out.height = geometry->height;
        if (place) {
            out.x = place->dst_x;
            out.y = place->dst_y;
        }
        return out;
    }

    // Whether an event is a change of one of the watched windows or their frames.
    bool names(const xcb_generic_event_t* event, const std::vector<Watched>& watched) const {
        // The frame is tested against XCB_NONE first, so that a window without a known frame
        // cannot match an empty id.
        const auto isWatched = [&](xcb_window_t id) {
            return std::any_of(watched.begin(), watched.end(), [&](const Watched& w) {
                return w.id == id || (w.frame != XCB_NONE && w.frame == id);
            });
        };
        // The top bit marks events sent by another client. It is masked off because window
        // managers send such configure events to tell a client of a move.
        switch (event->response_type & 0x7f) {
        case XCB_CONFIGURE_NOTIFY: {
            // One field names the window the event was selected on, the other the window it is
            // about; a match on either counts, here and in the cases below.
            const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
            return isWatched(e->event) || isWatched(e->window);
        }
        case XCB_MAP_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_map_notify_event_t*>(event);
            return isWatched(e->event) || isWatched(e->window);
        }
        case XCB_UNMAP_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_unmap_notify_event_t*>(event);
            return isWatched(e->event) || isWatched(e->window);
        }
        case XCB_DESTROY_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
            return isWatched(e->event) || isWatched(e->window);
        }
        case XCB_REPARENT_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_reparent_notify_event_t*>(event);
            return isWatched(e->event) || isWatched(e->window);
        }
        case XCB_PROPERTY_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            // Other properties, such as the title, change without ending a wait.
            return isWatched(e->window) && (e->atom == state_ || e->atom == extents_);
        }
        default:
            return false; // errors (a window gone before it was selected) and everything else
        }
    }

    std::string display_;
    // Timed, so that a caller can give up at its deadline while another wait holds the lock for
    // its whole length.
    std::timed_mutex lock_;
    std::unique_ptr<x11::XConnection> x_;
    bool failed_ = false;
    xcb_atom_t state_ = XCB_NONE;
    xcb_atom_t extents_ = XCB_NONE;
    // Sorted by id, so trimming drops the lowest ids and not the oldest entries. A forgotten
    // window merely counts as changed at its next wait.
    std::map<xcb_window_t, Stand> known_;
};

// The private helpers take no lock and expect the caller to hold it. The mutex is not recursive,
// so a public method that holds it must not call another one that takes it.
class XHostWindows final : public HostWindows {
public:
    // Takes over an open connection, which must not be null, and hands the display's name to the
    // watcher for its own. Failing to get the EWMH atoms does not fail the construction; the
    // methods that need them then return false or none.
    XHostWindows(std::unique_ptr<x11::XConnection> x, std::string display)
        : x_(std::move(x)), watch_(std::move(display)) {
        auto* cookies = xcb_ewmh_init_atoms(x_->get(), &ewmh_);
        ready_ = xcb_ewmh_init_atoms_replies(&ewmh_, cookies, nullptr) != 0;
        changeState_ = x_->atom("WM_CHANGE_STATE");
        if (x_->hasExtension(&xcb_composite_id)) {
            // The protocol wants the version agreed before other Composite requests are made, and
            // naming a window's pixmap came with version 0.2.
            auto* version = xcb_composite_query_version_reply(
                x_->get(), xcb_composite_query_version(x_->get(), 0, 2), nullptr);
            composite_ = version && (version->major_version > 0 || version->minor_version >= 2);
            std::free(version);
        }
    }
    // The wipe runs before the members are destroyed, while the connection still exists, and only
    // if the atoms were set up.
    ~XHostWindows() override {
        if (ready_) xcb_ewmh_connection_wipe(&ewmh_);
    }

    std::optional<std::vector<HostWindow>> windows() override {
        std::lock_guard held(lock_);
        if (!ready_ || x_->hasError()) return std::nullopt;
        xcb_ewmh_get_windows_reply_t stacking;
        if (!xcb_ewmh_get_client_list_stacking_reply(&ewmh_, xcb_ewmh_get_client_list_stacking(&ewmh_, 0),
                                                     &stacking, nullptr))
            return std::nullopt;
        std::vector<xcb_window_t> ids(stacking.windows, stacking.windows + stacking.windows_len);
        xcb_ewmh_get_windows_reply_wipe(&stacking);
        // Stays empty when the manager names no active window, and then no window is marked as
        // focused.
        xcb_window_t active = XCB_NONE;
        xcb_ewmh_get_active_window_reply(&ewmh_, xcb_ewmh_get_active_window(&ewmh_, 0), &active, nullptr);
        std::vector<HostWindow> out;
        // The list runs bottom to top.
        for (auto it = ids.rbegin(); it != ids.rend(); ++it)
            if (auto window = describe(*it, active)) out.push_back(std::move(*window));
        // Windows that were filtered out or went away during the reading are simply absent; an
        // empty list differs from none, which means there is no list to read.
        return out;
    }

    bool activate(std::uint32_t id) override {
        std::lock_guard held(lock_);
        if (!ready_) return false;
        // The source type says that a pager or similar tool asks on the user's behalf; managers
        // may treat an app's own request for focus more strictly.
        xcb_ewmh_request_change_active_window(&ewmh_, 0, id, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                                              XCB_CURRENT_TIME, XCB_NONE);
        // A positive result means the request left the buffer. The manager acts later or not at
        // all, and an id that no longer exists is not noticed here; the other acts answer alike.
        return xcb_flush(x_->get()) > 0;
    }

    bool close(std::uint32_t id) override {
        std::lock_guard held(lock_);
        if (!ready_) return false;
        xcb_ewmh_request_close_window(&ewmh_, 0, id, XCB_CURRENT_TIME, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
        return xcb_flush(x_->get()) > 0;
    }

    bool minimize(std::uint32_t id) override {
        std::lock_guard held(lock_);
        // Needs only this one atom and the connection, so it does not depend on the EWMH setup.
        if (!changeState_) return false;
        // The ICCCM way: the window manager iconifies a window that asks for the iconic state.
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = id;
        event.type = changeState_;
        event.data.data32[0] = iconicState;
        // Sent to the root with the substructure masks, because the window manager holds the
        // redirect selection there and so receives the message.
        xcb_send_event(x_->get(), 0, x_->root(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
        return xcb_flush(x_->get()) > 0;
    }

    bool setFullScreen(std::uint32_t id, bool on) override {
        std::lock_guard held(lock_);
        if (!ready_) return false;
        // Adds or removes the state instead of toggling it, so asking twice for the same value
        // changes nothing more.
        xcb_ewmh_request_change_wm_state(&ewmh_, 0, id, on ? XCB_EWMH_WM_STATE_ADD : XCB_EWMH_WM_STATE_REMOVE,
                                         ewmh_._NET_WM_STATE_FULLSCREEN, XCB_NONE,
                                         XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
        return xcb_flush(x_->get()) > 0;
    }

    // Checks that the window is shown, finds its top level, reads pixels from the off-screen copy
    // or else from the window, then scales and compresses them. Each reply is freed on every path
    // out.
    std::optional<Bytes> thumbnail(std::uint32_t id, int width, int height, int quality) override {
        if (width <= 0 || height <= 0 || width > largestSide || height > largestSide) return std::nullopt;
        // Declared outside the block so that the JPEG work runs without the lock and does not hold
        // up other calls.
        std::vector<std::uint8_t> rgb;
        {
            std::lock_guard held(lock_);
            auto* c = x_->get();
            if (x_->hasError()) return std::nullopt;
            auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr);
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            // The manager marks a window hidden before it unmaps it: either way it shows nothing.
            if (!viewable || (ready_ && hidden(id))) return std::nullopt;
            auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr);
            if (!geometry) return std::nullopt;
            const int w = geometry->width, h = geometry->height, depth = geometry->depth;
            std::free(geometry);
            // Only these depths pass, as the scaling reads four bytes for each pixel.
            if (w <= 0 || h <= 0 || w > largestSide || h > largestSide || (depth != 24 && depth != 32))
                return std::nullopt;
            const auto top = topLevel(id);
            if (!top) return std::nullopt;
            // The window's own picture, covered parts too, from the server's copy of its top-level window;
            // without one only a window nothing covers has a picture to read (a covered part reads black).
            xcb_pixmap_t pixmap = XCB_NONE;
            if (redirected()) {
                pixmap = xcb_generate_id(c);
                // The checked form waits for the server's answer. On an error the id names no
                // pixmap, so it is cleared and neither read nor freed below.
                if (auto* error = xcb_request_check(
                        c, xcb_composite_name_window_pixmap_checked(c, top->window, pixmap))) {
                    std::free(error);
                    pixmap = XCB_NONE;
                }
            }
            if (pixmap == XCB_NONE && covered(*top, w, h)) return std::nullopt;
            // The pixmap holds the whole top-level window, so reading starts at the client's
            // offset in it: a client at 4, 24 inside a frame with a border of 1 is read from 5,
            // 25. The window itself is read from 0, 0.
            auto* image = pixmap != XCB_NONE
                              ? xcb_get_image_reply(c,
                                                    xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap,
                                                                  std::int16_t(top->x), std::int16_t(top->y),
                                                                  std::uint16_t(w), std::uint16_t(h), ~0u),
                                                    nullptr)
                              : xcb_get_image_reply(c,
                                                    xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, id, 0, 0,
                                                                  std::uint16_t(w), std::uint16_t(h), ~0u),
                                                    nullptr);
            // Freed before the image is checked, so a failed read leaves no pixmap behind on the
            // server.
            if (pixmap != XCB_NONE) xcb_free_pixmap(c, pixmap);
            if (!image) return std::nullopt;
            const auto* pixels = xcb_get_image_data(image);
            const auto length = std::size_t(xcb_get_image_data_length(image));
            // The scaling trusts this size: an 800 x 600 window needs 1,920,000 bytes, and a
            // shorter reply would be read past its end.
            if (length < std::size_t(w) * std::size_t(h) * 4) {
                std::free(image);
                return std::nullopt;
            }
            rgb = scaled(pixels, w, h, width, height);
            std::free(image);
        }
        return jpeg(rgb, width, height, std::clamp(quality, 1, 100));
    }

    // Reads just this window and needs no stacking list. The filters on type and task bar are off,
    // so a window missing from the list can still be described.
    std::optional<HostWindow> window(std::uint32_t id) override {
        std::lock_guard held(lock_);
        if (!ready_ || x_->hasError()) return std::nullopt;
        xcb_window_t active = XCB_NONE;
        xcb_ewmh_get_active_window_reply(&ewmh_, xcb_ewmh_get_active_window(&ewmh_, 0), &active, nullptr);
        return describe(id, active, true);
    }

    bool moveResize(std::uint32_t id, HostRect frame) override {
        std::lock_guard held(lock_);
        if (!ready_ || frame.width <= 0 || frame.height <= 0) return false;
        // The manager takes the client's own place under static gravity: the decoration comes off here.
        const auto extents = frameExtents(id);
        // With a decoration of 4 left, 4 right, 24 top and 4 bottom, a frame of 800 x 600 at 100,
        // 50 asks for a client of 792 x 572 at 104, 74. A frame smaller than its decoration still
        // asks for one pixel.
        const int width = std::max(1, frame.width - extents[0] - extents[1]);
        const int height = std::max(1, frame.height - extents[2] - extents[3]);
        const auto flags = xcb_ewmh_moveresize_window_opt_flags_t(
            XCB_EWMH_MOVERESIZE_WINDOW_X | XCB_EWMH_MOVERESIZE_WINDOW_Y | XCB_EWMH_MOVERESIZE_WINDOW_WIDTH |
            XCB_EWMH_MOVERESIZE_WINDOW_HEIGHT);
        // A place left of or above the screen is negative; the cast keeps its bits for the 32-bit
        // message word.
        xcb_ewmh_request_moveresize_window(&ewmh_, 0, id, XCB_GRAVITY_STATIC, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                                           flags, std::uint32_t(frame.x + extents[0]),
                                           std::uint32_t(frame.y + extents[2]), std::uint32_t(width),
                                           std::uint32_t(height));
        return xcb_flush(x_->get()) > 0;
    }

    std::optional<HostRect> workArea() override {
        std::lock_guard held(lock_);
        if (!ready_ || x_->hasError()) return std::nullopt;
        std::uint32_t desktop = 0;
        if (!xcb_ewmh_get_current_desktop_reply(&ewmh_, xcb_ewmh_get_current_desktop(&ewmh_, 0), &desktop,
                                                nullptr))
            desktop = 0;
        xcb_ewmh_get_workarea_reply_t areas;
        if (!xcb_ewmh_get_workarea_reply(&ewmh_, xcb_ewmh_get_workarea(&ewmh_, 0), &areas, nullptr))
            return std::nullopt;
        std::optional<HostRect> out;
        if (areas.workarea_len > 0) {
            // The index is held to the last entry: with desktop 3 current and a single area
            // listed, that one is used.
            const auto& a = areas.workarea[std::min<std::uint32_t>(desktop, areas.workarea_len - 1)];
            if (a.width > 0 && a.height > 0) out = HostRect{int(a.x), int(a.y), int(a.width), int(a.height)};
        }
        xcb_ewmh_get_workarea_reply_wipe(&areas);
        return out;
    }

    std::optional<std::pair<int, int>> pointer() override {
        std::lock_guard held(lock_);
        auto* c = x_->get();
        auto* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, x_->root()), nullptr);
        if (!reply) return std::nullopt;
        const std::pair<int, int> at{reply->root_x, reply->root_y};
        std::free(reply);
        return at;
    }

    // Leaves the main lock alone, so a long wait does not block lists, acts or pictures.
    bool waitForChange(const std::vector<std::uint32_t>& windows, double seconds) override {
        return watch_.wait(windows, seconds);
    }

private:
    // The child of the root that holds `id` (its frame under a window manager), and where `id` lies in it.
    struct TopLevel {
        xcb_window_t window = XCB_NONE;
        // Measured from the outer corner of the top-level window's border, which is how its pixmap
        // is laid out.
        int x = 0, y = 0;
    };
    std::optional<TopLevel> topLevel(xcb_window_t id) {
        auto* c = x_->get();
        xcb_window_t current = id;
        for (int depth = 0; depth < 16; ++depth) {
            auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, current), nullptr);
            if (!tree) return std::nullopt;
            const auto parent = tree->parent;
            std::free(tree);
            // The climb ends at the child of the root. The offset is then asked from the server in
            // one step instead of being summed over the levels.
            if (parent == x_->root() || parent == XCB_NONE) {
                auto* at = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, current, 0, 0),
                                                           nullptr);
                if (!at) return std::nullopt;
                TopLevel top{current, at->dst_x, at->dst_y};
                std::free(at);
                // The frame's border is outside its picture.
                if (auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, current), nullptr)) {
                    top.x += g->border_width;
                    top.y += g->border_width;
                    std::free(g);
                }
                return top;
            }
            current = parent;
        }
        // Nested deeper than 16 levels: no picture is taken rather than one with a guessed offset.
        return std::nullopt;
    }

    // Whether the server keeps every top-level window's picture off screen: asked once, at the first
    // picture, and kept while this connection lasts (the server drops it with the connection). Automatic
    // redirection leaves the screen as it was.
    bool redirected() {
        if (!composite_) return false;
        if (!redirectAsked_) {
            // Set before the request, so that a refusal is remembered and not asked again for each
            // picture.
            redirectAsked_ = true;
            auto* error =
                xcb_request_check(x_->get(), xcb_composite_redirect_subwindows_checked(
                                                 x_->get(), x_->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC));
            redirectWorks_ = error == nullptr;
            std::free(error);
        }
        return redirectWorks_;
    }

    // Whether another viewable window above `top`, or the screen's edge, hides part of the window's area.
    bool covered(const TopLevel& top, int w, int h) {
        auto* c = x_->get();
        auto* at = xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, top.window, x_->root(), 0, 0), nullptr);
        // Here and below, whatever cannot be found out counts as covered: no picture is better
        // than one with black parts.
        if (!at) return true;
        const int x0 = at->dst_x + top.x, y0 = at->dst_y + top.y;
        std::free(at);
        const auto screen = x_->screenRect();
        // X refuses to read a window's image where it reaches past the screen, so such a window
        // counts as covered.
        if (x0 < 0 || y0 < 0 || x0 + w > screen.width || y0 + h > screen.height) return true;
        auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, x_->root()), nullptr);
        if (!tree) return true;
        const auto* children = xcb_query_tree_children(tree);
        const int n = xcb_query_tree_children_length(tree);
        bool above = false, hiding = false;
        // The children run bottom to top.
        for (int i = 0; i < n && !hiding; ++i) {
            // Windows met before this one lie beneath it and cannot hide it.
            if (children[i] == top.window) {
                above = true;
                continue;
            }
            if (!above) continue;
            // Input-only windows show nothing.
            auto* attributes =
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
            const bool inputOnly = !attributes || attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY;
            std::free(attributes);
            if (inputOnly) continue;
            // Edges that only touch do not overlap: for a window spanning 100 to 300, another that
            // starts at 300 fails the first test.
            if (const auto r = x_->viewableRect(children[i]))
                hiding = r->x < x0 + w && x0 < r->x + r->width && r->y < y0 + h && y0 < r->y + r->height;
        }
        std::free(tree);
        return hiding;
    }

    bool hidden(xcb_window_t id) {
        xcb_ewmh_get_atoms_reply_t states;
        // A state that cannot be read counts as not hidden; the check for a viewable window has
        // already been made.
        if (!xcb_ewmh_get_wm_state_reply(&ewmh_, xcb_ewmh_get_wm_state(&ewmh_, id), &states, nullptr)) return false;
        bool out = false;
        for (std::uint32_t i = 0; i < states.atoms_len; ++i) out = out || states.atoms[i] == ewmh_._NET_WM_STATE_HIDDEN;
        xcb_ewmh_get_atoms_reply_wipe(&states);
        return out;
    }

    // Left, right, top, bottom.
    std::array<int, 4> frameExtents(xcb_window_t id) {
        // Zeros both for an undecorated window and when the manager does not set the property, so
        // callers can subtract them without a check.
        xcb_ewmh_get_extents_reply_t extents;
        if (!xcb_ewmh_get_frame_extents_reply(&ewmh_, xcb_ewmh_get_frame_extents(&ewmh_, id), &extents, nullptr))
            return {0, 0, 0, 0};
        return {int(extents.left), int(extents.right), int(extents.top), int(extents.bottom)};
    }

    // Box-averages BGRX pixels into an RGB picture of the asked size.
    static std::vector<std::uint8_t> scaled(const std::uint8_t* bgrx, int w, int h, int tw, int th) {
        std::vector<std::uint8_t> out(std::size_t(tw) * std::size_t(th) * 3);
        for (int ty = 0; ty < th; ++ty) {
            // Source rows of this output row. From 1000 rows to 300, row 1 covers rows 3 to 5.
            // When enlarging, 100 rows to 300, row 1 would cover none, and the lower bound of one
            // row makes it repeat row 0.
            const int y0 = int(std::int64_t(ty) * h / th),
                      y1 = std::max(y0 + 1, int(std::int64_t(ty + 1) * h / th));
            for (int tx = 0; tx < tw; ++tx) {
                const int x0 = int(std::int64_t(tx) * w / tw),
                          x1 = std::max(x0 + 1, int(std::int64_t(tx + 1) * w / tw));
                // Four samples of the box are enough for a thumbnail and keep large windows cheap.
                std::uint32_t sum[3] = {0, 0, 0};
                int n = 0;
                // Takes the first, middle and last row and column of the box, nine samples in all.
                // In a box one pixel wide they fall on the same pixel, which leaves the average
                // right.
                for (const int y : {y0, (y0 + y1 - 1) / 2, y1 - 1})
                    for (const int x : {x0, (x0 + x1 - 1) / 2, x1 - 1}) {
                        const auto* p = bgrx + (std::size_t(std::min(y, h - 1)) * std::size_t(w) +
                                                std::size_t(std::min(x, w - 1))) *
                                                   4;
                        // The source holds blue, green, red and an unused byte; the output starts
                        // with red.
                        sum[0] += p[2];
                        sum[1] += p[1];
                        sum[2] += p[0];
                        ++n;
                    }
                auto* o = &out[(std::size_t(ty) * std::size_t(tw) + std::size_t(tx)) * 3];
                for (int i = 0; i < 3; ++i)
                    o[i] = std::uint8_t(sum[i] / std::uint32_t(n));
            }
        }
        return out;
    }

    static std::optional<Bytes> jpeg(const std::vector<std::uint8_t>& rgb, int width, int height,
                                     int quality) {
        tjhandle handle = tjInitCompress();
        if (!handle) return std::nullopt;
        unsigned char* data = nullptr;
        unsigned long size = 0;
        // A null buffer lets the library allocate one of the right size. The pitch of 0 means rows
        // without padding, which is how the scaled picture is stored.
        const int result = tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &data, &size,
                                       TJSAMP_420, quality, TJFLAG_FASTDCT);
        std::optional<Bytes> out;
        // Copied out because the buffer belongs to the library and is released next, also after a
        // failure.
        if (result == 0 && data) out = Bytes(data, data + size);
        tjFree(data);
        tjDestroy(handle);
        return out;
    }

    // Gathers a window's properties over several round trips, so it may vanish in between. Missing
    // properties leave defaults; only missing geometry, or a filter unless `anyType` is set, gives
    // none.
    std::optional<HostWindow> describe(xcb_window_t id, xcb_window_t active, bool anyType = false) {
        auto* c = x_->get();
        // App windows only: normal ones (or untyped), not those the task bar skips.
        xcb_ewmh_get_atoms_reply_t types;
        if (xcb_ewmh_get_wm_window_type_reply(&ewmh_, xcb_ewmh_get_wm_window_type(&ewmh_, id), &types,
                                              nullptr)) {
            bool normal = false;
            for (std::uint32_t i = 0; i < types.atoms_len; ++i)
                normal = normal || types.atoms[i] == ewmh_._NET_WM_WINDOW_TYPE_NORMAL ||
                         types.atoms[i] == ewmh_._NET_WM_WINDOW_TYPE_DIALOG;
            xcb_ewmh_get_atoms_reply_wipe(&types);
            // Reached only when the window has a type property; one without it passes as an app
            // window. Dialogs pass as well as normal windows.
            if (!normal && !anyType) return std::nullopt;
        }
        HostWindow window;
        window.id = id;
        xcb_ewmh_get_atoms_reply_t states;
        if (xcb_ewmh_get_wm_state_reply(&ewmh_, xcb_ewmh_get_wm_state(&ewmh_, id), &states, nullptr)) {
            bool skipped = false;
            for (std::uint32_t i = 0; i < states.atoms_len; ++i) {
                const auto a = states.atoms[i];
                if (a == ewmh_._NET_WM_STATE_HIDDEN) window.minimized = true;
                if (a == ewmh_._NET_WM_STATE_FULLSCREEN) window.fullScreen = true;
                if (a == ewmh_._NET_WM_STATE_SKIP_TASKBAR) skipped = true;
            }
            xcb_ewmh_get_atoms_reply_wipe(&states);
            if (skipped && !anyType) return std::nullopt;
        }
        window.focused = id == active;
        // The UTF-8 title is preferred. The older property serves when it is missing or empty, and
        // its Latin-1 bytes are made valid by the cut.
        window.title = cutTitle(property(id, ewmh_._NET_WM_NAME, ewmh_.UTF8_STRING));
        if (window.title.empty()) window.title = cutTitle(property(id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING));
        // WM_CLASS holds two strings, each closed by a null: the instance, then the class, which
        // is kept. In "term", null, "Terminal", null, the nulls are at 4 and 13, so 8 characters
        // from 5 are taken. Without the second null the rest is taken.
        const auto wmClass = property(id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
        if (const auto zero = wmClass.find('\0'); zero != std::string::npos)
            window.app = cutTitle(wmClass.substr(zero + 1, wmClass.find('\0', zero + 1) - zero - 1));
        std::uint32_t pid = 0;
        if (xcb_ewmh_get_wm_pid_reply(&ewmh_, xcb_ewmh_get_wm_pid(&ewmh_, id), &pid, nullptr))
            window.pid = std::int32_t(pid);
        if (auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr)) {
            window.width = geometry->width;
            window.height = geometry->height;
            std::free(geometry);
            if (auto* place = xcb_translate_coordinates_reply(
                    c, xcb_translate_coordinates(c, id, x_->root(), 0, 0), nullptr)) {
                // The place and size are those of the client's own area, without decoration; the
                // extents read below give what lies around it.
                window.x = place->dst_x;
                window.y = place->dst_y;
                std::free(place);
            }
            const auto extents = frameExtents(id);
            window.frameLeft = extents[0];
            window.frameRight = extents[1];
            window.frameTop = extents[2];
            window.frameBottom = extents[3];
        } else {
            return std::nullopt; // gone while it was read
        }
        return window;
    }

    // A text property, at most a few KiB of it: a window's huge title is not read whole.
    std::string property(xcb_window_t id, xcb_atom_t name, xcb_atom_t type) {
        auto* c = x_->get();
        // The length is in 32-bit units, so at most 4096 bytes come back. That may split a
        // character, which the title's repair takes care of.
        auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, id, name, type, 0, 1024), nullptr);
        if (!reply) return {};
        // Built with an explicit length, because WM_CLASS has nulls inside that must survive.
        std::string text(static_cast<const char*>(xcb_get_property_value(reply)),
                         std::size_t(xcb_get_property_value_length(reply)));
        std::free(reply);
        return text;
    }

    std::mutex lock_;
    std::unique_ptr<x11::XConnection> x_;
    xcb_ewmh_connection_t ewmh_{};
    // False when the EWMH atoms could not be read; requests built on them must not be sent then.
    bool ready_ = false;
    xcb_atom_t changeState_ = 0;
    bool composite_ = false;
    bool redirectAsked_ = false;
    bool redirectWorks_ = false;
    WindowWatch watch_;
};

} // namespace

// `error` is filled by the opening of the connection. The watcher gets the same name, so that its
// later connection reaches the same display.
std::shared_ptr<HostWindows> connectHostWindows(const std::string& display, std::string& error) {
    auto x = x11::XConnection::open(display, error);
    if (!x) return nullptr;
    return std::make_shared<XHostWindows>(std::move(x), display);
}

} // namespace quorvane::platform
