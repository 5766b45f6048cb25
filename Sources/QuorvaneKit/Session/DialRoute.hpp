#pragma once

#include "QuorvaneKit/Net/Transport.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace quorvane {

// One way to reach a host that the dialer races against the others. Apart from the dialer so that what only
// hands routes on need not see the dialer.
struct DialRoute {
    HostEndpoint endpoint;
    // "cable", "local network" or the address text.
    std::string label;
    ConnectionWishes wishes;
    // Seconds after start() at which this route is tried.
    double delay = 0;

    DialRoute(HostEndpoint endpoint, std::string label, bool ipv4Only, double delay,
              std::optional<LinkInterface> interface = std::nullopt);
    bool operator==(const DialRoute&) const = default;
};

} // namespace quorvane

template <> struct std::hash<quorvane::DialRoute> {
    std::size_t operator()(const quorvane::DialRoute& route) const noexcept;
};
