/*
 * Simulates a desktop's displays in memory, with switches that make it refuse, ignore or delay
 * requests. The state is a map of outputs by id plus main_, guarded by lock_. A virtual display is
 * first created hidden, then shown by applySettings, and can later be destroyed; with the lag
 * switches on, the final state arrives only when the test calls settle. Methods that alter the
 * layout release the lock before they call changed, which runs the listener.
 */
#include "Support/FakeDisplayServer.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane::platform {

namespace {
// Four evenly spaced steps from 0 to 65535, the same in each colour, so output equals input. The
// length matters too: setGamma stores only ramps whose red has as many entries as the current one.
GammaRamp identityRamp(std::uint32_t id) {
    GammaRamp r;
    r.display = id;
    for (std::uint16_t v : {0, 21845, 43690, 65535}) {
        r.red.push_back(v);
        r.green.push_back(v);
        r.blue.push_back(v);
    }
    return r;
}
} // namespace

FakeDisplayServer::FakeDisplayServer() = default;

std::uint32_t FakeDisplayServer::addOwn(int x, int y, int w, int h, double refresh) {
    std::uint32_t id = 0;
    {
        std::lock_guard guard(lock_);
        Output o;
        id = o.info.id = nextId_++;
        o.info.uuid = "OWN" + std::to_string(id);
        o.info.x = x;
        o.info.y = y;
        o.info.width = w;
        o.info.height = h;
        o.modes.push_back(DisplayMode{nextMode_++, w, h, w, h, refresh});
        // A second mode at half the size gives tests something to switch to: a 1920x1080 display
        // also offers 960x540. The first mode is the current one.
        o.modes.push_back(DisplayMode{nextMode_++, w / 2, h / 2, w / 2, h / 2, refresh});
        o.info.mode = o.modes.front();
        o.shown = true;
        o.ramp = identityRamp(id);
        // The first display added becomes main; later ones leave it alone.
        if (main_ == 0) main_ = id;
        outputs_[id] = o;
    }
    changed();
    return id;
}

void FakeDisplayServer::unplug(std::uint32_t id) {
    {
        std::lock_guard guard(lock_);
        outputs_.erase(id);
        // The map is ordered by id, so the lowest id left becomes main, or 0 when no output
        // remains.
        if (main_ == id) main_ = outputs_.empty() ? 0 : outputs_.begin()->first;
    }
    changed();
}

// The caller must already hold lock_. Hidden outputs are left out, and isMain is worked out on the
// copy, so main_ stays the one record of which display is main.
std::vector<DisplayInfo> FakeDisplayServer::onlineLocked() const {
    std::vector<DisplayInfo> shown;
    for (const auto& [id, o] : outputs_) {
        if (!o.shown) continue;
        auto info = o.info;
        info.isMain = id == main_;
        shown.push_back(info);
    }
    return shown;
}

std::vector<DisplayInfo> FakeDisplayServer::online() {
    std::lock_guard guard(lock_);
    return onlineLocked();
}

std::vector<DisplayMode> FakeDisplayServer::modes(std::uint32_t display) {
    std::lock_guard guard(lock_);
    const auto it = outputs_.find(display);
    return it == outputs_.end() ? std::vector<DisplayMode>{} : it->second.modes;
}

std::optional<std::uint32_t> FakeDisplayServer::createVirtual(const VirtualDisplayDescriptor& descriptor) {
    std::lock_guard guard(lock_);
    // Noted before the check for a spare output, so refused requests leave their name too.
    descriptorNames.push_back(descriptor.name);
    if (spareOutputs <= 0) return std::nullopt;
    --spareOutputs;
    Output o;
    // Own and virtual displays draw on one counter; the offset turns a counter of 3 into id 1003.
    // The output stays hidden with no modes until applySettings, so no change is announced here.
    o.info.id = 1000 + nextId_++;
    o.info.uuid = "DUMMY" + std::to_string(o.info.id);
    o.info.vendor = descriptor.vendor;
    o.info.product = descriptor.product;
    o.isVirtual = true;
    o.ramp = identityRamp(o.info.id);
    outputs_[o.info.id] = o;
    return o.info.id;
}

