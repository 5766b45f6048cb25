#pragma once

// The host's test aids of its file connections, put into the intake's setup by the program's assembly from
// its switches ("--locked-for-files", "--slow-folders").

#include "Host/Files/HostFileIntake.hpp"

#include <optional>

namespace quorvane::host {

// Fetches answered as locked for `lockedFor` seconds from the first fetch that passes the permission check
// (one period for every intake, on the intake queue's clock), and folder listings held back `slowFolders`
// seconds.
void addFileTestAids(HostFileIntake::Setup& setup, std::optional<double> lockedFor,
                     std::optional<double> slowFolders);

} // namespace quorvane::host
