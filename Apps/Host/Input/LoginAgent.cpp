/*
 * Tells whether the environment marks this process as the agent, and which running processes share
 * its executable.
 */
#include "Host/Input/LoginAgent.hpp"

#include "Shared/Install/InstallServices.hpp"

#include <cstdlib>

namespace quorvane::host {

LoginAgent::LoginAgent(std::filesystem::path proc) : proc_(std::move(proc)) {}

bool LoginAgent::isAgent() {
    const char* value = std::getenv("QUORVANE_AGENT");
    return value && std::string(value) == "1";
}

std::vector<int> LoginAgent::otherCopies() const {
    std::error_code error;
    const auto mine = std::filesystem::read_symlink(proc_ / "self" / "exe", error);
    // Failing to read our own link gives an empty list, as if no copies ran.
    if (error) return {};
    return shared::install::runningCopies(mine, proc_);
}

} // namespace quorvane::host
