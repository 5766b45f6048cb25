#pragma once

// The sentence a viewer shows when the host did not apply every session choice it asked for (a dark screen,
// blocked keyboard and mouse, what it does at the end, a display left as it is).

#include "QuorvaneKit/Protocol/Capabilities.hpp"
#include "QuorvaneKit/Protocol/SessionChoices.hpp"

#include <optional>
#include <string>

namespace quorvane::SessionChoicesNotice {

// None when everything asked was applied. `host` is the host's name.
std::optional<std::string> text(const std::string& host, const std::optional<SessionChoices>& asked,
                                const std::optional<SessionChoices>& applied, MoreCapabilities hostCaps,
                                bool ownDisplay);

} // namespace quorvane::SessionChoicesNotice
