/*
 * Passes each line to a replaceable sink, or to standard error while none is set.
 */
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

void platformLog(std::string_view line) {
    // Copied under the lock but called outside it, so a sink may itself log or replace the sink
    // without deadlock.
    LogSink sink;
    {
        std::lock_guard lock(sinkMutex);
        sink = sinkSlot();
    }
    if (sink)
        sink(line);
    else
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

} // namespace quorvane::platform
