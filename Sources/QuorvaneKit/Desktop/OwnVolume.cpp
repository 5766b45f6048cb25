/*
 * Holds small stateless rules for a viewing device: whether its screen stays awake, how a volume
 * level becomes a gain that is ramped into the samples, and which hold time applies. Results
 * depend on the arguments and the header's constants alone.
 */
#include "QuorvaneKit/Desktop/OwnVolume.hpp"

#include <cmath>

namespace quorvane {

namespace ScreenAwake {

std::string_view toString(Mode mode) {
    switch (mode) {
    case Mode::always:
        return "always";
    case Mode::whileInUse:
        return "in-use";
    case Mode::never:
        return "never";
    }
    return "";
}

bool parse(std::string_view text, Mode& mode) {
    for (Mode m : allCases)
        if (toString(m) == text) {
            mode = m;
            return true;
        }
    return false;
}

// Either recent input or recent sound is enough, and a missing time counts as no activity. The
// limits are exclusive: input 119 seconds ago holds the screen awake, 120 does not.
bool holdAwake(Mode mode, double now, std::optional<double> lastInput, std::optional<double> lastSound) {
    switch (mode) {
    case Mode::always:
        return true;
    case Mode::never:
        return false;
    case Mode::whileInUse:
        return (lastInput && now - *lastInput < quietTime) || (lastSound && now - *lastSound < soundTime);
    }
    return false;
}

// An explicit stored choice wins over usedBefore.
Mode startingMode(std::optional<bool> keepAwake, bool usedBefore) {
    if (keepAwake) return *keepAwake ? Mode::always : Mode::never;
    return usedBefore ? Mode::always : Mode::whileInUse;
}

} // namespace ScreenAwake

namespace OwnVolume {

// Level 0.5 gives 0.25. NaN is tested first because it fails both comparisons below and would
// otherwise be squared into the samples.
float gain(double level) {
    if (std::isnan(level)) return 1;
    if (level <= 0) return 0;
    if (level > 1) return 1;
    return static_cast<float>(level * level);
}

void scale(float* samples, std::ptrdiff_t count, float from, float to) {
    if (count <= 0 || (from == 1 && to == 1)) return;
    if (from == to) {
        for (std::ptrdiff_t i = 0; i < count; ++i)
            samples[i] *= to;
        return;
    }
    // From 0 to 1 over four samples the factors are 0.25, 0.5, 0.75 and 1. The last sample takes
    // `to` itself, so rounding in the steps cannot leave the block short of its target.
    const float step = (to - from) / static_cast<float>(count);
    for (std::ptrdiff_t i = 0; i + 1 < count; ++i)
        samples[i] *= from + step * static_cast<float>(i + 1);
    samples[count - 1] *= to;
}

} // namespace OwnVolume

namespace HoldToDrag {

// The tolerance absorbs rounding in the stored number. A value near no choice falls back to
// normal: 0.5 gives 0.4.
double seconds(std::optional<double> stored) {
    if (!stored) return normal;
    for (const auto& [name, value] : choices)
        if (std::fabs(*stored - value) < 0.001) return *stored;
    return normal;
}

} // namespace HoldToDrag

} // namespace quorvane
