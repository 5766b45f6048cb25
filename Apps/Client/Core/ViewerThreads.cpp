/*
 * Builds the viewer's set of queues in one call: the given main queue is kept as it is, and a new
 * serial queue is made for each of the other roles.
 */
#include "Client/Core/ViewerThreads.hpp"

namespace quorvane::client {

ViewerThreads ViewerThreads::make(Queue main) {
    // A second call to make() would give a second set of queues under the same labels.
    auto queue = [](const char* label) { return platform::SerialQueue::make(label); };
    ViewerThreads t;
    t.main = std::move(main);
    t.session = queue("quorvane.client");
    t.sound = queue("quorvane.audio.engine");
    t.pairing = queue("quorvane.pairing");
    t.ownerCheck = queue("quorvane.owner-check");
    t.clipboard = queue("quorvane.clipboard");
    t.clipboardRead = queue("quorvane.clipboard.read");
    t.lastScreens = queue("quorvane.last-screens");
    t.files = queue("app.quorvane.client.files");
    t.filesChannel = queue("app.quorvane.client.files.channel");
    t.terminal = queue("app.quorvane.client.terminal");
    t.updates = queue("quorvane.updates");
    t.pictures = queue("quorvane.pictures");
    t.icons = queue("quorvane.icons");
    t.appIcons = queue("quorvane.app-icons");
    return t;
}

} // namespace quorvane::client
