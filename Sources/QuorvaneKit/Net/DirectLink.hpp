#pragma once

#include "Platform/Net.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane {

struct LinkInterface;

// Recognises a cable between two machines by its interface: wired (or otherwise typed) with self-assigned
// addresses only. Static rules, plus the reading of an interface's addresses from the system.
struct DirectLink {
    enum class Kind { wifi, cellular, wired, loopback, other };

    static Kind kind(platform::net::InterfaceType type);
    static bool isLinkLocal(std::string_view address);
    static bool isCable(Kind kind, const std::vector<std::string>& addresses);
    static bool isCable(const LinkInterface& interface);
    static std::string note(std::string_view name, Kind kind, const std::vector<std::string>& addresses);
    static std::string note(const LinkInterface& interface);
    // The numeric addresses (no zone) the named interface has while it is up; empty when none or unreadable.
    static std::vector<std::string> addresses(const std::string& name);
    // The interfaces of a path, as (kind, addresses): true when one of them reaches a network beyond a cable.
    static bool hasNetwork(const std::vector<std::pair<Kind, std::vector<std::string>>>& interfaces);
    // The same over this machine's interfaces that are up right now.
    static bool hasNetwork();
};

std::string_view toString(DirectLink::Kind kind);
bool parse(std::string_view text, DirectLink::Kind& kind);

// Names the path of a connection and sorts a peer's address into this machine, Tailscale or the local
// network.
struct ReachPath {
    static constexpr std::string_view cable = "cable";
    static constexpr std::string_view localNetwork = "local network";
    static bool isLocal(std::string_view label);
    static std::string network(std::string_view ip);
};

// Judges an interface for the dialer and the session engine; `system()` asks the live machine.
struct LinkJudge {
    std::function<bool(const LinkInterface&)> isCable;
    std::function<std::string(const LinkInterface&)> note;
    static LinkJudge system();
};

} // namespace quorvane
