#pragma once

// A desktop of windows whose window manager is a script on a clock of its own: it carries out an ask after
// `delay` seconds, other changes land at set moments, and a wait moves the clock to the next change of a
// window waited on (or to the end of the wait) instead of sleeping. Not thread-safe: for tests on queues
// they drain themselves.

#include "Platform/Windows/HostWindows.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace quorvane::platform {

class FakeHostWindows final : public HostWindows {
public:
    // The clock, in seconds.
    double t = 0;
    // The app windows, front to back.
    std::vector<HostWindow> list;
    std::optional<HostRect> area;
    std::pair<int, int> at{0, 0};
    // The manager carries out an ask this many seconds after it.
    double delay = 0;
    // False: it ignores asks into full screen.
    bool fullScreens = true;
    // The size apps keep their windows within; none: any size.
    std::optional<std::pair<int, int>> largest;
    // Where a window in full screen stands.
    HostRect screen{0, 0, 1920, 1080};

    // What was asked and waited for.
    std::vector<std::pair<std::uint32_t, HostRect>> moves;
    std::vector<std::pair<std::uint32_t, bool>> fullScreenAsks;
    std::vector<double> waits;

    std::function<double()> clock() {
        return [this] { return t; };
    }
    // A change of a window at `when` (a null change: the window goes away).
    void later(double when, std::uint32_t id, std::function<void(HostWindow&)> change) {
        pending_.push_back({when, id, std::move(change)});
        std::stable_sort(pending_.begin(), pending_.end(),
                         [](const Change& a, const Change& b) { return a.at < b.at; });
    }
    // The window as it stands now, for a test to change by hand; null when there is none.
    HostWindow* find(std::uint32_t id) {
        land();
        for (auto& w : list)
            if (w.id == id) return &w;
        return nullptr;
    }
    static void placeOuter(HostWindow& w, const HostRect& frame) {
        w.x = frame.x + w.frameLeft;
        w.y = frame.y + w.frameTop;
        w.width = frame.width - w.frameLeft - w.frameRight;
        w.height = frame.height - w.frameTop - w.frameBottom;
    }

    std::optional<std::vector<HostWindow>> windows() override {
        land();
        return list;
    }
    std::optional<HostWindow> window(std::uint32_t id) override {
        if (const auto* w = find(id)) return *w;
        return std::nullopt;
    }
    bool activate(std::uint32_t) override { return true; }
    bool close(std::uint32_t) override { return true; }
    bool minimize(std::uint32_t) override { return true; }
    bool setFullScreen(std::uint32_t id, bool on) override {
        fullScreenAsks.emplace_back(id, on);
        if (!fullScreens) return true;
        later(t + delay, id, [this, id, on](HostWindow& w) {
            if (w.fullScreen == on) return;
            w.fullScreen = on;
            if (on) {
                before_[id] = {w.x - w.frameLeft, w.y - w.frameTop, w.width + w.frameLeft + w.frameRight,
                               w.height + w.frameTop + w.frameBottom};
                w.x = screen.x;
                w.y = screen.y;
                w.width = screen.width;
                w.height = screen.height;
            } else if (const auto it = before_.find(id); it != before_.end()) {
                placeOuter(w, it->second);
            }
        });
        return true;
    }
    std::optional<Bytes> thumbnail(std::uint32_t, int, int, int) override { return std::nullopt; }
    bool moveResize(std::uint32_t id, HostRect frame) override {
        moves.emplace_back(id, frame);
        later(t + delay, id, [this, frame](HostWindow& w) {
            auto kept = frame;
            if (largest) {
                kept.width = std::min(kept.width, largest->first);
                kept.height = std::min(kept.height, largest->second);
            }
            placeOuter(w, kept);
        });
        return true;
    }
    std::optional<HostRect> workArea() override { return area; }
    std::optional<std::pair<int, int>> pointer() override { return at; }

    bool waitForChange(const std::vector<std::uint32_t>& ids, double seconds) override {
        waits.push_back(seconds);
        const double end = t + std::max(seconds, 0.0);
        for (const auto& c : pending_)
            if (c.at <= end && std::find(ids.begin(), ids.end(), c.id) != ids.end()) {
                t = std::max(t, c.at);
                land();
                return true;
            }
        t = end;
        land();
        return false;
    }

private:
    struct Change {
        double at;
        std::uint32_t id;
        std::function<void(HostWindow&)> change;
    };
    // Carries out the changes whose time has come.
    void land() {
        while (!pending_.empty() && pending_.front().at <= t) {
            const auto c = pending_.front();
            pending_.erase(pending_.begin());
            const auto it =
                std::find_if(list.begin(), list.end(), [&](const HostWindow& w) { return w.id == c.id; });
            if (it == list.end()) continue;
            if (c.change)
                c.change(*it);
            else
                list.erase(it);
        }
    }

    std::vector<Change> pending_;
    std::map<std::uint32_t, HostRect> before_;
};

} // namespace quorvane::platform
