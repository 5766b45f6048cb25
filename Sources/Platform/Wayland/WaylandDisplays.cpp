// The displays of GNOME's Wayland desktop through the compositor's display configuration: this computer's
// monitors as the compositor has them, the host's virtual displays (monitors its screen-cast streams make),
// and arrangements carried out as the compositor's logical monitors, for this login session only (the
// compositor forgets them when the monitors change, so the one that makes a virtual display the main one is
// carried out again whenever that display's monitor comes).

#include "Platform/Log.hpp"
#include "Platform/Wayland/MutterConnection.hpp"
#include "Platform/Wayland/MutterDisplayConfig.hpp"
#include "Platform/Wayland/WaylandState.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace quorvane::platform {

namespace {

// The number a monitor's connector ends in ("Meta-3": 3); -1 for none.
int connectorNumber(const std::string& connector) {
    std::size_t digits = connector.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(connector[digits - 1])))
        --digits;
    if (digits == connector.size() || connector.size() - digits > 6) return -1;
    return std::stoi(connector.substr(digits));
}

// Under the state's lock: identifiers for monitors first seen, the virtual displays matched with the
// monitors their streams made, and this computer's arrangement remembered while the host has changed none.
void take(WaylandState& s, const MutterDisplayState& read) {
    for (const auto& m : read.monitors)
        if (!m.streamsOwn() && !s.ownIds.count(m.connector) && s.nextOwn < WaylandState::firstVirtual)
            s.ownIds[m.connector] = s.nextOwn++;
    for (auto& [id, v] : s.virtuals) {
        auto& connector = v.size.connector;
        if (!connector.empty() && !read.monitor(connector)) connector.clear();
    }
    for (auto& [id, v] : s.virtuals) {
        if (!v.shown || !v.size.connector.empty()) continue;
        // The newest monitor of the display's size that no other display has: the compositor numbers its
        // monitors in the order it makes them.
        const MutterMonitorState* best = nullptr;
        for (const auto& m : read.monitors) {
            const auto* mode = m.currentMode();
            if (!m.streamsOwn() || !mode || mode->width != v.size.pixelsWide ||
                mode->height != v.size.pixelsHigh)
                continue;
            const bool taken = std::any_of(s.virtuals.begin(), s.virtuals.end(), [&](const auto& other) {
                return other.second.size.connector == m.connector;
            });
            if (!taken && (!best || connectorNumber(m.connector) > connectorNumber(best->connector)))
                best = &m;
        }
        if (best) v.size.connector = best->connector;
    }
    const bool untouched =
        !s.arrangement && std::none_of(s.virtuals.begin(), s.virtuals.end(),
                                       [](const auto& v) { return !v.second.size.connector.empty(); });
    if (untouched) s.remembered = WaylandLayout(read, s.ownIds, {}, s.remembered).remember();
    const auto now = std::chrono::steady_clock::now();
    std::map<std::string, std::chrono::steady_clock::time_point> on;
    for (const auto& l : read.logical)
        for (const auto& connector : l.monitors) {
            const auto was = s.onSince.find(connector);
            on[connector] = was != s.onSince.end() ? was->second : now;
        }
    // Taken after the answer: what the toolkit took in before this was of the compositor's state before it.
    for (const auto& [connector, since] : s.onSince)
        if (!on.contains(connector)) s.offSeen[connector] = now;
    for (const auto& m : read.monitors)
        if (!on.contains(m.connector)) s.offSeen[m.connector] = now;
    s.onSince = std::move(on);
    s.compositor = read;
}

// The compositor's configuration, read again when it changed since it was last read.
MutterDisplayState compositorNow(WaylandState& s) {
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(s.lock);
        if (s.compositor && s.readAt == s.changes) return *s.compositor;
        generation = s.changes;
    }
    const auto read = readMutterDisplays();
    std::lock_guard guard(s.lock);
    if (!read) return s.compositor.value_or(MutterDisplayState{});
    take(s, *read);
    s.readAt = generation;
    return *s.compositor;
}

std::vector<WaylandVirtual> shownVirtuals(const WaylandState& s) {
    std::vector<WaylandVirtual> out;
    for (const auto& [id, v] : s.virtuals)
        if (v.shown) out.push_back(v.size);
    return out;
}

std::vector<std::string> connectorsOf(const MutterDisplayState& state) {
    std::vector<std::string> out;
    for (const auto& m : state.monitors)
        out.push_back(m.connector);
    return out;
}

// Each monitor's companions in its logical monitor (itself included), for the monitors that are on.
std::map<std::string, std::vector<std::string>> groups(const std::vector<MutterLogicalConfig>& logical) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& l : logical) {
        std::vector<std::string> members;
        for (const auto& m : l.monitors)
            members.push_back(m.first);
        std::sort(members.begin(), members.end());
        for (const auto& m : members)
            out[m] = members;
    }
    return out;
}

