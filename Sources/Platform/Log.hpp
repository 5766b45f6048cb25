#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorvane::platform {

// Where log lines go: the one sink type of the system (the module names it quorvane::LogSink).
using LogSink = std::function<void(std::string_view line)>;

// The platform layer's own lines go through this hook; the module points it at the process log at start.
// Until then lines go to standard error.
void setLogSink(LogSink sink);
void platformLog(std::string_view line);

} // namespace quorvane::platform
