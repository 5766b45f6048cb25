#pragma once

// Pairing two Macs joined by a cable: the Mac's user only allows the device, so the host is stricter about
// whom it takes, and the device keeps such a pairing only while it is still on the cable.

#include "Platform/Bytes.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace quorvane {

namespace CablePairing {

inline constexpr std::string_view txtKey = "cable";
inline constexpr int answerSeconds = 90;
inline constexpr std::uint64_t refusedMicros = 120'000'000;

enum class Admission { byNumber, byCable, hangUp };

Admission admit(bool cameByCable, bool panelOpen, bool busy, bool macLocked);
bool allowCounts(bool fromSession, bool macLocked);
bool deviceKeeps(bool overCable, bool confirmed, bool allowed, bool heldToCable);
bool announced(const std::map<std::string, std::string>& txt);
bool offered(bool seenByCable, bool announced);

// Devices the Mac's user refused over the cable, turned away for a while. Times are uptime microseconds.
struct Refusals {
    std::map<Bytes, std::uint64_t> until;

    void refuse(const Bytes& key, std::uint64_t now);
    bool isRefused(const Bytes& key, std::uint64_t now) const;
    bool operator==(const Refusals&) const = default;
};

} // namespace CablePairing

} // namespace quorvane
