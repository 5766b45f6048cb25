#pragma once

// The clipboard type names the rules speak of are the platform clipboard's own.
#include "Platform/Pasteboard.hpp"

namespace quorvane {
namespace PasteboardTypes = platform::PasteboardTypes;
} // namespace quorvane
