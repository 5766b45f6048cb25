#pragma once

#include "QuorvaneKit/Session/Dialer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::client {

// The routes every part of the viewer dials a host by (sessions, pairing, status probes, files, terminals):
// those of the addresses it knows and of its announcement nearby; or, when the user named one address to dial
// instead ("--address"), that address alone and nothing found nearby. The model makes it once from the
// switches and hands the same to each part.
class HostRoutes {
public:
    explicit HostRoutes(std::optional<std::string> only = std::nullopt) : only_(std::move(only)) {}

    std::vector<DialRoute> operator()(const std::optional<FoundHost>& nearby,
                                      const std::vector<std::string>& addresses, std::uint16_t port) const {
        if (only_) return Dialer::routes(std::nullopt, {*only_}, port, LinkJudge::system());
        return Dialer::routes(nearby, addresses, port, LinkJudge::system());
    }
    // The one address named instead of the known ones.
    const std::optional<std::string>& only() const { return only_; }

private:
    std::optional<std::string> only_;
};

} // namespace quorvane::client