// How long to wait before `target` takes away an output that showed too short a while: a monitor switched
// off or into another's logical monitor, either of which ends the output apps know it by.
std::chrono::milliseconds unsettled(const WaylandState& s, const std::vector<MutterLogicalConfig>& now,
                                    const std::vector<MutterLogicalConfig>& target) {
    const auto before = groups(now), after = groups(target);
    const auto t = std::chrono::steady_clock::now();
    std::chrono::milliseconds wait{0};
    for (const auto& [connector, members] : before) {
        const auto next = after.find(connector);
        if (next != after.end() && next->second == members) continue;
        const auto since = s.onSince.find(connector);
        if (since == s.onSince.end()) continue;
        const auto shown = std::chrono::duration_cast<std::chrono::milliseconds>(t - since->second);
        wait = std::max(wait, settleLeft(s, connector, shown));
    }
    return wait;
}

// Carries out the arrangement asked for, where its virtual display's monitor is there and the monitors do not
// stand so already, once the outputs it takes away have shown a while; each arrangement is asked once for the
// same monitors (a refusal is not asked again until they change).
void carryOut(const std::shared_ptr<WaylandState>& state) {
    auto& s = *state;
    const auto read = compositorNow(s);
    std::vector<MutterLogicalConfig> wanted;
    std::vector<std::string> notes;
    bool same = false;
    {
        std::lock_guard guard(s.lock);
        if (!s.arrangement) return;
        const WaylandLayout layout(read, s.ownIds, shownVirtuals(s), s.remembered);
        const auto target = layout.logical(*s.arrangement, &notes);
        if (!target) return;
        same = WaylandLayout::same(*target, layout.current());
        if (const auto wait = unsettled(s, layout.current(), *target); !same && wait.count() > 0) {
            if (std::exchange(s.arrangingLater, true)) return;
            std::string why;
            if (const auto connection = MutterConnection::shared(why))
                connection->later(
                    [weak = std::weak_ptr<WaylandState>(state)] {
                        auto s = weak.lock();
                        if (!s) return;
                        {
                            std::lock_guard guard(s->lock);
                            s->arrangingLater = false;
                        }
                        carryOut(s);
                        s->changed();
                    },
                    wait);
            return;
        }
        if (!same && WaylandLayout::same(*target, s.lastAsked) && s.lastAskedMonitors == connectorsOf(read))
            return;
        wanted = *target;
        if (!same) {
            s.lastAsked = wanted;
            s.lastAskedMonitors = connectorsOf(read);
        }
        if (notes == s.lastNotes)
            notes.clear();
        else
            s.lastNotes = notes;
    }
    for (const auto& note : notes)
        platformLog("virtual display: this computer's monitor " + note +
                    " to show the session's display, so it is off while the session lasts");
    if (same) return;
    if (const auto refused = applyMutterDisplays(read.serial, wanted))
        platformLog("virtual display: the compositor would not arrange its monitors for the session (" +
                    *refused + ")");
    std::lock_guard guard(s.lock);
    ++s.changes;
}

class WaylandDisplays final : public DisplayServer {
public:
    explicit WaylandDisplays(std::shared_ptr<WaylandState> state) : state_(std::move(state)) {
        std::weak_ptr<WaylandState> weak = state_;
        // The monitors changed: the session's arrangement is carried out again, then everyone hears of it.
        watchMutterDisplays([weak] {
            auto s = weak.lock();
            if (!s) return;
            {
                std::lock_guard guard(s->lock);
                ++s->changes;
            }
            carryOut(s);
            s->changed();
        });
    }

    std::vector<DisplayInfo> online() override { return listDisplays(*state_); }

    std::vector<DisplayMode> modes(std::uint32_t display) override {
        const auto read = compositorNow(*state_);
        std::lock_guard guard(state_->lock);
        return WaylandLayout(read, state_->ownIds, shownVirtuals(*state_), state_->remembered).modes(display);
    }

