#pragma once

// Kept per connection so that a clipboard received from the peer, once written here and noticed again as a
// local change, is not sent back, and the same content is not sent twice in a row.

#include "QuorvaneKit/Protocol/Clipboard.hpp"

#include <cstdint>
#include <optional>

namespace quorvane {

struct ClipboardEcho {
    std::optional<std::uint64_t> lastReceived;
    std::optional<std::uint64_t> lastSent;
    int sends = 0;

    // Content from the peer, about to be written here.
    void received(const ClipboardContent& content) {
        lastReceived = content.fingerprint();
        lastSent.reset();
    }
    // A local change: true when it is to be sent (and it is then remembered as sent).
    bool shouldSend(const ClipboardContent& content) {
        const auto f = content.fingerprint();
        if (lastReceived == f || lastSent == f) return false;
        lastSent = f;
        lastReceived.reset();
        ++sends;
        return true;
    }
    // Taken when the peer asks for the clipboard.
    int mark() const { return sends; }
    // Whether this content went out after the mark was taken.
    bool sentSince(int mark, const ClipboardContent& content) const {
        return sends > mark && lastSent && *lastSent == content.fingerprint();
    }
};

} // namespace quorvane
