#include "Platform/Discovery/Discovery.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/simple-watch.h>

#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace quorvane::platform::discovery {

namespace {

struct Lookup {
    std::vector<ServiceAddress> found;
    int pending = 0;
};

void resolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
              const char*, const char*, const char*, const char*, const AvahiAddress* address, uint16_t port,
              AvahiStringList*, AvahiLookupResultFlags, void* context) {
    auto* lookup = static_cast<Lookup*>(context);
    if (event == AVAHI_RESOLVER_FOUND && address) {
        char written[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(written, sizeof written, address);
        std::string text = written;
        // A link-local IPv6 address means nothing without the interface it was seen on.
        char interfaceName[IF_NAMESIZE] = {};
        if (address->proto == AVAHI_PROTO_INET6 && text.rfind("fe80:", 0) == 0 && interface >= 0 &&
            if_indextoname(static_cast<unsigned>(interface), interfaceName))
            text += std::string("%") + interfaceName;
        const ServiceAddress one{text, port};
        if (std::find(lookup->found.begin(), lookup->found.end(), one) == lookup->found.end())
            lookup->found.push_back(one);
    }
    --lookup->pending;
    avahi_service_resolver_free(resolver);
}

} // namespace

std::vector<ServiceAddress> resolveService(const std::string& name, const std::string& type,
                                           const std::string& domain, const std::string& interfaceName,
                                           double limitSeconds) {
    AvahiSimplePoll* poll = avahi_simple_poll_new();
    if (!poll) return {};
    int error = 0;
    AvahiClient* client =
        avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0), nullptr, nullptr, &error);
    if (!client) {
        avahi_simple_poll_free(poll);
        return {};
    }
    AvahiIfIndex interface = AVAHI_IF_UNSPEC;
    if (!interfaceName.empty())
        if (const unsigned index = if_nametoindex(interfaceName.c_str()); index != 0)
            interface = AvahiIfIndex(index);
    Lookup lookup;
    // One resolver per address family, so a host that answers on both gives both.
    for (const AvahiProtocol family : {AVAHI_PROTO_INET, AVAHI_PROTO_INET6})
        if (avahi_service_resolver_new(client, interface, family, name.c_str(), type.c_str(),
                                       domain.empty() ? nullptr : domain.c_str(), family, AvahiLookupFlags(0),
                                       &resolved, &lookup))
            ++lookup.pending;
    const auto until =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(limitSeconds));
    // Waits for both families, but once one has answered the other gets only a short grace: a host with no
    // address of that family makes its resolver wait out the daemon's own timeout.
    std::optional<std::chrono::steady_clock::time_point> firstAnswer;
    while (lookup.pending > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (!firstAnswer && !lookup.found.empty()) firstAnswer = now;
        auto end = until;
        if (firstAnswer)
            end = std::min<std::chrono::steady_clock::time_point>(end, *firstAnswer +
                                                                           std::chrono::milliseconds(250));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        if (left.count() <= 0) break;
        if (avahi_simple_poll_iterate(poll, int(std::min<long long>(left.count(), 50))) != 0) break;
    }
    avahi_client_free(client); // frees resolvers still waiting
    avahi_simple_poll_free(poll);
    // IPv4 first: it is the family every host on a plain LAN answers on.
    std::stable_sort(lookup.found.begin(), lookup.found.end(), [](const auto& a, const auto& b) {
        return (a.address.find(':') == std::string::npos) > (b.address.find(':') == std::string::npos);
    });
    return lookup.found;
}

} // namespace quorvane::platform::discovery
