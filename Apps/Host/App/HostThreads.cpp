/*
 * Builds the set of serial queues the host runs on, around a main queue that the caller brings.
 */
#include "Host/App/HostThreads.hpp"

namespace quorvane::host {

HostThreads HostThreads::make(std::shared_ptr<platform::DispatchQueue> main) {
    // Each call gives a new queue, so no two fields filled through it share one, and work on one
    // does not wait its turn behind work on another.
    auto queue = [](const char* label) { return platform::SerialQueue::make(label); };
    HostThreads t;
    t.main = std::move(main);
    t.server = queue("quorvane.host");
    t.background = queue("quorvane.host.background");
    t.session = queue("quorvane.session");
    t.sessionBackground = queue("quorvane.session.background");
    t.capture = queue("quorvane.capture");
    t.pacer = queue("quorvane.pacer");
    t.encode = queue("quorvane.encode");
    t.audio = queue("quorvane.audio");
    t.input = queue("quorvane.input");
    t.watch = queue("quorvane.watch");
    t.accessibility = queue("quorvane.accessibility");
    t.desktop = queue("quorvane.desktop");
    t.files = queue("app.quorvane.host.files");
    t.filesSearch = queue("app.quorvane.host.files.search");
    t.terminals = queue("pty-shell");
    return t;
}

} // namespace quorvane::host
