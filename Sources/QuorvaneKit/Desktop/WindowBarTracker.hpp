#pragma once

// The viewing side's record of the host's window bar: the newest window list and one picture per listed
// window. Lists and pictures travel as separate messages and may overtake each other, so a list is taken
// only when it is newer than the one held, and a picture only while its window is listed. A plain value,
// used from one thread.

#include "QuorvaneKit/Protocol/WindowBarMessages.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace quorvane {

template <typename Thumb> class WindowBarTracker {
public:
    // True when `list` became the current list. An equal or older number is refused (no wrap-around: a
    // session never sends four billion lists).
    bool take(const WindowList& list) {
        if (seq_ && *seq_ >= list.seq) return false;
        seq_ = list.seq;
        windows_ = list.windows;
        for (auto it = thumbs_.begin(); it != thumbs_.end();)
            it = window(it->first) ? std::next(it) : thumbs_.erase(it);
        return true;
    }

    // True when the picture was kept. Before the first list every picture is kept; that list then drops
    // the pictures of windows it does not name.
    bool take(Thumb thumb, std::uint32_t id) {
        if (seq_ && !window(id)) return false;
        thumbs_.insert_or_assign(id, std::move(thumb));
        return true;
    }

    const WindowEntry* window(std::uint32_t id) const {
        const auto it = std::find_if(windows_.begin(), windows_.end(),
                                     [id](const WindowEntry& entry) { return entry.id == id; });
        return it == windows_.end() ? nullptr : &*it;
    }

    void reset() { *this = WindowBarTracker(); }

    const std::optional<std::uint32_t>& seq() const { return seq_; }
    const std::vector<WindowEntry>& windows() const { return windows_; }
    const std::map<std::uint32_t, Thumb>& thumbs() const { return thumbs_; }

private:
    std::vector<WindowEntry> windows_;
    std::map<std::uint32_t, Thumb> thumbs_;
    std::optional<std::uint32_t> seq_;
};

} // namespace quorvane
