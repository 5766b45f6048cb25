#pragma once

// A session's Dock requests and acts: each checked against what the device may do now (its permissions and
// the lock), then handed to the host's Dock provider. Runs on the control channel's queue; the provider
// answers from its own. The session's feed ends with stop(). The Dock is the session feature DockFeature.

#include "Host/Apps/DockProvider.hpp"
#include "Host/Server/SessionFeature.hpp"

#include <atomic>
#include <memory>

namespace quorvane::host {

class DockRequests final : public SessionFeatureHandler {
public:
    static constexpr Capabilities bits = Capabilities::dock;
    DockRequests(std::shared_ptr<const SessionPeer> peer, std::shared_ptr<DockProvider> provider);

    bool take(const ControlMessage& message) override;
    void end() override { stop(); }

    void request(const DockRequest& request);
    void act(const DockAction& action);
    void stop();

private:
    const std::shared_ptr<const SessionPeer> peer_;
    const std::shared_ptr<DockProvider> provider_;
    std::atomic<bool> stopped_{false};
};

// The host's Dock, shared by the sessions.
using DockFeature = SharedPartFeature<DockRequests, DockProvider>;

} // namespace quorvane::host
