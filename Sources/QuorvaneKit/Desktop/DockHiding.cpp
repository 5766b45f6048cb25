/*
 * Decides when to hide the Dock, what to do with the recorded setting afterwards, and when to
 * check that a put-back has stayed. The caller asks nextLook for a time, reports what it saw to
 * look, and sets the Dock again on setAgain.
 */
#include "QuorvaneKit/Desktop/DockHiding.hpp"

#include <algorithm>

namespace quorvane {

DockAutoHide::Hide DockAutoHide::hide(std::optional<bool> record, bool dockHides) {
    Hide out;
    if (!record) out.record = dockHides;
    // A record already there is never replaced: after a session that did not put the setting back,
    // it still holds the Mac's own value.
    out.switchOn = !dockHides && record != true;
    return out;
}

DockAutoHide::LetGo DockAutoHide::letGo(std::optional<bool> record) {
    if (!record) return LetGo::nothing;
    return *record ? LetGo::forget : LetGo::putBack;
}

const DockPutBack::Plan DockPutBack::afterSession{{0.3, 1, 2, 3, 4.5, 6}, 5.0, 90, 4};
const DockPutBack::Plan DockPutBack::atQuit{{0.2, 0.5, 0.9, 1.4}, std::nullopt, 1.5, 0.5};

DockPutBack::DockPutBack(double at, Plan plan)
    : plan(std::move(plan)), began(at), roundBegan(at), lastSet(at) {}

std::optional<double> DockPutBack::nextLook() const {
    const auto i = static_cast<std::size_t>(looksThisRound);
    const auto n = plan.looks.size();
    double offset;
    if (i < n)
        offset = plan.looks[i];
    else if (n > 0 && plan.every)
        offset = plan.looks[n - 1] + *plan.every * static_cast<double>(i - n + 1);
    else
        return std::nullopt;
    if (offset > plan.limit) return std::nullopt;
    return roundBegan + offset;
}

DockPutBack::Seen DockPutBack::look(bool dockHides, double at) {
    ++looksThisRound;
    // Without a miss, afterSession reports held at the look at 4.5 seconds, the first past its 4.
    if (!dockHides)
        return plan.holdFor <= at - std::max(roundBegan, lastSet) ? Seen::held : Seen::keepLooking;
    if (!firstMiss) firstMiss = at - began;
    ++sets;
    lastSet = at;
    return Seen::setAgain;
}

void DockPutBack::again(double at) {
    roundBegan = at;
    looksThisRound = 0;
}

bool DockSwapRule::swaps(bool setting, bool onMonitor, bool laptopDesk) {
    return setting && !onMonitor && !laptopDesk;
}

double DockSwapRule::delay(bool toLaptopDesk, bool sessionUnderway) {
    return toLaptopDesk && sessionUnderway ? laptopDeskSettle : 0;
}

} // namespace quorvane