    std::optional<std::uint32_t> createVirtual(const VirtualDisplayDescriptor& descriptor) override {
        std::lock_guard guard(state_->lock);
        const auto id = state_->nextVirtual++;
        WaylandVirtual v;
        v.id = id;
        v.pixelsWide = std::max(1, std::min(descriptor.maxPixelsWide, 1280));
        v.pixelsHigh = std::max(1, std::min(descriptor.maxPixelsHigh, 720));
        state_->virtuals[id] = {v, false};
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
            auto& v = found->second;
            // A display of another size is another monitor: its stream makes it anew.
            if (v.size.pixelsWide != pointsWide * scale || v.size.pixelsHigh != pointsHigh * scale)
                v.size.connector.clear();
            v.size.pixelsWide = pointsWide * scale;
            v.size.pixelsHigh = pointsHigh * scale;
            v.size.scale = scale;
            v.shown = true;
        }
        state_->changed();
        return true;
    }

    void destroyVirtual(std::uint32_t display) override {
        {
            std::lock_guard guard(state_->lock);
            state_->virtuals.erase(display);
            if (state_->arrangement && state_->arrangement->main == display) state_->arrangement.reset();
        }
        state_->changed();
    }

    int configure(const DisplayConfiguration& configuration) override {
        bool arranging = false;
        {
            std::lock_guard guard(state_->lock);
            arranging = configuration.main && state_->virtuals.count(*configuration.main);
            if (arranging) {
                state_->arrangement = configuration;
                state_->lastAsked.clear();
            } else {
                state_->arrangement.reset();
            }
        }
        if (arranging) {
            carryOut(state_);
            state_->changed();
            return 0;
        }
        // Anything else (putting this computer's monitors back) is done at once, or said why not.
        const auto read = compositorNow(*state_);
        std::optional<std::vector<MutterLogicalConfig>> target;
        std::vector<MutterLogicalConfig> now;
        {
            std::lock_guard guard(state_->lock);
            const WaylandLayout layout(read, state_->ownIds, shownVirtuals(*state_), state_->remembered);
            target = layout.logical(configuration);
            now = layout.current();
        }
        if (!target) return 1;
        if (WaylandLayout::same(*target, now)) return 0;
        const auto refused = applyMutterDisplays(read.serial, *target);
        {
            std::lock_guard guard(state_->lock);
            ++state_->changes;
        }
        if (refused)
            platformLog("displays: the compositor would not arrange its monitors (" + *refused + ")");
        state_->changed();
        return refused ? 1 : 0;
    }

    std::optional<GammaRamp> gamma(std::uint32_t) override { return std::nullopt; }
    void darken(std::uint32_t) override {}
    // Nothing is darkened, and nothing says it was.
    bool setGamma(const GammaRamp&) override { return false; }
    std::optional<std::string> sleepDisplays() override { return setMutterPowerSave(3); }
    void setOnChange(std::function<void()> onChange) override {
        std::lock_guard guard(state_->lock);
        state_->onChange.push_back(std::move(onChange));
    }
    // A monitor shows a display of another size the compositor's way: in its logical monitor where it has a
    // mode of that size, else switched off while that lasts (its windows move onto the display).
    bool mirrorsScaled() const override { return true; }

private:
    const std::shared_ptr<WaylandState> state_;
};

} // namespace

std::vector<DisplayInfo> listDisplays(WaylandState& state) {
    const auto read = compositorNow(state);
    std::lock_guard guard(state.lock);
    return WaylandLayout(read, state.ownIds, shownVirtuals(state), state.remembered)
        .displays(state.arrangement);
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

bool toolkitHas(const WaylandState& state, const std::string& connector) {
    if (!state.toolkitOutputs) return true;
    const auto taken = state.toolkitOutputs->find(connector);
    if (taken == state.toolkitOutputs->end()) return false;
    const auto off = state.offSeen.find(connector);
    return off == state.offSeen.end() || taken->second > off->second;
}

std::chrono::milliseconds settleLeft(const WaylandState& state, const std::string& connector,
                                     std::chrono::milliseconds shown) {
    using std::chrono::milliseconds;
    const auto left = std::max(milliseconds{0}, WaylandState::outputSettle - shown);
    if (toolkitHas(state, connector) || shown >= WaylandState::toolkitPatience) return left;
    // Looked at again soon: the toolkit says when it has taken an output in.
    return std::max(left, milliseconds{100});
}

std::chrono::milliseconds settlingLeft(WaylandState& state, std::uint32_t id,
                                       std::chrono::steady_clock::time_point started) {
    std::lock_guard guard(state.lock);
    auto since = started;
    std::string connector;
    if (const auto v = state.virtuals.find(id); v != state.virtuals.end()) {
        connector = v->second.size.connector;
        if (const auto on = state.onSince.find(connector); on != state.onSince.end()) since = on->second;
    }
    const auto shown =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    // A monitor that never came has nothing for the toolkit to take in.
    if (connector.empty() || !state.onSince.contains(connector))
        return std::max(std::chrono::milliseconds{0}, WaylandState::outputSettle - shown);
    return settleLeft(state, connector, shown);
}

std::shared_ptr<DisplayServer> makeWaylandDisplays(std::shared_ptr<WaylandState> state) {
    return std::make_shared<WaylandDisplays>(std::move(state));
}

} // namespace quorvane::platform
