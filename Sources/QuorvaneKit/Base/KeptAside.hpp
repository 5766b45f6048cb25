#pragma once

// Stored values that could not be read are never written over: before a store replaces one, it keeps the
// old value under "<key>Unreadable" (a list, newest last), so a newer or damaged form can still be
// recovered by hand.

#include "Platform/Defaults.hpp"

#include <string>

namespace quorvane {

// Appends the value to "<key>Unreadable"; false when that could not be stored.
bool keepAside(platform::Defaults& defaults, const std::string& key, const nlohmann::json& unreadable);

} // namespace quorvane
