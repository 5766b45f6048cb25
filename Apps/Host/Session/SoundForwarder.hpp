#pragma once

// This machine's sound for one session: captured while the device wants it and may hear it, and sent as one
// sealed datagram per packet beside the pictures (numbered in their sequence, never paced nor kept for a
// resend); meanwhile this machine's own speakers are kept quiet when the setting says so. Every five
// seconds a line says what was sent.
//
// Queue: the session's. Packets come on the capture's queue and hop here. Starting a capture waits for the
// sound server; that wait runs on the start queue the caller gives, never on the session's.

#include "Host/Server/SessionPeer.hpp"
#include "Host/Session/SessionEnvironment.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Media/MediaHeader.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace quorvane {
struct AudioPacket;
}

namespace quorvane::host {

class AudioCapture;
class HostPreferences;
class SpeakerSilencer;

class SoundForwarder : public std::enable_shared_from_this<SoundForwarder> {
public:
    struct Parts {
        std::shared_ptr<const SessionPeer> peer;
        std::shared_ptr<platform::DispatchQueue> queue;
        std::shared_ptr<platform::DispatchQueue> startQueue;
        // Makes the sound capture; none: the sound is not forwarded.
        std::shared_ptr<SessionEnvironment> environment;
        // Absent: the speakers are left alone.
        std::shared_ptr<SpeakerSilencer> speakers;
        std::shared_ptr<HostPreferences> preferences;
        // The session's way out for a datagram beside the pictures: it takes the header's token and datagram
        // number, and is false (taking no number) while there is no media path to send on.
        std::function<bool(MediaHeader header, ByteView payload)> sendBeside;
    };

    static std::shared_ptr<SoundForwarder> make(Parts parts);
    SoundForwarder(const SoundForwarder&) = delete;
    SoundForwarder& operator=(const SoundForwarder&) = delete;

    // The stream began: the device's hello says whether it wants sound.
    void streamBegan();
    // The device turned its sound on or off; a capture starts only once the stream runs.
    void clientAsked(bool on, bool streaming);
    // The device's permissions changed: the capture stops when it may no longer hear this machine's sound,
    // and starts again when it may and still wants it.
    void permissionsChanged(bool streaming);
    // The device chose whose sound it hears: only these processes' (and their helpers'), or everything when
    // empty. Chosen apps that play nothing give silence.
    void chooseApps(const std::vector<std::int32_t>& processes);
    // Silences or gives back the speakers as the setting and the device's permissions say, once the screen
    // may be captured at all.
    void applySpeakers(bool screenCleared);
    void stop();

    // One packet captured at `capturedAt` to the device.
    void packet(const AudioPacket& packet, std::uint64_t capturedAt);
    // What was sent since the last line, per second over `seconds`, beside the capture's own figures.
    void sayStats(double seconds);

    bool wanted() const { return wanted_; }
    bool capturing() const { return audio_ != nullptr; }

private:
    explicit SoundForwarder(Parts parts);
    void startCapture();
    void stopCapture();
    std::uint64_t now() const;

    const std::shared_ptr<const SessionPeer> peer_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    const std::shared_ptr<platform::DispatchQueue> startQueue_;
    const std::shared_ptr<SessionEnvironment> environment_;
    const std::shared_ptr<SpeakerSilencer> speakers_;
    const std::shared_ptr<HostPreferences> preferences_;
    const std::function<bool(MediaHeader, ByteView)> sendBeside_;

    // On the queue.
    bool stopped_ = false;
    bool wanted_ = false;
    bool silencing_ = false;
    std::shared_ptr<AudioCapture> audio_;
    std::set<std::int32_t> apps_;
    std::uint32_t seq_ = 0;
    std::int64_t packets_ = 0;
    std::int64_t bytes_ = 0;
    // The sent totals at the last statistics line.
    std::int64_t packetsSaid_ = 0;
    std::int64_t bytesSaid_ = 0;
};

} // namespace quorvane::host
