#pragma once

// The plain words the client uses about whether a paired host can be reached, and what to do when not.

#include "QuorvaneKit/Protocol/Kinds.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

struct HostReach {
    using Status = std::optional<std::string>;

    static constexpr std::string_view hostNotRunning = "there, but Quorvane Host is not running";
    static constexpr std::string_view noNetwork = "no network";

    static std::string answered(std::string_view route, bool locked, long long millis);
    static std::string silent(bool othersAnswer);
    static std::string nearby(bool byCable);

    // A host card's status line and its short status.
    static std::string line(bool seenNearby, bool byCable, const Status& status, bool noNetwork);
    static std::string shortStatus(bool seenNearby, bool byCable, const Status& status, bool noNetwork);
    // The pairing panel's hint.
    static std::string toPair(bool byCable, bool readyToPair);

    static bool isReachable(const Status& status);
    static bool isSilent(const Status& status);
    static bool isHostNotRunning(const Status& status);

    // Whether refusals of the connection show the machine is there without the host app: only a refusal from
    // this machine, or from a Tailscale peer while Tailscale is up here, proves it.
    static bool provesHostNotRunning(const std::vector<std::string>& refusedBy, bool tailscaleUp,
                                     bool reachedAHost);

    // Why a dial failed, as a sentence. Tailscale is advised only where it is installed (it is when up).
    static std::string notRunning(std::string_view host);
    static std::string noAnswer(std::string_view host, const std::vector<std::string>& routes,
                                bool tailscaleUp, bool tailscaleInstalled = true);

    static bool tailscaleSeemsStale(const std::vector<std::string>& routes, bool tailscaleUp);
    static bool hasTailscaleAddress(const std::vector<std::string>& routes);

    static std::string tailscalePopupTitle(std::string_view host);
    static std::string tailscalePopupMessage(std::string_view host);

    // The paragraph under the host list, given only when every paired host was probed and none answered.
    static std::optional<std::string> advice(const std::vector<Status>& statuses,
                                             const std::vector<std::string>& names, bool anyNearby,
                                             bool tailscaleUp, bool noNetwork,
                                             const std::vector<KindText>& kinds,
                                             bool tailscaleInstalled = true);
};

} // namespace quorvane
