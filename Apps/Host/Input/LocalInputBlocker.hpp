#pragma once

#include "Platform/Input/LocalDevices.hpp"
#include "QuorvaneKit/Input/LocalInputGate.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace quorvane::host {

// Shuts out the host's own keyboards and mice while a device controls it (the kernel grab ends with the
// process, so a crash never leaves the machine without input), and ends the session when Control-Option-
// Shift-D is pressed at the machine. Injected input never passes through these devices, so it always acts.
class LocalInputBlocker {
public:
    explicit LocalInputBlocker(std::shared_ptr<platform::LocalDevices> devices);
    ~LocalInputBlocker();

    // Answers whether the devices are watched.
    bool install();
    void setBlocking(bool on);
    void uninstall();
    // Called (from the reader thread) when the end key is pressed at the machine.
    void setOnKeyAtMac(std::function<void()> callback);
    bool blocking() const;

    // One event of the host's hardware; answers the gate's decision.
    LocalInputGate::Decision handle(const platform::LocalEvent& event);

private:
    std::shared_ptr<platform::LocalDevices> devices_;
    mutable std::mutex lock_;
    LocalInputGate gate_{LocalInputGate::macD};
    bool blocking_ = false;
    bool installed_ = false;
    std::set<std::uint16_t> heldModifiers_;
    std::function<void()> onKeyAtMac_;
};

} // namespace quorvane::host
