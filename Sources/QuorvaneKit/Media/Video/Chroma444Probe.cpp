/*
 * Learns whether this machine decodes HEVC 4:4:4 by encoding one small picture, decoding it back
 * and keeping the answer for the life of the process.
 */
#include "QuorvaneKit/Media/Video/Chroma444Probe.hpp"

#include "Platform/Video/VideoCodec.hpp"

namespace quorvane::Chroma444 {

const TestStream& testStream() {
    // Made here rather than carried as bytes: one 320×192 intra picture from our own encoder.
    static const TestStream stream = [] {
        TestStream made;
        auto pictures = platform::encodeHEVC444(320, 192, 1);
        if (pictures && !pictures->empty()) {
            made.parameterSets = pictures->front().parameterSets;
            made.frame = pictures->front().payload;
        }
        return made;
    }();
    return stream;
}

bool decodes(const TestStream& stream, bool requireHardware) {
    // HEVC needs a VPS, an SPS and a PPS. The empty stream left by a failed encode stops here, so
    // probe answers none.
    if (stream.parameterSets.size() < 3 || stream.frame.empty()) return false;
    auto images = platform::decodeHEVC(stream.parameterSets, {stream.frame}, requireHardware);
    return images && !images->empty() && !images->front().planes.empty();
}

Support probe(const TestStream& stream) {
    // Hardware is required first, because success without that requirement could not tell the two
    // kinds of support apart.
    if (decodes(stream, true)) return Support::hardware;
    if (decodes(stream, false)) return Support::software;
    return Support::none;
}

Support support() {
    static const Support answer = probe(testStream());
    return answer;
}

} // namespace quorvane::Chroma444
