#pragma once

// Where programs' sound goes on the sound server: the streams that play and the output each plays on,
// outputs of our own, loops from one output to another, and moves of a stream between outputs.

#include "Platform/Dispatch.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::platform {

class SoundRoutes {
public:
    struct Stream {
        std::uint32_t id = 0;
        // 0 when the server does not know the process.
        std::int32_t pid = 0;
        // The program's reverse-domain id when it gave one ("org.example.Player"); else empty.
        std::string appID;
        std::string appName;
        // The name of the output it plays on.
        std::string output;
        bool operator==(const Stream&) const = default;
    };

    virtual ~SoundRoutes() = default;
    // Every stream that plays now, in the server's order.
    virtual std::vector<Stream> streams() = 0;
    // Names of every output.
    virtual std::vector<std::string> outputs() = 0;
    virtual std::optional<std::string> defaultOutput() = 0;
    // Makes a silent output of ours named `name` (an existing one of that name is taken over) and gives the
    // name of the source that records what it gets; nothing when the server refused.
    virtual std::optional<std::string> makeOutput(const std::string& name) = 0;
    // Ends our output `name` and every loop from it; what still plays on it goes to the default output.
    virtual bool removeOutput(const std::string& name) = 0;
    // Plays what output `from` gets on output `to` as well, with little delay.
    virtual bool loop(const std::string& from, const std::string& to) = 0;
    virtual bool move(std::uint32_t stream, const std::string& output) = 0;
    // Told, on the events queue, of each stream that starts playing. One watcher; empty to stop.
    virtual void watch(std::function<void(std::uint32_t stream)> started) = 0;
};

// The PulseAudio server of this session (or one that speaks its protocol); null when there is none. Stream
// events are handed to `events`.
std::shared_ptr<SoundRoutes> connectSoundRoutes(std::shared_ptr<DispatchQueue> events);

} // namespace quorvane::platform
