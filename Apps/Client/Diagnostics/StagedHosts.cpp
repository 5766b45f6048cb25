/*
 * Makes up the data the home screen shows in place of real hosts: a list of saved hosts, three
 * fixed status readings, one nearby host, and the lines and readings that a refresh writes. The
 * list of hosts comes first, and pretendMacStatus then goes by a host's position in it, not by its
 * name or kind alone. Results are keyed by host id, so the list given to a refresh has to be the
 * one the home screen shows. Nothing is kept between calls.
 */
#include "Client/Diagnostics/StagedHosts.hpp"

#include "QuorvaneKit/Pairing/HostReach.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane::client {

std::vector<SavedHost> pretendHosts(const StagingSwitches& switches) {
    std::int64_t count = 4;
    // A count of 0 gives 1 host and 9 gives 6. The upper bound is also the length of the names
    // below, so it has to change with them.
    if (const auto given = switches.pretendMacCount) count = std::clamp<std::int64_t>(*given, 1, 6);
    const bool pc = switches.pretendPC;
    static const char* names[] = {"Studio MacBook Pro", "Mac mini",   "MacBook Air", "iMac",
                                  "Mac Studio",         "Office iMac"};
    std::vector<SavedHost> hosts;
    for (int i = 0; i < count; ++i) {
        // The PC takes the fourth place, so with a count of 3 or less the switch adds no PC.
        const bool isPC = pc && i == 3;
        // Position i sets both the repeated key byte and the address, so no two made-up hosts
        // share either: i = 2 gives 0xB2 and a last address number of 12.
        hosts.emplace_back(isPC ? "Gaming PC" : names[i], Bytes(32, static_cast<std::uint8_t>(0xB0 + i)),
                           std::vector<std::string>{"192.0.2." + std::to_string(10 + i)}, 47800, std::nullopt,
                           isPC ? KindText(std::string(HostKind::pc)) : std::nullopt);
    }
    return hosts;
}

MacStatus stagedReading(StagedReading which) {
    constexpr double gib = 1024.0 * 1024.0 * 1024.0;
    MacStatus s;
    s.hostVersion = "0.1.0";
    switch (which) {
    case StagedReading::a:
        s.busy = 0.86;
        s.memoryUsed = 27.1 * gib;
        s.memoryTotal = 36 * gib;
        s.memoryPressure = 1;
        s.battery = 0.18;
        s.power = std::string(MacStatus::onBattery);
        // 190800 seconds is 2 days and 5 hours.
        s.secondsUp = 190800;
        s.displayAsleep = false;
        s.inUseBy = "Guest iPad";
        s.inUseByAsker = false;
        s.apps = std::vector<std::string>{"Final Cut Pro", "Finder", "Mail", "Messages",
                                          "Music",         "Safari", "Xcode"};
        // Kept equal to the number of names in the list above.
        s.appCount = 7;
        s.secondsIdle = 25;
        s.age = 1.2;
        break;
    case StagedReading::b:
        s.busy = 0.03;
        s.memoryUsed = 6.2 * gib;
        s.memoryTotal = 24 * gib;
        s.memoryPressure = 0;
        s.secondsUp = 1641600;
        s.displayAsleep = true;
        s.apps = std::vector<std::string>{"Finder", "Safari"};
        s.appCount = 2;
        s.secondsIdle = 11400;
        s.age = 3.4;
        break;
    case StagedReading::c:
        s.busy = 0.07;
        s.memoryUsed = 8.4 * gib;
        s.memoryTotal = 16 * gib;
        s.memoryPressure = 0;
        s.battery = 1.0;
        s.power = std::string(MacStatus::plugged);
        s.secondsUp = 608400;
        s.displayAsleep = true;
        s.age = 0.8;
        break;
    }
    return s;
}

NearbyMac cableMac() {
    return NearbyMac{"pretend-cable-mac", "Cable Computer", false, true, true, {}};
}

StagedStatuses pretendMacStatus(const std::vector<SavedHost>& hosts, WallClock::time_point now) {
    StagedStatuses out;
    const std::string silent = HostReach::silent(true);
    // The fifth and sixth hosts get the silent line and no reading.
    for (std::size_t i = 4; i < hosts.size(); ++i)
        out.lines[hosts[i].id()] = silent;
    struct Slot {
        const char* route;
        bool locked;
        long long millis;
        StagedReading reading;
    };
    static const Slot slots[] = {{"100.101.102.103", false, 92, StagedReading::a},
                                 {"local network", false, 18, StagedReading::b},
                                 {"local network", true, 24, StagedReading::c}};
    // Stops at the shorter of the two: with 2 hosts only readings a and b are used.
    for (std::size_t i = 0; i < 3 && i < hosts.size(); ++i) {
        const auto id = hosts[i].id();
        out.lines[id] = HostReach::answered(slots[i].route, slots[i].locked, slots[i].millis);
        // The lock state is the one the line above tells, so a host's line and its reading agree.
        out.readings.insert_or_assign(
            id, MacStatusSeen(stagedReading(slots[i].reading).sanitized(), slots[i].locked, now));
    }
    // The fourth host gets a line but no reading; its id goes into `cleared` whether it answers as
    // a PC or stays silent.
    if (hosts.size() >= 4) {
        const auto id = hosts[3].id();
        out.lines[id] = hosts[3].isPC() ? HostReach::answered("local network", false, 21) : silent;
        out.cleared.insert(id);
    }
    for (std::size_t i = 0; i < 2 && i < hosts.size(); ++i)
        out.secondDisplay.insert(hosts[i].id());
    return out;
}

} // namespace quorvane::client
