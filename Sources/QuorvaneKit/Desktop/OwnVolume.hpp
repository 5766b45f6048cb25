#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace quorvane {

// Whether a viewing device keeps its screen awake during a session.
namespace ScreenAwake {
enum class Mode { always, whileInUse, never };
inline constexpr std::array<Mode, 3> allCases{Mode::always, Mode::whileInUse, Mode::never};
std::string_view toString(Mode mode);
bool parse(std::string_view text, Mode& mode);
inline constexpr double quietTime = 120;
inline constexpr double soundTime = 30;
// Times in seconds on one clock.
bool holdAwake(Mode mode, double now, std::optional<double> lastInput, std::optional<double> lastSound);
Mode startingMode(std::optional<bool> keepAwake, bool usedBefore);
} // namespace ScreenAwake

// The viewer's own loudness for the host's sound.
namespace OwnVolume {
inline constexpr double full = 1.0;
// Squared level; not a number plays at full gain.
float gain(double level);
// Multiplies the samples by a ramp from `from` (exclusive) to `to` (the last sample), so consecutive blocks
// join without a click.
void scale(float* samples, std::ptrdiff_t count, float from, float to);
} // namespace OwnVolume

namespace HoldToDrag {
inline constexpr double normal = 0.4;
inline constexpr std::array<std::pair<std::string_view, double>, 4> choices{
    {{"Short", 0.25}, {"Normal", 0.4}, {"Long", 0.6}, {"Longer", 0.8}}};
double seconds(std::optional<double> stored);
} // namespace HoldToDrag

} // namespace quorvane
