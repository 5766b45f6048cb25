#pragma once

// A session's app-list and app-opening requests: each checked against what the device may do now (its
// permissions and the lock), then handed to the host's app catalog. Runs on the control channel's queue; the
// catalog answers from its own. The app list is the session feature AppListFeature.

#include "Host/Apps/AppCatalog.hpp"
#include "Host/Server/SessionFeature.hpp"

#include <memory>

namespace quorvane::host {

class AppRequests final : public SessionFeatureHandler {
public:
    static constexpr Capabilities bits = Capabilities::appList;
    AppRequests(std::shared_ptr<const SessionPeer> peer, std::shared_ptr<AppCatalog> catalog);

    bool take(const ControlMessage& message) override;

    void request(const AppListRequest& request);
    void open(const AppOpen& open);

private:
    // The refusal in the log's words and in the device's, or none when the device may.
    struct Refusal {
        std::string reason;
        std::string sentence;
    };
    std::optional<Refusal> refusal(bool listing) const;

    const std::shared_ptr<const SessionPeer> peer_;
    const std::shared_ptr<AppCatalog> catalog_;
};

// The host's installed apps, listed and opened for every session.
using AppListFeature = SharedPartFeature<AppRequests, AppCatalog>;

} // namespace quorvane::host
