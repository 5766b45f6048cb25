#pragma once

// Whether this machine decodes HEVC 4:4:4, found by running the real codec; so it sits in the small library
// (QuorvaneKitVideo) that links the platform's codec, and only what decodes or encodes links it.

#include "Platform/Bytes.hpp"
#include "QuorvaneKit/Media/VideoCodec.hpp"

#include <vector>

namespace quorvane::Chroma444 {

// Probed once per process on first use by decoding a tiny 4:4:4 stream; every later call reads the answer.
Support support();

// The probe's test stream (made once per process; empty parameter sets when the encoder is missing).
struct TestStream {
    std::vector<Bytes> parameterSets;
    Bytes frame;
};
const TestStream& testStream();
// One probe try over a given stream, exposed so it can be exercised on streams of our own.
bool decodes(const TestStream& stream, bool requireHardware);
Support probe(const TestStream& stream);

} // namespace quorvane::Chroma444
