#pragma once

#include "Platform/Controllers/Controllers.hpp"
#include "Platform/Dispatch.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quorvane::client {

// Plays the host's rumble on one controller and stops it by itself 2.5 s after the last request that asked
// for any, so a lost "stop" (a dropped connection, a silent host) cannot leave the motors running. Main queue
// only.
class PadRumble : public std::enable_shared_from_this<PadRumble> {
public:
    // The keep-alive time-out of the rumble message.
    static constexpr std::chrono::milliseconds safetyStop{2500};
    // How long one request asks the motors to run: past the safety stop, which always comes first.
    static constexpr std::uint32_t holdMilliseconds = 30000;

    static std::shared_ptr<PadRumble> make(std::shared_ptr<platform::Controllers> controllers,
                                           platform::Controllers::Id controller,
                                           std::shared_ptr<platform::DispatchQueue> main,
                                           std::function<void(const std::string&)> fail);
    ~PadRumble();

    // Strengths 0-255 of the left (big) and right (small) motors; 0 stops a motor.
    void set(std::uint8_t left, std::uint8_t right);
    void stop();
    void tearDown();
    bool rumbling() const { return playing_; }

private:
    PadRumble() = default;

    std::weak_ptr<platform::Controllers> controllers_;
    platform::Controllers::Id controller_ = 0;
    std::shared_ptr<platform::DispatchQueue> main_;
    std::function<void(const std::string&)> fail_;
    platform::TimerHandle timeout_;
    bool playing_ = false;
};

} // namespace quorvane::client
