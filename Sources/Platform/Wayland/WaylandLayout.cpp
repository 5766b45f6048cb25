/*
 * Turns the compositor's monitors into one list of placed displays, built once in the constructor,
 * and answers from that list or from the compositor's state. Questions never alter the list: a
 * configuration is applied by changed() to a copy, which infos() then turns into what the display
 * manager sees and logical() into what the compositor is to be given. Identifier 0 means a monitor
 * that keeps its place but is not listed, and a mirrorOf of 0 means a display that leads its own
 * logical monitor. The state and the remembered values are held by reference, so both must outlive
 * the layout.
 */
#include "Platform/Wayland/WaylandLayout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

namespace quorvane::platform {

namespace {

// Put on virtual displays by infos(); this computer's own monitors leave the vendor field at its
// default.
constexpr std::uint32_t virtualVendor = 0x5156;

// One fixed order for same(), by place and then by monitors. The inner lists are sorted first
// because the outer comparison reads them.
std::vector<MutterLogicalConfig> sorted(std::vector<MutterLogicalConfig> all) {
    for (auto& l : all)
        std::sort(l.monitors.begin(), l.monitors.end());
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
        return std::tie(a.x, a.y, a.monitors) < std::tie(b.x, b.y, b.monitors);
    });
    return all;
}

} // namespace

WaylandLayout::WaylandLayout(const MutterDisplayState& state,
                             const std::map<std::string, std::uint32_t>& ownIds,
                             const std::vector<WaylandVirtual>& virtuals, const WaylandRemembered& remembered)
    : state_(state), remembered_(remembered) {
    // First pass: one entry for each monitor the compositor has. An entry that finds no virtual
    // display below keeps identifier 0, which hides it from infos() and find() while logical()
    // still gives it a place.
    for (const auto& m : state.monitors) {
        Placed p;
        p.connector = m.connector;
        if (m.streamsOwn()) {
            p.isVirtual = true;
            const auto v = std::find_if(virtuals.begin(), virtuals.end(),
                                        [&](const auto& v) { return v.connector == m.connector; });
            // Another program's virtual monitor (or one of ours on its way out) keeps its place, unlisted.
            if (v != virtuals.end()) {
                p.id = v->id;
                // Whole-number division, so the scale must not be 0: 2560 pixels at scale 2 are
                // 1280 points.
                p.pointsWide = v->pixelsWide / v->scale;
                p.pointsHigh = v->pixelsHigh / v->scale;
                p.wantedScale = v->scale;
            }
        } else {
            const auto id = ownIds.find(m.connector);
            // A monitor of this computer without an identifier gets no entry at all, so logical()
            // does not name it either.
            if (id == ownIds.end()) continue;
            p.id = id->second;
        }
        const MutterMode* mode = m.currentMode();
        // On means both standing in a logical monitor and having a current mode; with only one of
        // them it is treated as switched off.
        if (const auto* l = state.logicalOf(m.connector); l && mode) {
            p.on = true;
            p.x = l->x;
            p.y = l->y;
            p.scale = l->scale;
            p.transform = l->transform;
        } else {
            // Switched off: it comes back as it was before the host changed anything.
            if (const auto kept = remembered.scaleAndTransform.find(m.connector);
                kept != remembered.scaleAndTransform.end())
                std::tie(p.scale, p.transform) = kept->second;
            // The first mode serves until a preferred one replaces it, so a monitor that is off
            // still has a size to be switched on with. With modes A, B (preferred) and C, A is
            // taken first, then B stays.
            for (const auto& candidate : m.modes)
                if (!mode || candidate.preferred) mode = &candidate;
        }
        // Without any mode the identifier stays empty, and logical() passes over such an entry.
        if (mode) {
            p.modeId = mode->id;
            p.pixelsWide = mode->width;
            p.pixelsHigh = mode->height;
            p.refresh = mode->refresh;
        }
        placed_.push_back(p);
    }
    // Who leads a logical monitor: a virtual display of this host, else its first monitor.
    for (const auto& l : state.logical) {
        // Pointers into placed_, good only because nothing is added to it inside this loop.
        std::vector<Placed*> members;
        for (auto& p : placed_)
            if (p.on && std::find(l.monitors.begin(), l.monitors.end(), p.connector) != l.monitors.end())
                members.push_back(&p);
        if (members.empty()) continue;
        const auto leader = std::find_if(members.begin(), members.end(),
                                         [](const Placed* p) { return p->isVirtual && p->id != 0; });
        Placed* lead = leader != members.end() ? *leader : members.front();
        // Only the leader carries the main mark. The others keep false and are tied to the leader
        // by its identifier.
        lead->primary = l.primary;
        for (auto* p : members)
            if (p != lead) p->mirrorOf = lead->id;
    }
    // The virtual displays whose monitor is still to come stand to the right of everything, as the
    // compositor puts a new monitor.
    int right = 0;
    // The rightmost edge in layout units: a monitor at 1920 that is 2560 wide puts the next free
    // place at 4480.
    for (const auto& p : placed_)
        if (p.on) right = std::max(right, p.x + layoutSize(p).first);
    for (const auto& v : virtuals) {
        // Those with a connector were matched to their monitor in the first pass; adding them here
        // would list them twice.
        if (!v.connector.empty()) continue;
        Placed p;
        p.id = v.id;
        p.isVirtual = true;
        p.on = true;
        p.x = right;
        p.pixelsWide = v.pixelsWide;
        p.pixelsHigh = v.pixelsHigh;
        p.pointsWide = v.pixelsWide / v.scale;
        p.pointsHigh = v.pixelsHigh / v.scale;
        p.scale = p.wantedScale = v.scale;
        p.refresh = 60;
        // Moves on by each width, so that several waiting displays stand side by side and not on
        // top of each other.
        right += layoutSize(p).first;
        placed_.push_back(p);
    }
}

