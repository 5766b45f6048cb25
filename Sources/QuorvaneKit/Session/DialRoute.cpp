/*
 * Builds a dial route and hashes it over the same four fields its defaulted equality compares, so
 * equal routes get equal hashes in unordered containers.
 */
#include "QuorvaneKit/Session/DialRoute.hpp"

#include <utility>

namespace quorvane {

namespace {

// The shifts make the result depend on order, so two fields whose hashes trade places give a
// different seed, which a plain xor would not.
void mix(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

} // namespace

DialRoute::DialRoute(HostEndpoint endpoint, std::string label, bool ipv4Only, double delay,
                     std::optional<LinkInterface> interface)
    : endpoint(std::move(endpoint)),
      label(std::move(label)), wishes{ipv4Only, std::move(interface), std::nullopt}, delay(delay) {}

} // namespace quorvane

std::size_t std::hash<quorvane::DialRoute>::operator()(const quorvane::DialRoute& route) const noexcept {
    std::size_t seed = std::hash<quorvane::HostEndpoint>()(route.endpoint);
    quorvane::mix(seed, std::hash<std::string>()(route.label));
    quorvane::mix(seed, std::hash<quorvane::ConnectionWishes>()(route.wishes));
    quorvane::mix(seed, std::hash<double>()(route.delay));
    return seed;
}
