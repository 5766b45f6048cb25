#pragma once

#include "QuorvaneKit/Protocol/GamepadState.hpp"
#include "QuorvaneKit/Protocol/StreamMessages.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvane {

// Gives each connected controller one of the four pad numbers and keeps it while the controller stays.
template <class Key, class Hash = std::hash<Key>> struct PadSlots {
    std::unordered_map<Key, std::uint8_t, Hash> pads;

    std::optional<std::uint8_t> pad(const Key& key) const {
        const auto it = pads.find(key);
        return it == pads.end() ? std::nullopt : std::optional<std::uint8_t>(it->second);
    }
    std::optional<Key> key(std::uint8_t number) const {
        for (const auto& [k, p] : pads)
            if (p == number) return k;
        return std::nullopt;
    }
    // The key's number, or the lowest free one; none when all four are held.
    std::optional<std::uint8_t> take(const Key& key) {
        if (const auto held = pad(key)) return held;
        for (std::uint8_t n = 0; n <= GamepadState::maxPad; ++n)
            if (!this->key(n)) {
                pads[key] = n;
                return n;
            }
        return std::nullopt;
    }
    std::optional<std::uint8_t> free(const Key& key) {
        const auto it = pads.find(key);
        if (it == pads.end()) return std::nullopt;
        const auto n = it->second;
        pads.erase(it);
        return n;
    }
    // Frees the keys that went and numbers the new ones; answers (gone, added) pad numbers.
    std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> sync(const std::vector<Key>& connected) {
        std::vector<std::uint8_t> gone, added;
        for (auto it = pads.begin(); it != pads.end();) {
            if (std::find(connected.begin(), connected.end(), it->first) == connected.end()) {
                gone.push_back(it->second);
                it = pads.erase(it);
            } else {
                ++it;
            }
        }
        std::sort(gone.begin(), gone.end());
        for (const auto& k : connected) {
            if (pad(k)) continue;
            if (const auto n = take(k)) added.push_back(*n);
        }
        return {gone, added};
    }
};

// The host's memory of the last rumble passed on for each pad: drops repeats and renews running rumbles so
// that the client's safety stop does not cut them short.
struct RumbleKeeper {
    struct Said {
        std::uint8_t left = 0, right = 0;
        double at = 0;
        bool operator==(const Said&) const = default;
    };
    std::map<std::uint8_t, Said> said;
    double interval = 1.0;

    explicit RumbleKeeper(double interval = 1.0) : interval(interval) {}

    std::optional<Rumble> asked(const Rumble& rumble, double now);
    std::vector<Rumble> due(double now);
    std::optional<Rumble> removed(std::uint8_t pad);
    bool anyShaking() const;
};

} // namespace quorvane
