/*
 * Decides whether Tailscale is up by looking for one of its addresses on a tunnel interface. The
 * decision works on a plain list, so it can be tried with made-up interfaces; the version without
 * arguments fills that list from the system.
 */
#include "Client/Model/NetworkInfo.hpp"

#include "Platform/Net.hpp"
#include "QuorvaneKit/Net/DirectLink.hpp"

namespace quorvane::client::NetworkInfo {

namespace {

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

} // namespace

bool tailscaleUp(const Interfaces& interfaces) {
    for (const auto& [name, addresses] : interfaces) {
        // Tunnel interfaces as Linux names them ("tailscale0", "tun0"), and the other system's "utun".
        if (!startsWith(name, "tailscale") && !startsWith(name, "tun") && !startsWith(name, "utun")) continue;
        for (auto address : addresses) {
            // Cuts off an IPv6 zone before the address is judged: "fe80::1%tun0" becomes
            // "fe80::1", and an address without "%" stays whole.
            address = address.substr(0, address.find('%'));
            if (ReachPath::network(address) == "tailscale") return true;
        }
    }
    return false;
}

bool tailscaleUp() {
    Interfaces interfaces;
    for (const auto& system : platform::net::upInterfaces())
        interfaces.emplace_back(system.name, DirectLink::addresses(system.name));
    return tailscaleUp(interfaces);
}

} // namespace quorvane::client::NetworkInfo
