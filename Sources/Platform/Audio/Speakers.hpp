#pragma once

#include "Platform/Dispatch.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::platform {

// The machine's sound outputs as the speaker silencer needs them. Thread-safe; every call answers only after
// the sound server confirmed it.
class Speakers {
public:
    struct Output {
        std::string id;   // stable name of the output
        std::string name; // for people
    };
    enum class Presence { present, gone, unknown };

    virtual ~Speakers() = default;
    virtual std::optional<Output> defaultOutput() = 0;
    // `gone` only when the server answered that it has no such output; `unknown` when it could not be asked.
    virtual Presence presence(const std::string& id) = 0;
    virtual std::optional<std::string> name(const std::string& id) = 0;
    virtual std::optional<bool> muted(const std::string& id) = 0;
    virtual bool setMuted(const std::string& id, bool muted) = 0;
    // 0 to 1.
    virtual std::optional<double> volume(const std::string& id) = 0;
    virtual bool setVolume(const std::string& id, double volume) = 0;
    // Told (on a thread of its own) whenever the default output may have changed. One watcher.
    virtual void watchDefault(std::function<void()> changed) = 0;

    // Silencing by diversion, for sound servers whose outputs pass their mute on to what records them:
    // what plays on `id`, and what starts playing later, goes to a quiet output of our own that becomes
    // the default; this process's own recordings of `id` follow it, so they still hear everything. False
    // when this server cannot divert (muting is then the way) or refused.
    virtual bool diverts() const { return false; }
    virtual bool divert(const std::string& id) {
        (void)id;
        return false;
    }
    // Puts back what was diverted from `id` (also after a crash of an earlier run): `id` is the default
    // again and the streams return to it.
    virtual bool undivert(const std::string& id) {
        (void)id;
        return false;
    }
    // Removes the quiet output once nothing is diverted any more; what still plays on it goes to the
    // default output.
    virtual void endDiversion() {}
};

// Connects to the PulseAudio server of this session; null, with one log line, when there is none. The
// server's stream events are handled on `events`.
std::shared_ptr<Speakers> connectSpeakers(std::shared_ptr<DispatchQueue> events);

} // namespace quorvane::platform
