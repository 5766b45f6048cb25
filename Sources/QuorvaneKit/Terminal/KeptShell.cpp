/*
 * Holds the timing of one kept shell and the rules for keeping, ending or resuming it. Detaching
 * stores a start and a length, from which the deadline, expiry and remaining time are derived;
 * attaching clears both. The rules change no record: they return a decision for the caller to
 * carry out.
 */
#include "QuorvaneKit/Terminal/KeptShell.hpp"

#include "Platform/Base64.hpp"
#include "Platform/Crypto.hpp"

#include <algorithm>

namespace quorvane {

std::optional<KeptShell::Time> KeptShell::deadline() const {
    if (!detachedAt) return std::nullopt;
    return *detachedAt + std::chrono::seconds(seconds);
}

bool KeptShell::expired(Time now) const {
    const auto due = deadline();
    // The deadline itself already counts as expired, in step with remaining, which gives 0 from
    // that moment.
    return due && now >= *due;
}

std::optional<std::int64_t> KeptShell::remaining(Time now) const {
    const auto due = deadline();
    if (!due) return std::nullopt;
    if (now >= *due) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*due - now).count();
    // Rounds up: 1.2 seconds left is 1,200,000 microseconds, plus 999,999 is 2,199,999, which
    // divides to 2.
    return (left + 999'999) / 1'000'000;
}

void KeptShell::detach(Time at, std::int64_t forSeconds) {
    detachedAt = at;
    seconds = forSeconds;
}

void KeptShell::attach() {
    detachedAt.reset();
    seconds = 0;
}

namespace TermKeeping {

std::string newID() {
    Bytes raw = platform::Crypto::randomBytes(16);
    std::string text = platform::base64Encode(raw);
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    // Sixteen bytes encode to 24 characters ending in two padding signs; dropping those leaves 22.
    std::erase(text, '=');
    return text;
}

std::optional<std::int64_t> afterConnectionGone(bool asked, bool closed, bool started, std::int64_t keep) {
    if (asked && !closed && started && keep > 0) return keep;
    return std::nullopt;
}

AtLockResult atLockAtTheMac(bool attached, bool asked, bool started, std::int64_t keep) {
    if (!attached) return AtLock::Nothing{};
    if (!(asked && started) || keep <= 0) return AtLock::End{};
    return AtLock::Detach{keep};
}

ResumeResult resume(const std::optional<KeptShell>& shell, const std::string& device, DeviceVerdict verdict,
                    std::int64_t keep, KeptShell::Time now) {
    // Checked before the verdict, so a device that is not the owner gets the same answer as for a
    // shell that does not exist.
    if (!shell || shell->owner != device || shell->expired(now) || keep <= 0) return Resume::Gone{};
    switch (verdict) {
    case DeviceVerdict::allowed:
        return Resume::Take{};
    case DeviceVerdict::locked:
        // A shell still attached has no deadline yet, so the full keep time is reported.
        return Resume::Locked{shell->remaining(now).value_or(keep)};
    case DeviceVerdict::notAllowed:
    case DeviceVerdict::switchedOff:
        break;
    }
    return Resume::NotAllowed{};
}

} // namespace TermKeeping

} // namespace quorvane
