/*
 * Looks for signs of Tailscale on this machine, asking the system afresh at each call.
 * tailscaleUp() gathers the interfaces that are up with their addresses and leaves the verdict to
 * the overload that takes such a list. tailscaleInstalled() looks for the command first and falls
 * back to tailscaleUp().
 */
#include "Client/Core/NetworkInfo.hpp"

#include "Platform/Net.hpp"

#include "QuorvaneKit/Net/DirectLink.hpp"
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <unistd.h>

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
            // Drops a zone suffix: "fe80::1%tun0" becomes "fe80::1"; without a '%' the whole
            // address stays.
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

bool tailscaleInstalled() {
    const char* path = std::getenv("PATH");
    // The fixed folders are searched even when PATH is unset or leaves them out.
    std::stringstream folders(std::string(path ? path : "") + ":/usr/bin:/usr/sbin:/usr/local/bin");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && ::access((std::filesystem::path(folder) / "tailscale").c_str(), X_OK) == 0)
            return true;
    return tailscaleUp();
}

} // namespace quorvane::client::NetworkInfo
