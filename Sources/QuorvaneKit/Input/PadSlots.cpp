/*
 * Remembers the last strengths per pad, so that asked() passes on changes, due() renews what still
 * runs and removed() ends it.
 */
#include "QuorvaneKit/Input/PadSlots.hpp"

namespace quorvane {

namespace {
bool running(const RumbleKeeper::Said& s) {
    return s.left > 0 || s.right > 0;
}
} // namespace

std::optional<Rumble> RumbleKeeper::asked(const Rumble& rumble, double now) {
    const auto it = said.find(rumble.pad);
    // A repeat does not touch the stored time, so the next renewal still counts from the last
    // rumble passed on.
    if (it != said.end() && it->second.left == rumble.left && it->second.right == rumble.right)
        return std::nullopt;
    // A stop for a pad with no entry has nothing to end.
    if (it == said.end() && rumble.left == 0 && rumble.right == 0) return std::nullopt;
    said[rumble.pad] = Said{rumble.left, rumble.right, now};
    return rumble;
}

std::vector<Rumble> RumbleKeeper::due(double now) {
    std::vector<Rumble> out;
    for (auto& [pad, s] : said)
        if (running(s) && now - s.at >= interval) {
            // Restarting from now gives one renewal after a long gap, not several.
            s.at = now;
            out.push_back(Rumble{pad, s.left, s.right});
        }
    return out;
}

std::optional<Rumble> RumbleKeeper::removed(std::uint8_t pad) {
    const auto it = said.find(pad);
    if (it == said.end()) return std::nullopt;
    const bool was = running(it->second);
    said.erase(it);
    if (!was) return std::nullopt;
    return Rumble{pad, 0, 0};
}

bool RumbleKeeper::anyShaking() const {
    for (const auto& [pad, s] : said)
        if (running(s)) return true;
    return false;
}

} // namespace quorvane
