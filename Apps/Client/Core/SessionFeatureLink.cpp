/*
 * Builds the functions through which a host feature reaches the live session. Each holds the
 * connection weakly and locks it anew per call, so a feature may outlive the connection and then
 * gets false, a null subscription or no session.
 */
#include "Client/Core/SessionFeatureLink.hpp"

#include "Client/Core/Connection.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"

namespace quorvane::client {

SessionFeatureLink SessionFeatureLink::to(const std::shared_ptr<Connection>& connection,
                                          Capabilities feature) {
    SessionFeatureLink link;
    std::weak_ptr<Connection> weak = connection;
    link.offered = [weak, feature] {
        const auto c = weak.lock();
        if (!c) return false;
        return c->hostOffers(feature) && c->hostAllows().control;
    };
    link.observe = [weak](std::function<void()> observer) -> Observers::Subscription {
        if (const auto c = weak.lock()) return c->observe(std::move(observer));
        return nullptr;
    };
    // The bare pointer keeps no session alive: it is for comparing one session with another, not
    // for reaching into it.
    link.session = [weak]() -> const void* {
        const auto c = weak.lock();
        return c ? c->session().get() : nullptr;
    };
    return link;
}

std::function<std::shared_ptr<ClientSession>()>
SessionFeatureLink::sessionOf(const std::shared_ptr<Connection>& connection) {
    return [weak = std::weak_ptr<Connection>(connection)]() -> std::shared_ptr<ClientSession> {
        const auto c = weak.lock();
        return c ? c->session() : nullptr;
    };
}

} // namespace quorvane::client
