#pragma once

// Tones the sound tests play and the frequency of what they hear back.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <vector>

namespace quorvane::testing {

// Writes `seconds` of a tone as raw interleaved stereo float samples at 48 kHz (for paplay --raw).
inline void writeTone(const std::filesystem::path& path, double hertz, double seconds) {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < int(48000 * seconds); ++i) {
        const float v = 0.5f * float(std::sin(2 * M_PI * hertz * i / 48000.0));
        out.write(reinterpret_cast<const char*>(&v), sizeof v);
        out.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
}

// What of a recording the frequency is read from: the silence before the tone (samples no louder than
// `quiet`) is left out, then `skip` samples (a codec's start-up); fewer than `least` samples left read as 0.
struct ToneLook {
    float quiet = 0.05f;
    std::size_t skip = 4800;
    std::size_t least = 48000 / 2;
};

// The frequency of the tone in interleaved stereo samples at 48 kHz (the left channel): the median time
// between rising zero crossings, each found to a fraction of a sample, a crossing counted only after the wave
// went well below zero (a third of its peak, the loudest hundredth of the samples left aside). A moment the
// sound server spends moving a stream (a gap, a click, faint noise around zero) or the tone's end changes a
// few of the times between crossings, not their median. 0 when there is too little of it.
inline double frequencyOf(const std::vector<float>& interleaved, ToneLook look = {}) {
    std::vector<float> left;
    for (std::size_t i = 0; i + 1 < interleaved.size(); i += 2)
        if (std::abs(interleaved[i]) > look.quiet || !left.empty()) left.push_back(interleaved[i]);
    if (left.size() < std::max(look.least, look.skip + 2)) return 0;
    left.erase(left.begin(), left.begin() + std::ptrdiff_t(look.skip));
    std::vector<float> sizes;
    for (const float x : left)
        sizes.push_back(std::abs(x));
    const auto usual = sizes.begin() + std::ptrdiff_t(sizes.size() * 99 / 100);
    std::nth_element(sizes.begin(), usual, sizes.end());
    const float wellBelow = -*usual / 3;
    std::vector<double> crossings;
    bool armed = false;
    for (std::size_t i = 1; i < left.size(); ++i) {
        if (left[i] < wellBelow) armed = true;
        if (armed && left[i - 1] < 0 && left[i] >= 0) {
            crossings.push_back(double(i - 1) + double(-left[i - 1]) / double(left[i] - left[i - 1]));
            armed = false;
        }
    }
    if (crossings.size() < 3) return 0;
    std::vector<double> periods;
    for (std::size_t i = 1; i < crossings.size(); ++i)
        periods.push_back(crossings[i] - crossings[i - 1]);
    const auto middle = periods.begin() + std::ptrdiff_t(periods.size() / 2);
    std::nth_element(periods.begin(), middle, periods.end());
    return 48000.0 / *middle;
}

} // namespace quorvane::testing
