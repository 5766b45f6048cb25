#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace quorvane {

// When the host runs its own auto-repeat for a key a device holds down, and with what timing.
struct KeyRepeat {
    // The key that repeats now.
    std::optional<std::uint16_t> key;
    // Bumped on every change of `key`: a timer started for another generation is stale.
    std::uint64_t generation = 0;

    // Modifier keys and caps lock never repeat.
    static constexpr std::array<std::uint16_t, 10> neverRepeated{55, 54, 56, 60, 58, 61, 59, 62, 63, 57};
    // Seconds without word from the client after which the host's repeat stops.
    static constexpr double silenceLimit = 2.5;

    static bool isNeverRepeated(std::uint16_t code);

    // A press; answers whether a repeat of this key starts now.
    bool down(std::uint16_t code, bool wanted);
    void up(std::uint16_t code);
    void stop();

    // The system's repeat delay and interval in seconds, made usable, or none when they are not.
    static std::optional<std::pair<double, double>> timing(double delay, double interval);

    bool operator==(const KeyRepeat&) const = default;
};

} // namespace quorvane
