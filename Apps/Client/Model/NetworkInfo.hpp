#pragma once

// Whether this machine is on a Tailscale network right now: an up tunnel interface that carries a Tailscale
// address. Keeps no state; safe from any queue.

#include <string>
#include <utility>
#include <vector>

namespace quorvane::client::NetworkInfo {

// (interface name, its numeric addresses) of the interfaces that are up.
using Interfaces = std::vector<std::pair<std::string, std::vector<std::string>>>;
bool tailscaleUp(const Interfaces& interfaces);
bool tailscaleUp();

} // namespace quorvane::client::NetworkInfo