// The room a monitor takes in the arrangement. It is turned first and scaled after: 2560x1440 with
// transform 1 becomes 1440x2560, and in layout mode 1 at scale 1.5 that is 960x1707, rounded to
// the nearest. In other layout modes the pixels count as they are.
std::pair<int, int> WaylandLayout::layoutSize(const Placed& p) const {
    int w = p.pixelsWide, h = p.pixelsHigh;
    // A quarter or three quarters turned (flipped or not) stands on its side.
    if (p.transform % 2 == 1) std::swap(w, h);
    if (state_.layoutMode == 1 && p.scale > 0) {
        w = int(std::lround(w / p.scale));
        h = int(std::lround(h / p.scale));
    }
    return {w, h};
}

// Works on the list it is given, so callers can edit their own copy through the pointer.
// Identifier 0 finds nothing, since unlisted monitors share it.
WaylandLayout::Placed* WaylandLayout::find(std::vector<Placed>& all, std::uint32_t id) const {
    if (id == 0) return nullptr;
    for (auto& p : all)
        if (p.id == id) return &p;
    return nullptr;
}

// The mode of exactly this size whose refresh rate is nearest, the earlier one on a tie; null if
// no mode has the size. Asked for 60, a monitor with 59.94 and 75 gives 59.94. infos() passes 0
// because it only wants to know whether there is one.
const MutterMode* WaylandLayout::modeLike(const MutterMonitorState& monitor, int width, int height,
                                          double refresh) const {
    const MutterMode* best = nullptr;
    for (const auto& m : monitor.modes)
        if (m.width == width && m.height == height &&
            (!best || std::abs(m.refresh - refresh) < std::abs(best->refresh - refresh)))
            best = &m;
    return best;
}

// The placed list as it would be after the configuration. Changes for unknown identifiers are
// passed over, and places of mirrors are settled only after all changes are in, because a leader
// may be moved by a later entry than its mirror's.
std::vector<WaylandLayout::Placed> WaylandLayout::changed(const DisplayConfiguration& configuration) const {
    auto all = placed_;
    for (const auto& c : configuration.changes) {
        auto* p = find(all, c.id);
        if (!p) continue;
        if (c.mirrorOf) p->mirrorOf = *c.mirrorOf;
        if (c.origin) std::tie(p->x, p->y) = *c.origin;
        // Giving one of this computer's monitors a place or a mirror entry switches it on. For a
        // virtual display this flag is left alone.
        if ((c.origin || c.mirrorOf) && !p->isVirtual) p->on = true;
        if (c.modeId && !p->isVirtual)
            if (const auto* m = state_.monitor(p->connector);
                m && *c.modeId >= 1 && *c.modeId <= m->modes.size()) {
                // Mode identifiers count from 1 in the compositor's order, as modes() hands them
                // out: 3 is modes[2]. Identifiers out of range, 0 among them, leave the mode as it
                // was.
                const auto& mode = m->modes[*c.modeId - 1];
                p->modeId = mode.id;
                p->pixelsWide = mode.width;
                p->pixelsHigh = mode.height;
                p->refresh = mode.refresh;
            }
    }
    for (auto& p : all)
        if (p.mirrorOf != 0)
            if (const auto* lead = find(all, p.mirrorOf)) std::tie(p.x, p.y) = std::pair{lead->x, lead->y};
    // Marks the one asked for and clears the rest. If the identifier matches nothing, no display
    // is main, and infos() and logical() each choose one by position.
    if (configuration.main) {
        for (auto& p : all)
            p.primary = p.id == *configuration.main;
    } else {
        // Put back: the main display is the one that was main before, where it is one of the leaders.
        const auto was = std::find_if(all.begin(), all.end(), [&](const Placed& p) {
            return !remembered_.primary.empty() && p.connector == remembered_.primary && p.mirrorOf == 0;
        });
        // With no such display the marks stay as the compositor has them.
        if (was != all.end())
            for (auto& p : all)
                p.primary = &p == &*was;
    }
    return all;
}

