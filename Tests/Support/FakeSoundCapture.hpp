#pragma once

// A sound capture for tests: the test hands in buffers and makes the capture fail or stop.

#include "Platform/Audio/SoundCapture.hpp"

#include <map>
#include <mutex>

namespace quorvane::platform {

class FakeSoundCapture final : public SoundCapture {
public:
    Outcome start(const std::set<std::int32_t>& processes, Handlers handlers) override;
    Outcome follow(const std::set<std::int32_t>& processes) override;
    void stop() override;

    // Switches.
    std::optional<Error> startError;
    std::optional<Error> followError;
    // Names of running programs by process id; followed ones that are listed here are "captured".
    std::map<std::int32_t, std::string> running;

    // Hands a buffer in as the server would.
    void deliver(SoundBuffer buffer);
    // The server ends the capture.
    void lose(int code, const std::string& why);

    bool started() const;
    bool stopped() const;
    std::set<std::int32_t> following() const;
    int starts = 0;
    int follows = 0;

private:
    Outcome answer(const std::set<std::int32_t>& processes);
    mutable std::mutex lock_;
    Handlers handlers_;
    bool started_ = false;
    bool stopped_ = false;
    std::set<std::int32_t> following_;
};

} // namespace quorvane::platform
