#pragma once

// The host's system sound for one streaming session: captured from the sound server, packetised, encoded
// as Opus and handed to the owner with the capture time of each packet's first frame. It can narrow the
// capture to chosen processes; an empty set means the whole system's sound.

#include "Host/Sound/AudioPacketiser.hpp"
#include "Platform/Defaults.hpp"
#include "Platform/Dispatch.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvane::host {

class AudioCapture : public std::enable_shared_from_this<AudioCapture> {
public:
    struct Counters {
        std::int64_t packets = 0;
        std::int64_t bytes = 0;
        std::int64_t buffers = 0;
        float peak = 0;
        std::uint64_t deliveryMicros = 0;
    };

    struct StartError {
        enum class Kind { noSoundServer, failed };
        Kind kind = Kind::failed;
        std::string description;
        // False for a missing sound server that this process already reported: the host says so once.
        bool report = true;
    };

    struct Setup {
        // A fresh capture for each start and restart; PulseAudio unless set.
        std::function<std::shared_ptr<platform::SoundCapture>()> makeCapture{};
        // libopus unless set.
        AudioPacketiser::EncoderFactory makeEncoder{};
        // Labelled "quorvane.audio" in the host.
        std::shared_ptr<platform::DispatchQueue> queue{};
        std::function<void(const std::string&)> log{};
        // Where the PulseAudio capture records the streams it moves, for the next start after a crash.
        std::shared_ptr<platform::Defaults> record{};
    };

    static std::shared_ptr<AudioCapture> make(Setup setup);
    static std::shared_ptr<AudioCapture> make() { return make(Setup{}); }
    ~AudioCapture();

    // Set before start(). Called on the capture's queue, never with the lock held.
    std::function<void(const AudioPacket& packet, std::uint64_t captureMicros)> onPacket;
    std::function<void(const std::string& text)> onProblem;

    void follow(const std::set<std::int32_t>& apps);
    // Waits until the capture runs; an error when it cannot. After stop() it returns at once, starting
    // nothing.
    std::optional<StartError> start();
    void stop();
    Counters takeCounters();

    const std::shared_ptr<platform::DispatchQueue>& queue() const { return setup_.queue; }

private:
    explicit AudioCapture(Setup setup);
    std::optional<StartError> startStream();
    void applyLoop();
    void streamStopped(const std::shared_ptr<platform::SoundCapture>& capture, int code);
    void restartLater();
    void problem(const std::string& text);

    Setup setup_;
    AudioPacketiser packetiser_;
    std::mutex lock_;
    bool running_ = false;
    bool stopped_ = false;
    std::shared_ptr<platform::SoundCapture> stream_;
    std::set<std::int32_t> apps_;
    std::optional<std::set<std::int32_t>> applied_;
    bool applying_ = false;
    std::set<std::int32_t> logged_;
    Counters counters_;
};

} // namespace quorvane::host
