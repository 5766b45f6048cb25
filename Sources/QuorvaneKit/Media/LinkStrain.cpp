/*
 * Turns one-second link summaries into a speak event when strain persists and a clear event when
 * it has passed. update works out the queue from recent delay samples, has strain judge the
 * second, and moves the spell on from the count of strained verdicts. Delay and target history is
 * kept in inactive seconds too, while verdicts come from active ones alone.
 */
#include "QuorvaneKit/Media/LinkStrain.hpp"

#include <algorithm>
#include <cstdio>

namespace quorvane {

namespace {
// The reasons are worded with printf's rounding.
std::string printfFixed(double value, int decimals) {
    // The first call only measures; the extra byte takes the terminator the second call writes and
    // is then cut off. A failed measurement gives an empty text.
    int n = std::snprintf(nullptr, 0, "%.*f", decimals, value);
    std::string text(std::size_t(std::max(n, 0)) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
    text.resize(std::size_t(std::max(n, 0)));
    return text;
}
} // namespace

void LinkStrain::newConnection() {
    queueMs = 0;
    delays.clear();
    lastTarget.reset();
    targetCameDown = false;
}

std::optional<std::string> LinkStrain::strain(const Second& s, double q, bool starting) {
    if (q > queuedOverMs) return printfFixed(q, 0) + " ms of queue";
    if (s.lossPercent > heavyLossPercent && s.datagrams >= measurableDatagrams)
        return printfFixed(s.lossPercent, 0) + "% loss";
    if (s.freezes == 1) return std::string("a freeze");
    if (s.freezes >= 2) return std::to_string(s.freezes) + " freezes";
    if (!starting && s.targetBitrate && *s.targetBitrate > 0) {
        std::int64_t t = *s.targetBitrate;
        std::int64_t a = s.allowed > 0 ? s.allowed : hostMost;
        // A target of 1.5 Mbps with 4 allowed is strain if at least 0.75 Mbit arrived; with 2.5
        // allowed it is over half and passes.
        if (t < starvedBelow && t < a / 2 && s.receivedBits * 2 >= t)
            return printfFixed(double(t) / 1e6, 1) + " Mbps for the picture where " +
                   printfFixed(double(a) / 1e6, 0) + " are allowed";
    }
    return std::nullopt;
}

std::optional<LinkStrain::Event> LinkStrain::update(double now, const Second& s) {
    if (s.delayMicros) {
        delays.push_back({now, *s.delayMicros});
        std::erase_if(delays, [&](const DelaySample& d) { return now - d.at > baselineSeconds; });
        auto lowest = std::min_element(delays.begin(), delays.end(),
                                       [](const auto& a, const auto& b) { return a.value < b.value; });
        // The current sample is in the list, so the queue is never negative: 45000 against a
        // lowest of 20000 gives 25 ms.
        queueMs = (double(*s.delayMicros) - double(lowest->value)) / 1000.0;
    } else {
        queueMs = 0;
    }
    if (s.targetBitrate) {
        if (lastTarget && *s.targetBitrate < *lastTarget) targetCameDown = true;
        lastTarget = *s.targetBitrate;
    }
    if (!s.active) return std::nullopt;

    auto reason = strain(s, queueMs, !targetCameDown);
    verdicts.push_back({now, reason.has_value()});
    std::erase_if(verdicts, [&](const Verdict& v) { return now - v.at > windowSeconds; });
    if (verdicts.size() > window) verdicts.erase(verdicts.begin(), verdicts.end() - std::ptrdiff_t(window));

    if (reason) {
        lastReason = *reason;
        fineInARow = 0;
        if (inSpell) return std::nullopt;
    } else {
        fineInARow += 1;
        if (inSpell) {
            if (fineInARow < fineToClear) return std::nullopt;
            inSpell = false;
            return Event::clear;
        }
    }
    auto strained =
        std::count_if(verdicts.begin(), verdicts.end(), [](const Verdict& v) { return v.strained; });
    if (strained < strainedToSpeak) return std::nullopt;
    // Set before the quiet check, so a spell that is not spoken still ends with a clear event.
    inSpell = true;
    if (lastSpoke && now - *lastSpoke < quietSeconds) return std::nullopt;
    lastSpoke = now;
    return Event::speak;
}

} // namespace quorvane
