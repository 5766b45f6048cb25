#include "Host/Capture/EncodedFrame.hpp"

namespace quorvane::host::encodedpicture {

VideoFlags flags(bool keyframe, bool hasParameterSets, bool refreshAsked) {
    if (keyframe && hasParameterSets)
        return VideoFlags::keyframe | VideoFlags::recoveryPoint | VideoFlags::parameterSets;
    return refreshAsked ? VideoFlags::recoveryPoint : VideoFlags{};
}

std::optional<Bytes> write(VideoFlags flags, const std::vector<Bytes>& parameterSets, ByteView units) {
    Bytes out;
    if (flags.contains(VideoFlags::parameterSets)) {
        if (parameterSets.empty() || parameterSets.size() > 255) return std::nullopt;
        std::size_t size = 1 + units.size();
        for (const auto& set : parameterSets) {
            if (set.size() >= 65536) return std::nullopt;
            size += 2 + set.size();
        }
        out.reserve(size);
        out.push_back(static_cast<std::uint8_t>(parameterSets.size()));
        for (const auto& set : parameterSets) {
            out.push_back(static_cast<std::uint8_t>(set.size() >> 8));
            out.push_back(static_cast<std::uint8_t>(set.size()));
            out.insert(out.end(), set.begin(), set.end());
        }
    }
    out.insert(out.end(), units.begin(), units.end());
    return out;
}

} // namespace quorvane::host::encodedpicture