bool FakeDisplayServer::applySettings(std::uint32_t display, bool hiDPI, int pointsWide, int pointsHigh,
                                      double refresh) {
    {
        std::lock_guard guard(lock_);
        const auto it = outputs_.find(display);
        if (refuseSettings || it == outputs_.end() || !it->second.isVirtual) return false;
        auto& o = it->second;
        // With hiDPI, 1280x800 points become 2560x1600 pixels; without it, points and pixels are
        // equal.
        const int scale = hiDPI ? 2 : 1;
        DisplayMode mode{nextMode_++,        pointsWide,         pointsHigh,
                         pointsWide * scale, pointsHigh * scale, refresh};
        if (onlyRate) mode.refresh = *onlyRate;
        // Only the pixel size is replaced; the points stay as asked, and they set the bounds.
        if (comesUpAs) {
            mode.pixelsWide = comesUpAs->first;
            mode.pixelsHigh = comesUpAs->second;
        }
        o.modes = {mode};
        if (!o.shown) {
            // On first showing, the display goes to the right of the shown ones: with one at x 0
            // and 1920 wide, it lands at x 1920. Later calls leave its position alone.
            int right = 0;
            for (const auto& [id, other] : outputs_)
                if (other.shown) right = std::max(right, other.info.x + other.info.width);
            o.info.x = right;
            o.info.y = 0;
            o.shown = true;
            if (modeLags) {
                // Shown at once in a stand-in mode; the asked one follows on settle().
                o.info.mode = DisplayMode{0, 640, 480, 640, 480, 60};
                o.info.width = 640;
                o.info.height = 480;
            }
        }
        if (modeLags) {
            // A newer request replaces the one waiting for this display. Until settle, modes()
            // already lists the new mode while the display still reports its previous one.
            lagging_[display] = mode;
        } else {
            o.info.mode = mode;
            o.info.width = mode.pointsWide;
            o.info.height = mode.pointsHigh;
        }
    }
    changed();
    return true;
}

void FakeDisplayServer::destroyVirtual(std::uint32_t display) {
    {
        std::lock_guard guard(lock_);
        const auto it = outputs_.find(display);
        if (it == outputs_.end()) return;
        // The spare output is free again at once, even when the display itself lingers until
        // settle.
        ++spareOutputs;
        if (destroyLingers) {
            lingering_.push_back(display);
        } else {
            outputs_.erase(it);
        }
        // Displays that mirrored this one stop doing so, so none points at an id that is going
        // away.
        for (auto& [id, o] : outputs_)
            if (o.info.mirrorOf == display) o.info.mirrorOf = 0;
        if (main_ == display) {
            main_ = 0;
            // The lowest id among the shown, non-virtual displays becomes main; the test for 0
            // stops later ones from replacing it. If there is none, main_ stays 0.
            for (const auto& [id, o] : outputs_)
                if (o.shown && !o.isVirtual && main_ == 0) main_ = id;
        }
    }
    changed();
}

void FakeDisplayServer::settle() {
    {
        std::lock_guard guard(lock_);
        for (const auto& [id, mode] : lagging_) {
            auto it = outputs_.find(id);
            // A display may have been removed while its mode was waiting; its entry is then
            // skipped.
            if (it == outputs_.end()) continue;
            it->second.info.mode = mode;
            it->second.info.width = mode.pointsWide;
            it->second.info.height = mode.pointsHigh;
        }
        lagging_.clear();
        for (auto id : lingering_)
            outputs_.erase(id);
        lingering_.clear();
    }
    changed();
}

