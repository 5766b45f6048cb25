#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quorvane::platform {

// One input event of the host's own hardware.
struct LocalEvent {
    enum class Kind { keyDown, keyUp, mouse, scroll, other };
    Kind kind = Kind::other;
    // The kernel's key code for key events, else 0.
    std::uint16_t code = 0;
    bool repeat = false;
};

// The host's own keyboards and pointers. Events arrive on a reader thread of the source's own.
class LocalDevices {
public:
    virtual ~LocalDevices() = default;
    // Starts reading; false when no device can be read (the caller logs once).
    virtual bool open(std::function<void(const LocalEvent&)> onEvent) = 0;
    // Grabbed devices reach nobody but this reader; the kernel lets go when the process dies.
    virtual void setGrabbed(bool grabbed) = 0;
    virtual void close() = 0;
};

// Every keyboard and pointer under /dev/input (or `folder`), through evdev.
std::shared_ptr<LocalDevices> makeEvdevDevices(std::string folder = "/dev/input");

namespace EvdevKeys {
inline constexpr std::uint16_t d = 32, leftControl = 29, rightControl = 97, leftShift = 42, rightShift = 54,
                               leftAlt = 56, rightAlt = 100, leftMeta = 125, rightMeta = 126;
}

} // namespace quorvane::platform
