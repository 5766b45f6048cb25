#pragma once

#include "Platform/Audio/Speakers.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace quorvane::platform {

// Sound outputs in memory; `reachable` false stands for a sound server that does not answer.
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
        // While an output is diverted the quiet output is the default, and it is never answered.
        if (!reachable || !devices.count(current) || divertedFrom.count(current)) return std::nullopt;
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
    // Test side: the sound server was killed and started again; it knows nothing of any diversion.
    void restartServer() {
        std::function<void()> call;
        {
            std::lock_guard guard(mutex);
            divertedFrom.clear();
            call = watcher;
        }
        if (call) call();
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
