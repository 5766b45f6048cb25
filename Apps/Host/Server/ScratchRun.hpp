#pragma once

// A "--scratch" run keeps every store of its own apart from the real ones: the settings, the Dock's and hot
// corners' settings, the key, the replay record and the crash records of displays. The assembly says so once,
// before anything is read; every store's name then comes from here.

#include <atomic>
#include <string>

namespace quorvane::host::ScratchRun {

inline std::atomic<bool>& flag() {
    static std::atomic<bool> on{false};
    return on;
}
inline void set(bool on) {
    flag() = on;
}
inline bool on() {
    return flag().load();
}
// A store's name for this run: the real one, or its scratch twin.
inline std::string named(const std::string& name) {
    return on() ? name + "-scratch" : name;
}
// The standard defaults' domain ("host", or the scratch store the settings of scratch runs have always used).
inline std::string defaultsDomain() {
    return on() ? "app.quorvane.host.scratch" : "host";
}

} // namespace quorvane::host::ScratchRun
