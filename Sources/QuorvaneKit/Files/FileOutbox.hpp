#pragma once

// What one side of a files connection sends, in the order it was handed over. A file's piece goes whole to
// the sealing queue, where it is sealed where it was read while its owner reads the next one; a short
// message (an acknowledgement, a result, a listing) with nothing of this outbox still on that queue is sealed
// at once on the caller's queue, so that it never waits for the sealing queue's turn: the sender's window
// moves on as soon as a piece is written.

#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Protocol/ControlMessage.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace quorvane {

class FileOutbox {
public:
    // Puts one message on the connection; safe from any thread (a channel's send).
    using Deliver = std::function<void(ControlMessage&&)>;

    // `sealQueue`: where pieces are sealed; none: everything is sealed at once by the caller.
    explicit FileOutbox(std::shared_ptr<platform::DispatchQueue> sealQueue);

    void put(ControlMessage message, Deliver deliver);
    // Runs `task` on the sealing queue after everything put before it (at once without one).
    void after(std::function<void()> task);
    // Messages put and not yet delivered.
    std::uint64_t onTheirWay() const { return onTheirWay_->load(); }

private:
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::shared_ptr<std::atomic<std::uint64_t>> onTheirWay_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

} // namespace quorvane
