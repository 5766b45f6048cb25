#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace quorvane {

// Whether the app in front hides the cursor and holds the pointer in place. Answers: true a hold starts,
// false it ends, none nothing to report.
struct PointerHoldRule {
    static constexpr int movesNeeded = 3;
    static constexpr std::uint64_t hiddenThroughMicros = 250'000;

    bool held = false;
    bool hidden = false;
    std::optional<std::uint64_t> firstMoveWhileHidden;
    int movesWhileHidden = 0;

    std::optional<bool> seen(bool hidden, std::uint64_t at);
    std::optional<bool> moved(bool followed, std::uint64_t at);
    std::optional<bool> reset();

private:
    bool holdStarts(std::uint64_t now) const;
};

// Absolute places sent while the pointer is held, turned into whole relative steps.
struct HeldPlaceSteps {
    std::optional<std::pair<double, double>> previous;
    std::pair<double, double> remainder{0, 0};

    std::optional<std::pair<double, double>> step(double x, double y);
    void reset();
};

} // namespace quorvane
