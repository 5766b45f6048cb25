#pragma once

#include "Platform/Dispatch.hpp"
#include "Platform/Input/VirtualHid.hpp"
#include "QuorvaneKit/Input/PadSlots.hpp"
#include "QuorvaneKit/Protocol/GamepadState.hpp"
#include "QuorvaneKit/Protocol/StreamMessages.hpp"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace quorvane::host {

// The remote pads of one session as virtual game pads on the host: each pad number becomes one virtual
// wired pad, each state one input report; games' rumble comes back through `onRumble`, renewed while it runs.
class VirtualGamepads : public std::enable_shared_from_this<VirtualGamepads> {
public:
    // `queue` the host's input queue.
    static std::shared_ptr<VirtualGamepads> make(std::string label,
                                                 std::function<void(const Rumble&)> onRumble,
                                                 std::shared_ptr<platform::VirtualHidMaker> maker,
                                                 std::shared_ptr<platform::DispatchQueue> queue);
    ~VirtualGamepads();

    void update(const GamepadState& state, std::function<bool()> allowed);
    void remove(std::uint8_t pad);
    void releaseAll();
    // Closes for good; with `wait`, returns once every pad is gone (never call it from the queue).
    void removeAll(bool wait);

    const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }

private:
    struct Pad {
        std::shared_ptr<platform::VirtualHidDevice> device;
        int id = 0;
        std::uint8_t sequence = 0;
        GamepadState last;
        int reports = 0;
    };

    VirtualGamepads(std::string label, std::function<void(const Rumble&)> onRumble,
                    std::shared_ptr<platform::VirtualHidMaker> maker,
                    std::shared_ptr<platform::DispatchQueue> queue);

    void apply(const GamepadState& state);
    std::optional<Pad> makePad(std::uint8_t pad);
    void send(const GamepadState& state);
    void drop(std::uint8_t pad);
    void rumbleAsked(const Rumble& request);
    double nowSeconds() const;

    std::string label_;
    std::function<void(const Rumble&)> onRumble_;
    std::shared_ptr<platform::VirtualHidMaker> maker_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::map<std::uint8_t, Pad> pads_;
    std::set<std::uint8_t> failed_;
    int nextID_ = 0;
    bool closed_ = false;
    RumbleKeeper rumble_{1.0};
    platform::TimerHandle keepAlive_;
};

} // namespace quorvane::host