int FakeDisplayServer::configure(const DisplayConfiguration& configuration) {
    {
        std::lock_guard guard(lock_);
        // Counts refused and ignored calls as well. Those two return before any state changes and
        // do not call the listener.
        ++configurations;
        if (configureError != 0) return configureError;
        if (configureIgnored) return 0;
        for (const auto& change : configuration.changes) {
            auto it = outputs_.find(change.id);
            // Changes for unknown or hidden displays are skipped, and the call still returns 0.
            if (it == outputs_.end() || !it->second.shown) continue;
            auto& info = it->second.info;
            if (change.modeId) {
                for (const auto& m : it->second.modes)
                    if (m.id == *change.modeId) {
                        info.mode = m;
                        info.width = m.pointsWide;
                        info.height = m.pointsHigh;
                    }
            }
            if (change.mirrorOf) info.mirrorOf = *change.mirrorOf;
            // A given transform wins. Ending mirroring without one resets to identity, which
            // clears the scaling left from mirroring; otherwise the transform is kept.
            if (change.transform || (change.mirrorOf && *change.mirrorOf == 0))
                info.transform = change.transform.value_or(identityTransform);
            if (change.origin) {
                info.x = change.origin->first;
                info.y = change.origin->second;
            }
        }
        // A mirroring display shows the bounds of the one it mirrors, scaled from its own mode.
        for (auto& [id, o] : outputs_) {
            // Runs after all requested changes, so a mirror follows its target's new place and
            // size whichever came first in the list.
            if (o.info.mirrorOf == 0) continue;
            const auto target = outputs_.find(o.info.mirrorOf);
            if (target == outputs_.end()) continue;
            o.info.x = target->second.info.x;
            o.info.y = target->second.info.y;
            o.info.width = target->second.info.width;
            o.info.height = target->second.info.height;
            // A mirror whose own mode is 1280x800, showing a 2560x1600 target, gets a scale of 2
            // on both axes. When the sizes match, the transform is left as it is.
            if (o.info.mode &&
                (o.info.mode->pointsWide != o.info.width || o.info.mode->pointsHigh != o.info.height))
                o.info.transform = {double(o.info.width) / o.info.mode->pointsWide,
                                    0,
                                    0,
                                    0,
                                    double(o.info.height) / o.info.mode->pointsHigh,
                                    0,
                                    0,
                                    0,
                                    1};
        }
        // Displays that do not mirror take their size from their own mode, which restores one that
        // has just stopped mirroring. Its position stays where the mirror was unless the change
        // gave an origin.
        for (auto& [id, o] : outputs_) {
            if (o.info.mirrorOf != 0 || !o.info.mode) continue;
            o.info.width = o.info.mode->pointsWide;
            o.info.height = o.info.mode->pointsHigh;
        }
        if (configuration.main) main_ = *configuration.main;
    }
    changed();
    return 0;
}

std::optional<GammaRamp> FakeDisplayServer::gamma(std::uint32_t display) {
    std::lock_guard guard(lock_);
    const auto it = outputs_.find(display);
    if (it == outputs_.end()) return std::nullopt;
    return it->second.ramp;
}

void FakeDisplayServer::darken(std::uint32_t display) {
    std::lock_guard guard(lock_);
    const auto it = outputs_.find(display);
    if (it == outputs_.end()) return;
    ++darkenings;
    auto& r = it->second.ramp;
    // The entries are zeroed but their number is kept, so a ramp saved earlier with gamma() still
    // passes the size check in setGamma.
    std::fill(r.red.begin(), r.red.end(), 0);
    std::fill(r.green.begin(), r.green.end(), 0);
    std::fill(r.blue.begin(), r.blue.end(), 0);
}

bool FakeDisplayServer::setGamma(const GammaRamp& ramp) {
    std::lock_guard guard(lock_);
    if (gammaUnreachable) return false;
    const auto it = outputs_.find(ramp.display);
    // An unknown display or a ramp of another length is dropped without being stored, yet the
    // result is true; false is kept for gammaUnreachable.
    if (it == outputs_.end() || ramp.red.size() != it->second.ramp.red.size()) return true;
    it->second.ramp = ramp;
    return true;
}

bool FakeDisplayServer::isDark(std::uint32_t display) const {
    std::lock_guard guard(lock_);
    const auto it = outputs_.find(display);
    if (it == outputs_.end()) return false;
    const auto& r = it->second.ramp;
    return std::all_of(r.red.begin(), r.red.end(), [](auto v) { return v == 0; }) &&
           std::all_of(r.blue.begin(), r.blue.end(), [](auto v) { return v == 0; });
}

std::optional<std::string> FakeDisplayServer::sleepDisplays() {
    std::lock_guard guard(lock_);
    if (sleepError) return sleepError;
    // Only requests that succeed are counted.
    ++sleeps;
    return std::nullopt;
}

void FakeDisplayServer::setOnChange(std::function<void()> onChange) {
    std::lock_guard guard(lock_);
    onChange_ = std::move(onChange);
}

// A copy of the whole map, including hidden outputs and destroyed ones that still linger, which
// online() or a later settle would drop.
std::map<std::uint32_t, FakeDisplayServer::Output> FakeDisplayServer::outputs() const {
    std::lock_guard guard(lock_);
    return outputs_;
}

void FakeDisplayServer::changed() {
    std::function<void()> call;
    {
        std::lock_guard guard(lock_);
        // Takes lock_ itself, so callers must have left their own locked block. The copy is called
        // with the lock released, which lets the listener query this server from inside the call.
        call = onChange_;
    }
    if (call) call();
}

} // namespace quorvane::platform
