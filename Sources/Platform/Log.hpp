#pragma once

#include <functional>
#include <string>

namespace quorvane::platform {

// The platform layer's own lines go through this hook; the module points it at the process log at start.
// Until then lines go to standard error.
using LogSink = std::function<void(const std::string& line)>;
void setLogSink(LogSink sink);
void platformLog(const std::string& line);

} // namespace quorvane::platform
