/*
 * Remembers, per window, the frame to return to and the frame a fill left, so that a fill can be
 * undone only while the window still stands as it was left. An entry starts in filled, may be
 * updated by refilled, and ends in undo, putBack or forget. Around a change of display,
 * displayWillChange marks the windows that stood as set and dueForRefill then hands them out and
 * clears the marks. FillSessions is separate and tracks which session of each owner is the live
 * one.
 */
#pragma once

// The record of the windows the host filled for devices, and which session of each device may fill now.
// Plain values without locks or clocks: their owner keeps them on one queue and hands in what windows show.

#include "QuorvaneKit/Desktop/WindowFill.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace quorvane {

// A missing frame means the window cannot be counted as standing. A missing fullScreen is treated
// as not in full screen.
struct WindowNow {
    std::optional<ScreenRect> frame;
    std::optional<bool> fullScreen;
};

template <class Key, class Owner> class FillTable {
public:
    // original is where an undo returns the window; set is the frame it really took, which later
    // looks are compared with.
    struct Entry {
        ScreenRect original;
        ScreenRect set;
        Owner owner;
        bool fullScreen = false;
        bool refillDue = false;
        bool operator==(const Entry&) const = default;
    };
    enum class UndoKind { frame, leaveFullScreen };
    struct Undo {
        UndoKind kind = UndoKind::frame;
        ScreenRect frame = {};
        bool operator==(const Undo&) const = default;
    };
    enum class Toggle { leaveFullScreen, putBack, fill };

    std::optional<Entry> entry(const Key& key) const {
        const auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    bool isEmpty() const { return entries_.empty(); }
    std::vector<Key> allWindows() const {
        std::vector<Key> out;
        for (const auto& [k, e] : entries_)
            out.push_back(k);
        return out;
    }
    std::vector<Key> windows(const Owner& owner) const {
        std::vector<Key> out;
        for (const auto& [k, e] : entries_)
            if (e.owner == owner) out.push_back(k);
        return out;
    }
    std::vector<Key> resizedWindows(const Owner& owner) const {
        std::vector<Key> out;
        for (const auto& [k, e] : entries_)
            if (e.owner == owner && !e.fullScreen) out.push_back(k);
        return out;
    }

    // Filling a window that is already filled must keep the first original, or undo would return
    // it to the filled frame. Once the user has moved it away from set, where it is now becomes
    // the new original.
    ScreenRect original(const Key& key, const ScreenRect& now) const {
        const auto it = entries_.find(key);
        if (it != entries_.end() && WindowFill::close(now, it->second.set)) return it->second.original;
        return now;
    }
    void filled(const Key& key, const ScreenRect& original, const ScreenRect& taken, const Owner& owner,
                bool fullScreen) {
        // A window that hardly changed from its original leaves nothing to undo, so any older
        // entry goes too. Full screen is kept whatever the frames say.
        if (fullScreen || !WindowFill::close(taken, original))
            entries_[key] = Entry{original, taken, owner, fullScreen, false};
        else
            entries_.erase(key);
    }
    void refilled(const Key& key, const ScreenRect& taken) {
        if (const auto it = entries_.find(key); it != entries_.end()) it->second.set = taken;
    }
    bool isFilled(const Key& key, const Owner& owner, const WindowNow& now) const {
        const auto it = entries_.find(key);
        return it != entries_.end() && it->second.owner == owner && stillAsLeft(it->second, now);
    }
    // Full screen comes first, even for a window without an entry. A window filled by another
    // owner, or changed since, is filled anew instead of put back.
    Toggle toggle(const Key& key, const Owner& owner, const WindowNow& now) const {
        if (now.fullScreen == true) return Toggle::leaveFullScreen;
        const auto it = entries_.find(key);
        if (it == entries_.end() || it->second.fullScreen) return Toggle::fill;
        if (isFilled(key, owner, now)) return Toggle::putBack;
        return Toggle::fill;
    }
    std::optional<Undo> undo(const Key& key, const WindowNow& now) {
        const auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        const Entry e = it->second;
        // The entry goes before the check, so a window the user has changed is given up for good
        // and a second undo finds nothing. The copy in e is needed because erasing invalidates the
        // iterator.
        entries_.erase(it);
        if (!stillAsLeft(e, now)) return std::nullopt;
        if (e.fullScreen) return Undo{UndoKind::leaveFullScreen, {}};
        return Undo{UndoKind::frame, e.original};
    }
    // No full-screen state is passed on, so an entry for a full-screen window yields no frame
    // here, yet it is still removed.
    std::optional<ScreenRect> putBack(const Key& key, const std::optional<ScreenRect>& now) {
        const auto u = undo(key, {now, std::nullopt});
        if (u && u->kind == UndoKind::frame) return u->frame;
        return std::nullopt;
    }
    void forget(const Key& key) { entries_.erase(key); }
    std::vector<Key> standing(const Owner& owner, const std::function<WindowNow(const Key&)>& look) const {
        std::vector<Key> out;
        for (const auto& key : windows(owner)) {
            const auto now = look(key);
            if (!now.frame) continue;
            // look must not remove entries from this table, as at throws for a key that is gone.
            const auto& e = entries_.at(key);
            // A window waiting for a refill counts as standing even if the change of display has
            // moved it.
            if (e.refillDue || stillAsLeft(e, now)) out.push_back(key);
        }
        return out;
    }
    int fullScreenCount(const std::vector<Key>& keys) const {
        int n = 0;
        for (const auto& k : keys)
            if (const auto it = entries_.find(k); it != entries_.end() && it->second.fullScreen) ++n;
        return n;
    }
    // Has to run before the display changes, while the windows' frames can still be compared with
    // what was set; afterwards a window moved by the system looks like one the user moved.
    void displayWillChange(const Owner& owner,
                           const std::function<std::optional<ScreenRect>(const Key&)>& now) {
        for (auto& [k, e] : entries_) {
            if (!(e.owner == owner)) continue;
            if (e.fullScreen)
                e.refillDue = false;
            else
                e.refillDue = WindowFill::stillAsSet(now(k), e.set);
        }
    }
    std::vector<Key> dueForRefill(const Owner& owner,
                                  const std::function<std::optional<ScreenRect>(const Key&)>& now) {
        std::vector<Key> out;
        for (const auto& key : resizedWindows(owner)) {
            const auto& e = entries_.at(key);
            if (e.refillDue || WindowFill::stillAsSet(now(key), e.set)) out.push_back(key);
        }
        // Marks serve one change only, and are cleared after the list is built because the list
        // depends on them.
        for (auto& [k, e] : entries_)
            if (e.owner == owner) e.refillDue = false;
        return out;
    }
    // A second display makes every window yield, the owner's own included; otherwise only those of
    // other owners do.
    std::vector<Key> yielded(const Owner& owner, bool secondDisplay) const {
        if (secondDisplay) return allWindows();
        std::vector<Key> out;
        for (const auto& [k, e] : entries_)
            if (!(e.owner == owner)) out.push_back(k);
        return out;
    }

private:
    // The window still stands as the fill left it: the user did not change it since.
    static bool stillAsLeft(const Entry& e, const WindowNow& now) {
        if (e.fullScreen) return now.fullScreen == true && now.frame.has_value();
        return now.fullScreen != true && WindowFill::stillAsSet(now.frame, e.set);
    }

    std::map<Key, Entry> entries_;
};

// Each owner has at most one live session, and a new one replaces the old. begun_ counts starts
// over all owners, so the highest order belongs to the latest start.
template <class Key> class FillSessions {
public:
    void began(const Key& owner, std::uint64_t session) { live_[owner] = {session, ++begun_}; }
    // The late end of a replaced session returns false and leaves the newer one live.
    bool ended(const Key& owner, std::uint64_t session) {
        const auto it = live_.find(owner);
        if (it == live_.end() || it->second.session != session) return false;
        live_.erase(it);
        return true;
    }
    bool mayFill(const Key& owner, std::uint64_t session) const {
        const auto it = live_.find(owner);
        return !quitting_ && it != live_.end() && it->second.session == session;
    }
    // Only the session begun last may take the display, and doing so drops all others. If A begins
    // as 1 and B as 2, A is refused; once B takes it, mayFill is false for A until A begins again.
    bool takesDisplay(const Key& owner, std::uint64_t session) {
        const auto it = live_.find(owner);
        if (it == live_.end() || it->second.session != session || it->second.order != begun_) return false;
        const auto mine = it->second;
        live_.clear();
        live_[owner] = mine;
        return true;
    }
    // There is no way back: after this, mayFill is false for every session.
    void quit() { quitting_ = true; }
    bool quitting() const { return quitting_; }

private:
    struct Live {
        std::uint64_t session = 0;
        int order = 0;
    };
    std::map<Key, Live> live_;
    int begun_ = 0;
    bool quitting_ = false;
};

} // namespace quorvane
