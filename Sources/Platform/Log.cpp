#include "Platform/Log.hpp"

#include <cstdio>
#include <mutex>

namespace quorvane::platform {

namespace {
std::mutex sinkMutex;
LogSink& sinkSlot() {
    static LogSink sink;
    return sink;
}
} // namespace

void setLogSink(LogSink sink) {
    std::lock_guard lock(sinkMutex);
    sinkSlot() = std::move(sink);
}

void platformLog(const std::string& line) {
    LogSink sink;
    {
        std::lock_guard lock(sinkMutex);
        sink = sinkSlot();
    }
    if (sink)
        sink(line);
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

} // namespace quorvane::platform
