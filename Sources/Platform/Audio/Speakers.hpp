#pragma once

#include "Platform/Dispatch.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

class FakeSpeakers final : public Speakers {
public:
    struct Device {
        std::string name;
        bool canMute = true;
        bool muted = false;
        double volume = 1.0;
        bool failWrites = false;
    };

    std::optional<Output> defaultOutput() override {
        std::lock_guard guard(mutex);
        if (!reachable || !devices.count(current)) return std::nullopt;
        return Output{current, devices[current].name};
    }
    Presence presence(const std::string& id) override {
        std::lock_guard guard(mutex);
        if (!reachable) return Presence::unknown;
        return devices.count(id) ? Presence::present : Presence::gone;
    }
    std::optional<std::string> name(const std::string& id) override {
        std::lock_guard guard(mutex);
        if (!reachable || !devices.count(id)) return std::nullopt;
        return devices[id].name;
    }
    std::optional<bool> muted(const std::string& id) override {
        std::lock_guard guard(mutex);
        if (!reachable || !devices.count(id) || !devices[id].canMute) return std::nullopt;
        return devices[id].muted;
    }
    bool setMuted(const std::string& id, bool on) override {
        std::lock_guard guard(mutex);
        if (!reachable || !devices.count(id) || !devices[id].canMute || devices[id].failWrites) return false;
        devices[id].muted = on;
        return true;
    }
    std::optional<double> volume(const std::string& id) override {
        std::lock_guard guard(mutex);
        if (!reachable || !devices.count(id)) return std::nullopt;
        return devices[id].volume;
    }
    bool setVolume(const std::string& id, double v) override {
        std::lock_guard guard(mutex);
        if (!reachable || !devices.count(id) || devices[id].failWrites) return false;
        devices[id].volume = v;
        return true;
    }
    void watchDefault(std::function<void()> changed) override {
        std::lock_guard guard(mutex);
        watcher = std::move(changed);
    }
    bool diverts() const override { return diverting; }
    bool divert(const std::string& id) override {
        std::lock_guard guard(mutex);
        if (!reachable || !devices.count(id) || devices[id].failWrites) return false;
        divertedFrom.insert(id);
        return true;
    }
    bool undivert(const std::string& id) override {
        std::lock_guard guard(mutex);
        if (!reachable || !devices.count(id)) return false;
        divertedFrom.erase(id);
        return true;
    }
    void endDiversion() override {
        std::lock_guard guard(mutex);
        ++diversionsEnded;
        divertedFrom.clear();
    }
    // Test side: the user picked another output.
    void switchTo(const std::string& id) {
        std::function<void()> call;
        {
            std::lock_guard guard(mutex);
            current = id;
            call = watcher;
        }
        if (call) call();
    }

    std::mutex mutex;
    std::map<std::string, Device> devices;
    std::string current;
    bool reachable = true;
    std::function<void()> watcher;
    // Set: silencing diverts, as on a server whose outputs pass their mute on to recordings.
    bool diverting = false;
    std::set<std::string> divertedFrom;
    int diversionsEnded = 0;
};

} // namespace quorvane::platform
