#pragma once

// What a feature of the host that works under this device's control (its app list, app menus, window bar)
// needs of the live session, and the watch each such feature keeps on it: a new session, or none, starts the
// feature afresh. `to()` reads the model's connection; tests set the functions themselves.

#include "Client/Core/Observers.hpp"
#include "QuorvaneKit/Protocol/Capabilities.hpp"

#include <functional>
#include <memory>

namespace quorvane {
class ClientSession;
}

namespace quorvane::client {

class Connection;

struct SessionFeatureLink {
    // The session's host offers the feature (Connection::hostOffers) and lets this device control it.
    std::function<bool()> offered;
    // Tells when the session may have changed (a new one, or none).
    std::function<Observers::Subscription(std::function<void()>)> observe;
    // Identifies the session; null without one.
    std::function<const void*()> session;

    static SessionFeatureLink to(const std::shared_ptr<Connection>& connection, Capabilities feature);
    // The connection's session to send to; null without one (what is sent then is dropped).
    static std::function<std::shared_ptr<ClientSession>()>
    sessionOf(const std::shared_ptr<Connection>& connection);

    // Calls `changed` on `feature` (held weakly) whenever the session may have changed.
    template <class Feature>
    Observers::Subscription watchSession(const std::shared_ptr<Feature>& feature,
                                         void (Feature::*changed)()) const {
        if (!observe) return nullptr;
        return observe([weak = std::weak_ptr<Feature>(feature), changed] {
            if (auto self = weak.lock()) ((*self).*changed)();
        });
    }
};

} // namespace quorvane::client
