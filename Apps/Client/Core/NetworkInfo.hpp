#pragma once

// Whether this machine is on a Tailscale network right now: an up tunnel interface that carries a Tailscale
// address; and whether Tailscale is installed at all. Keeps no state; safe from any queue.

#include <string>
#include <utility>
#include <vector>

namespace quorvane::client::NetworkInfo {

// (interface name, its numeric addresses) of the interfaces that are up.
using Interfaces = std::vector<std::pair<std::string, std::vector<std::string>>>;
bool tailscaleUp(const Interfaces& interfaces);
bool tailscaleUp();
// Whether Tailscale is installed here (its command is on the path, or it is up): only then do the words a
// user reads advise it.
bool tailscaleInstalled();

} // namespace quorvane::client::NetworkInfo
