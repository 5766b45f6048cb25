#pragma once

// Time for the parts of the viewer's model: they read it only from the main queue's clock, so tests drive
// them on a manual queue.

#include "Platform/Dispatch.hpp"

#include <functional>
#include <memory>
#include <string>

namespace quorvane::client {

// Seconds as a double in its shortest form that reads back, with at least one fractional digit ("0.3",
// "2.0").
std::string seconds(double value);

inline double secondsNow(const platform::DispatchQueue& main) {
    return std::chrono::duration<double>(main.now()).count();
}

// Runs `work` on `main` after `delay` seconds, while `part` still lives.
template <class Part>
platform::TimerHandle after(platform::DispatchQueue& main, double delay, const std::shared_ptr<Part>& part,
                            std::function<void(Part&)> work) {
    std::weak_ptr<Part> weak = part;
    return main.asyncAfter(platform::seconds(delay), [weak, work = std::move(work)] {
        if (const auto strong = weak.lock()) work(*strong);
    });
}

} // namespace quorvane::client
