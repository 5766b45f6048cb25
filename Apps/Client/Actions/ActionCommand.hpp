#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvane::client::actions {

// `quorvane action lock|status|connect|send HOST [FILE…]`: lock and status run here and print their
// sentence (0 on success, 1 with the failure sentence on the error stream); connect and send go to the
// running viewer through its single-copy socket, or start one with the link. None when the line is no action.
std::optional<int> runActionCommand(const std::vector<std::string>& arguments, const std::string& program);

std::string actionUsage();

} // namespace quorvane::client::actions
