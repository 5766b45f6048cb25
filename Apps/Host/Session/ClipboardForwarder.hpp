#pragma once

// The clipboard both ways for one session, behind the device's permissions and the echo guard: what the
// device sends is put on this machine's clipboard (and not sent back when it is noticed there again); a
// change here, or the device's request, sends this machine's clipboard to the device.
//
// Queue: the session's. The clipboard reports its changes and answers on a queue of its own, and both hop
// here. The newest clipboard wins each way: of the device's clipboards only the newest waits for this queue
// (a flood of them never piles up behind the session's other work), and only the newest waits to go to the
// device while the one before it is still being sent.

#include "Host/Server/SessionPeer.hpp"
#include "Host/Session/SessionEnvironment.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Base/NewestWaiting.hpp"
#include "QuorvaneKit/Clipboard/ClipboardEcho.hpp"

#include <functional>
#include <memory>

namespace quorvane {
class MacClipboard;
}

namespace quorvane::host {

class LockWatcher;

class ClipboardForwarder : public std::enable_shared_from_this<ClipboardForwarder> {
public:
    struct Parts {
        std::shared_ptr<const SessionPeer> peer;
        std::shared_ptr<platform::DispatchQueue> queue;
        // Makes this machine's clipboard; none: the clipboard is not shared.
        std::shared_ptr<SessionEnvironment> environment;
        std::shared_ptr<LockWatcher> lock;
    };

    static std::shared_ptr<ClipboardForwarder> make(Parts parts);
    ClipboardForwarder(const ClipboardForwarder&) = delete;
    ClipboardForwarder& operator=(const ClipboardForwarder&) = delete;

    // At the stream's start, for a device that shares its clipboard.
    void start();
    void stop();

    // Something the device sent, on the control channel's queue: its clipboard, or its request for this
    // machine's; taken on the session's queue, the newest of each.
    void fromChannel(const ClipboardContent& content);
    // The same, on the session's queue.
    void fromDevice(ClipboardContent content);
    // This machine's clipboard changed, or (`asked`) was read for the device's request made when `askedAt`
    // changes had been sent.
    void changedHere(const ClipboardContent& content, bool asked, int askedAt);

    bool sharing() const { return clipboard_ != nullptr; }

private:
    explicit ClipboardForwarder(Parts parts);
    bool richToo() const;
    void toDevice(ClipboardContent payload);

    const Parts parts_;
    // On the queue.
    bool stopped_ = false;
    std::shared_ptr<MacClipboard> clipboard_;
    ClipboardEcho echo_;
    // One clipboard handed to the channel until its transport is done with it, and the newest behind it.
    bool sending_ = false;
    std::optional<ClipboardContent> toDevice_;
    // Any queue.
    NewestWaiting<ClipboardContent> fromDevice_, askFromDevice_;
};

} // namespace quorvane::host
