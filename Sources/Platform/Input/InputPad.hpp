#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::platform {

// A game pad as the programs of this machine see it: the input device (evdev) the kernel made for it, read
// and rumbled the way a game does.
class InputPad {
public:
    // The input device under /dev/input of `vendor`:`product` that has a south button and a left stick; null
    // when there is none now. `why` says why one that is there could not be opened.
    static std::unique_ptr<InputPad> find(std::uint16_t vendor, std::uint16_t product, std::string& why);
    ~InputPad();
    InputPad(const InputPad&) = delete;
    InputPad& operator=(const InputPad&) = delete;

    // "/dev/input/eventN" and the name the kernel gave it.
    const std::string& node() const { return node_; }
    const std::string& name() const { return name_; }
    // None when the device cannot be read (gone).
    std::optional<bool> southPressed() const;
    // From -1 (left) to 1 (right).
    std::optional<double> leftStickX() const;
    bool rumbles() const;
    // Starts a rumble at full strength for `milliseconds`; the error when it could not be started.
    std::optional<std::string> rumble(int milliseconds);
    // Whether the kernel removed the device.
    bool gone() const;
    // Blocks until the device reports something (an event, or its removal) or `milliseconds` pass.
    void waitForNews(int milliseconds) const;
    // Blocks until a device node appears or goes under /dev/input, or `milliseconds` pass.
    static void waitForDevices(int milliseconds);

private:
    InputPad(int fd, std::string node, std::string name, bool rumbles);
    int fd_ = -1;
    std::string node_;
    std::string name_;
    bool rumbles_ = false;
    int effect_ = -1;
};

} // namespace quorvane::platform
