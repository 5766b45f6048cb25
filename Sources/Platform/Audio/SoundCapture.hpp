#pragma once

// Capture of the host's system sound: the monitor of the default output, or the sound of chosen processes.
// A capture of chosen processes is made of a recorder of one source and the sound server's routes
// (SoundRoutes.hpp), which bring those processes' sound to an output of the capture's own.

#include "Platform/Bytes.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace quorvane::platform {

// One buffer of captured samples as the sound server delivered it.
struct SoundBuffer {
    enum class Sample { float32, int16, other };
    Sample sample = Sample::float32;
    int rate = 48000;
    int channels = 2;
    // One plane per channel; else one interleaved plane.
    bool planar = false;
    int frames = 0;
    // float32 samples; empty planes for other sample kinds.
    std::vector<std::vector<float>> planes;
    // When the buffer reached this process, in microseconds of the monotonic clock.
    std::uint64_t arrivalMicros = 0;
    // When its first frame was captured, if the server said.
    std::optional<double> presentationMicros;
};

class SoundCapture {
public:
    struct Handlers {
        // On a thread of the capture's own, serially.
        std::function<void(SoundBuffer)> buffer;
        // The capture stopped without being asked to: the server's error number and its text.
        std::function<void(int code, const std::string& why)> stopped;
    };
    struct Started {
        // The names of the programs whose sound is captured; empty for the whole system's sound.
        std::vector<std::string> names;
    };
    struct Error {
        enum class Kind { noServer, failed };
        Kind kind = Kind::failed;
        std::string text;
    };
    using Outcome = std::variant<Started, Error>;

    virtual ~SoundCapture() = default;
    // Starts capturing the sound of `processes` (the whole system's sound when empty). Waits until the
    // capture runs or fails.
    virtual Outcome start(const std::set<std::int32_t>& processes, Handlers handlers) = 0;
    // Changes whose sound is captured while running.
    virtual Outcome follow(const std::set<std::int32_t>& processes) = 0;
    // Stops for good; no handler is called after it returns.
    virtual void stop() = 0;
};

// Records one source of the sound server.
class SoundRecorder {
public:
    virtual ~SoundRecorder() = default;
    // Starts recording `source` (a source's name; the monitor of the default output when empty). Waits until
    // the recording runs or fails.
    virtual std::optional<SoundCapture::Error> start(const std::string& source,
                                                     SoundCapture::Handlers handlers) = 0;
    // Records another source from now on.
    virtual std::optional<SoundCapture::Error> listen(const std::string& source) = 0;
    // Stops for good; no handler is called after it returns.
    virtual void stop() = 0;
};

// PulseAudio (or a server that speaks its protocol) through libpulse: 32-bit float, 48 kHz, stereo.
std::shared_ptr<SoundRecorder> makePulseSoundRecorder();

// Encodes one packet of stereo sound.
class SoundEncoder {
public:
    virtual ~SoundEncoder() = default;
    // `frames` left and right samples in; one packet out, or none on failure.
    virtual std::optional<Bytes> encode(const float* left, const float* right, int frames) = 0;
};

} // namespace quorvane::platform
