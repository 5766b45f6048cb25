#pragma once

// The staged mode of made-up hosts ("--pretend-macs"): up to six saved hosts with made-up statuses and
// readings, so the home screen, its readouts and the status sheet show without any host or network.

#include "Client/Diagnostics/StagingSwitches.hpp"
#include "Client/Features/Status/Pairing.hpp"
#include "Client/Features/Status/StatusProbes.hpp"
#include "QuorvaneKit/Pairing/SavedHost.hpp"
#include "QuorvaneKit/Protocol/MacStatus.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace quorvane::client {

// The made-up hosts: 4 unless "--pretend-mac-count" gives a whole number (kept within 1 to 6).
std::vector<SavedHost> pretendHosts(const StagingSwitches& switches);

enum class StagedReading { a, b, c };
MacStatus stagedReading(StagedReading which);

// The made-up host held by cable that heads the nearby list ("--pretend-cable-mac"): not ready to pair by
// number, paired over the cable.
NearbyMac cableMac();

// What one staged refresh writes, keyed by host id.
StagedStatuses pretendMacStatus(const std::vector<SavedHost>& hosts, WallClock::time_point now);

} // namespace quorvane::client
