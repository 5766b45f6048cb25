/*
 * Small rules without state decide how a pairing attempt is admitted, whether an allow counts and
 * whether the device keeps the pairing; beside them, a map from key to expiry time turns refused
 * devices away for 120 seconds.
 */
#include "QuorvaneKit/Pairing/CablePairing.hpp"

namespace quorvane::CablePairing {

Admission admit(bool cameByCable, bool panelOpen, bool busy, bool macLocked) {
    // Busy is tested first, so it hangs up even on a cable attempt or with the panel open.
    if (busy) return Admission::hangUp;
    if (cameByCable) return macLocked ? Admission::hangUp : Admission::byCable;
    return panelOpen ? Admission::byNumber : Admission::hangUp;
}

bool allowCounts(bool fromSession, bool macLocked) {
    return !fromSession && !macLocked;
}

bool deviceKeeps(bool overCable, bool confirmed, bool allowed, bool heldToCable) {
    return allowed && (overCable ? heldToCable : confirmed);
}

bool announced(const std::map<std::string, std::string>& txt) {
    auto it = txt.find(std::string(txtKey));
    return it != txt.end() && it->second == "1";
}

bool offered(bool seenByCable, bool announced) {
    return seenByCable && announced;
}

void Refusals::refuse(const Bytes& key, std::uint64_t now) {
    // Only a new refusal clears expired entries, so isRefused still has to compare times itself.
    std::erase_if(until, [&](const auto& entry) { return now >= entry.second; });
    until[key] = now + refusedMicros;
}

bool Refusals::isRefused(const Bytes& key, std::uint64_t now) const {
    auto it = until.find(key);
    return it != until.end() && now < it->second;
}

} // namespace quorvane::CablePairing