// True only while the display meant to be main is a virtual one without a connector. displays()
// then shows the arrangement as done, and logical() holds it back.
bool WaylandLayout::pending(const std::optional<DisplayConfiguration>& arrangement) const {
    if (!arrangement || !arrangement->main) return false;
    for (const auto& p : placed_)
        if (p.id == *arrangement->main) return p.isVirtual && p.connector.empty();
    return false;
}

std::vector<DisplayInfo> WaylandLayout::infos(const std::vector<Placed>& all) const {
    std::vector<DisplayInfo> out;
    for (const auto& p : all) {
        // A monitor that is off is listed only if it counts as mirroring something.
        if (p.id == 0 || (!p.on && p.mirrorOf == 0)) continue;
        const Placed* lead = nullptr;
        for (const auto& q : all)
            if (q.id == p.mirrorOf && p.mirrorOf != 0) lead = &q;
        DisplayInfo d;
        d.id = p.id;
        d.uuid = p.isVirtual ? fmt::format("quorvane-virtual-{}", p.id) : p.connector;
        d.x = p.x;
        d.y = p.y;
        // A mirror is listed at its leader's size, whatever its own mode is.
        std::tie(d.width, d.height) = layoutSize(lead ? *lead : p);
        // A monitor switched off to mirror shows nothing; one in its leader's logical monitor has a mode of
        // the same size.
        const auto* monitor = state_.monitor(p.connector);
        const bool shows = !lead || (monitor && modeLike(*monitor, lead->pixelsWide, lead->pixelsHigh, 0));
        if (shows && p.pixelsWide > 0) {
            // Identifier 1 holds for a virtual display; for the others it is replaced by the
            // mode's position counted from 1, so that it agrees with modes().
            DisplayMode mode{1, d.width, d.height, p.pixelsWide, p.pixelsHigh, p.refresh};
            if (p.isVirtual) {
                mode.pointsWide = p.pointsWide;
                mode.pointsHigh = p.pointsHigh;
            } else if (monitor) {
                for (std::size_t i = 0; i < monitor->modes.size(); ++i)
                    if (monitor->modes[i].id == p.modeId) mode.id = std::uint32_t(i + 1);
            }
            d.mode = mode;
        }
        d.isMain = p.primary && p.mirrorOf == 0;
        d.mirrorOf = p.mirrorOf;
        if (p.isVirtual) {
            d.vendor = virtualVendor;
            d.product = 1;
        }
        out.push_back(d);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    // Of several marked displays, the one with the lowest identifier stays main: the exchange
    // gives false for the first and true for those after it. That is why the sort comes before.
    bool seen = false;
    for (auto& d : out)
        if (d.isMain) d.isMain = !std::exchange(seen, true);
    // With none marked, a display at 0,0 that mirrors nothing becomes main; if there is none, the
    // list has no main display.
    if (!seen)
        for (auto& d : out)
            if (d.mirrorOf == 0 && d.x == 0 && d.y == 0 && !seen) d.isMain = seen = true;
    return out;
}

std::vector<DisplayInfo>
WaylandLayout::displays(const std::optional<DisplayConfiguration>& arrangement) const {
    // The arrangement is present whenever this is true, since pending() is false for an empty one.
    if (pending(arrangement)) return infos(changed(*arrangement));
    auto all = placed_;
    // Monitors switched off to mirror the session's display are listed as mirroring it.
    if (arrangement)
        for (const auto& c : arrangement->changes)
            if (auto* p = find(all, c.id); p && !p->on && c.mirrorOf && *c.mirrorOf != 0)
                if (const auto* lead = find(all, *c.mirrorOf)) {
                    // Only the copy is changed, so the monitor stays off in placed_ and is merely
                    // listed at its leader's place.
                    p->mirrorOf = lead->id;
                    std::tie(p->x, p->y) = std::pair{lead->x, lead->y};
                }
    return infos(all);
}

std::vector<DisplayMode> WaylandLayout::modes(std::uint32_t id) const {
    std::vector<DisplayMode> out;
    for (const auto& p : placed_) {
        if (p.id != id) continue;
        const auto* monitor = state_.monitor(p.connector);
        if (!monitor) {
            // A virtual display has the one mode it was given.
            out.push_back({1, p.pointsWide, p.pointsHigh, p.pixelsWide, p.pixelsHigh, p.refresh});
            continue;
        }
        for (std::size_t i = 0; i < monitor->modes.size(); ++i) {
            const auto& m = monitor->modes[i];
            // A copy with the mode's pixels in place of the current ones, so that layoutSize()
            // applies the monitor's present turn and scale. In layout mode 1 at scale 2, a mode of
            // 3840x2160 is listed as 1920x1080 points.
            Placed sized = p;
            sized.pixelsWide = m.width;
            sized.pixelsHigh = m.height;
            const auto [w, h] = layoutSize(sized);
            out.push_back({std::uint32_t(i + 1), p.isVirtual ? p.pointsWide : w,
                           p.isVirtual ? p.pointsHigh : h, m.width, m.height, m.refresh});
        }
    }
    return out;
}

std::optional<std::vector<MutterLogicalConfig>>
WaylandLayout::logical(const DisplayConfiguration& configuration, std::vector<std::string>* notes) const {
    // Nothing can be sent yet: the main display has no connector to name.
    if (pending(configuration)) return std::nullopt;
    auto all = changed(configuration);
    const auto* main = configuration.main ? find(all, *configuration.main) : nullptr;
    // This also covers a main display that is not in the list. The places the configuration gave
    // the virtual displays are overridden here.
    if (!main || !main->isVirtual) {
        // Put back: the virtual monitors still there stand to the right of this computer's own.
        int right = 0;
        for (const auto& p : all)
            if (p.on && !p.isVirtual && p.mirrorOf == 0) right = std::max(right, p.x + layoutSize(p).first);
        for (auto& p : all)
            if (p.isVirtual && p.mirrorOf == 0) {
                p.x = right;
                p.y = 0;
                right += layoutSize(p).first;
            }
    }
    std::vector<MutterLogicalConfig> out;
    // Where each leader stands in the result, by index because the vector still grows. The
    // reordering at the end makes these indices wrong, so mirrors have to join before it.
    std::map<std::uint32_t, std::size_t> groupOf;
    for (const auto& p : all) {
        // Leaders only; virtual displays whose monitor is still to come have no connector and are
        // left for a later call.
        if (!p.on || p.mirrorOf != 0 || p.connector.empty() || p.modeId.empty()) continue;
        MutterLogicalConfig l{p.x, p.y, p.scale, p.transform, p.primary, {{p.connector, p.modeId}}};
        if (p.isVirtual) {
            // Two pixels a point where the compositor offers that scale for the mode, else one.
            const auto* monitor = state_.monitor(p.connector);
            const auto* mode = monitor ? monitor->currentMode() : nullptr;
            // Compared exactly with the scales on offer: 2 is found among 1, 1.5 and 2, but a
            // nearby fraction does not count and the scale falls to 1.
            const double wanted = p.wantedScale;
            l.scale =
                mode && std::find(mode->scales.begin(), mode->scales.end(), wanted) != mode->scales.end()
                    ? wanted
                    : 1.0;
        }
        if (p.id != 0) groupOf[p.id] = out.size();
        out.push_back(std::move(l));
    }
    // Second pass, once all leaders have their entry: a mirror may come before its leader in the
    // list.
    for (const auto& p : all) {
        if (p.mirrorOf == 0 || p.connector.empty()) continue;
        const auto group = groupOf.find(p.mirrorOf);
        const auto* lead = find(all, p.mirrorOf);
        const auto* monitor = state_.monitor(p.connector);
        const MutterMode* mode = group != groupOf.end() && lead && monitor
                                     ? modeLike(*monitor, lead->pixelsWide, lead->pixelsHigh, p.refresh)
                                     : nullptr;
        // A monitor left out of the result is thereby switched off.
        if (!mode) {
            if (notes && lead)
                notes->push_back(
                    fmt::format("{} has no mode of {}x{}", p.connector, lead->pixelsWide, lead->pixelsHigh));
            continue;
        }
        out[group->second].monitors.emplace_back(p.connector, mode->id);
    }
    // No monitor to name gives no arrangement, not an empty one. The minimum below also relies on
    // at least one entry.
    if (out.empty()) return std::nullopt;
    int left = INT_MAX, top = INT_MAX;
    for (const auto& l : out) {
        left = std::min(left, l.x);
        top = std::min(top, l.y);
    }
    // Shifts everything so that the smallest x and y are 0: monitors at -1920 and 0 end at 0 and
    // 1920.
    for (auto& l : out) {
        l.x -= left;
        l.y -= top;
    }
    // Has to follow the shift, since it looks for the corner at 0,0. In a stepped arrangement,
    // such as 0,500 beside 1920,0, no monitor stands there and the first entry is taken.
    if (std::none_of(out.begin(), out.end(), [](const auto& l) { return l.primary; })) {
        const auto origin =
            std::find_if(out.begin(), out.end(), [](const auto& l) { return l.x == 0 && l.y == 0; });
        (origin != out.end() ? *origin : out.front()).primary = true;
    }
    // The compositor draws its monitors one after the other in the order of this list, and each time it
    // has drawn one while a virtual monitor's stream has nothing left to draw, it sends that stream a frame
    // of the cursor alone. A monitor drawn after a virtual one thus puts a cursor frame right behind every
    // picture of the virtual monitor, and PipeWire hands a reader that was not quick enough only the later
    // one: on a busy machine the stream's pictures of a still screen never arrive. So the virtual monitors
    // come last, in their logical monitor and among the logical monitors.
    const auto isVirtual = [this](const std::pair<std::string, std::string>& monitor) {
        const auto* m = state_.monitor(monitor.first);
        return m && m->streamsOwn();
    };
    for (auto& l : out)
        std::stable_partition(l.monitors.begin(), l.monitors.end(),
                              [&](const auto& monitor) { return !isVirtual(monitor); });
    // A logical monitor with even one virtual member goes to the back; within both halves the
    // order is kept. With V virtual, [V], [A], [B, V2] becomes [A], [V], [B, V2].
    std::stable_partition(out.begin(), out.end(), [&](const MutterLogicalConfig& l) {
        return std::none_of(l.monitors.begin(), l.monitors.end(), isVirtual);
    });
    return out;
}

// In the same form as logical() gives, so that same() can compare the two. Monitors without a
// current mode are left out of their entry, but the entry itself stays.
std::vector<MutterLogicalConfig> WaylandLayout::current() const {
    std::vector<MutterLogicalConfig> out;
    for (const auto& l : state_.logical) {
        MutterLogicalConfig c{l.x, l.y, l.scale, l.transform, l.primary, {}};
        for (const auto& connector : l.monitors)
            if (const auto* m = state_.monitor(connector))
                if (const auto* mode = m->currentMode()) c.monitors.emplace_back(connector, mode->id);
        out.push_back(std::move(c));
    }
    return out;
}

// Takes copies, because both lists are sorted before they are compared.
bool WaylandLayout::same(std::vector<MutterLogicalConfig> a, std::vector<MutterLogicalConfig> b) {
    return sorted(std::move(a)) == sorted(std::move(b));
}

// Reads the state as it is, so it has to be called before the host changes anything. Monitors that
// are off have no logical monitor and get no entry; the constructor then leaves them at scale 1,
// unturned. The main one stays empty if only a virtual monitor leads there, and changed() then
// keeps the marks it finds.
WaylandRemembered WaylandLayout::remember() const {
    WaylandRemembered out;
    for (const auto& l : state_.logical)
        for (const auto& connector : l.monitors) {
            const auto* m = state_.monitor(connector);
            if (!m || m->streamsOwn()) continue;
            out.scaleAndTransform[connector] = {l.scale, l.transform};
            if (l.primary && out.primary.empty()) out.primary = connector;
        }
    return out;
}

} // namespace quorvane::platform
