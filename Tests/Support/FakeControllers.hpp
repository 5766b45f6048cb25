/*
 * Lets a test play the part of the hardware behind the polling interface for controllers. The
 * test's calls change infos_ and samples_ and mark what changed in pending_. A reader collects
 * those marks with poll, then fetches the data itself through list and sample.
 */
#pragma once

#include "Platform/Controllers/Controllers.hpp"

#include <algorithm>
#include <map>
#include <tuple>

namespace quorvane::testing {

// Controllers held in memory: a test connects, moves and removes them, and reads the rumble they were asked
// for.
class FakeControllers final : public platform::Controllers {
public:
    struct RumbleCall {
        Id id;
        std::uint16_t low, high;
        std::uint32_t milliseconds;
        bool operator==(const RumbleCall&) const = default;
    };

    Id connect(std::string name = "Pad", bool hasRumble = true, bool hasTouchpad = false) {
        const Id id = next_++;
        infos_.push_back(Info{id, std::move(name), hasRumble, hasTouchpad});
        samples_[id] = {};
        pending_.devices = true;
        return id;
    }
    void remove(Id id) {
        std::erase_if(infos_, [&](const Info& i) { return i.id == id; });
        samples_.erase(id);
        pending_.devices = true;
    }
    // Only the newest sample is kept: two moves before a poll leave one id in pending_.values, and
    // the reader sees the second sample.
    void move(Id id, platform::PadSample sample) {
        samples_[id] = sample;
        if (std::find(pending_.values.begin(), pending_.values.end(), id) == pending_.values.end())
            pending_.values.push_back(id);
    }
    // Starts from the last sample, so other held buttons stay down; going through move marks the
    // change for the next poll.
    void press(Id id, platform::PadButton button, bool down = true) {
        auto s = samples_[id];
        if (down)
            s.buttons |= static_cast<std::uint32_t>(button);
        else
            s.buttons &= ~static_cast<std::uint32_t>(button);
        move(id, s);
    }

    // Empties the marks as it returns them, so a second poll with nothing in between reports no
    // change.
    Changes poll() override { return std::exchange(pending_, {}); }
    std::vector<Info> list() const override { return infos_; }
    std::optional<platform::PadSample> sample(Id id) const override {
        const auto it = samples_.find(id);
        return it == samples_.end() ? std::nullopt : std::optional(it->second);
    }
    bool rumble(Id id, std::uint16_t low, std::uint16_t high, std::uint32_t milliseconds) override {
        const auto info =
            std::find_if(infos_.begin(), infos_.end(), [&](const Info& i) { return i.id == id; });
        // Refused calls leave no entry in rumbles.
        if (info == infos_.end() || !info->hasRumble) return false;
        rumbles.push_back({id, low, high, milliseconds});
        return true;
    }

    std::vector<RumbleCall> rumbles;

private:
    Id next_ = 100;
    std::vector<Info> infos_;
    std::map<Id, platform::PadSample> samples_;
    Changes pending_;
};

} // namespace quorvane::testing
