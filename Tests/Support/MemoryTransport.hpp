#pragma once

#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Net/Transport.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvane::testing {

// An in-memory byte stream. Two linked ends carry each other's bytes; a lone end is fed by the test. Every
// callback is posted to the queue given to start(), so a test drives everything by draining its queues.
class MemoryTransport final : public ChannelTransport, public std::enable_shared_from_this<MemoryTransport> {
public:
    static std::pair<std::shared_ptr<MemoryTransport>, std::shared_ptr<MemoryTransport>> pair() {
        auto a = std::make_shared<MemoryTransport>();
        auto b = std::make_shared<MemoryTransport>();
        a->peer_ = b;
        b->peer_ = a;
        return {a, b};
    }

    // Set before start(): the state reported in place of `ready`.
    void startWith(ChannelTransportState state) { startState_ = std::move(state); }

    void start(std::shared_ptr<platform::DispatchQueue> queue, StateHandler onState) override {
        {
            std::lock_guard lock(mutex_);
            queue_ = std::move(queue);
            onState_ = std::move(onState);
        }
        report(startState_);
        pump();
    }

    void send(Bytes bytes, std::function<void()> done = {}) override {
        std::shared_ptr<MemoryTransport> peer;
        {
            std::lock_guard lock(mutex_);
            if (!cancelled_) {
                sent_.insert(sent_.end(), bytes.begin(), bytes.end());
                ++sends_;
                peer = peer_.lock();
            }
        }
        if (peer) peer->feed(bytes);
        if (!done) return;
        {
            std::lock_guard lock(mutex_);
            if (holdDone_) return heldDone_.push_back(std::move(done));
        }
        post(std::move(done));
    }

    // While held, this end is not done with what it sends (as a socket whose peer has stopped reading): the
    // senders' `done` waits until released. The bytes still reach the other end.
    void holdDone(bool hold) {
        std::deque<std::function<void()>> released;
        {
            std::lock_guard lock(mutex_);
            holdDone_ = hold;
            if (!hold) released.swap(heldDone_);
        }
        for (auto& done : released)
            post(std::move(done));
    }

    void receive(std::size_t maximum, ReceiveHandler handler) override {
        {
            std::lock_guard lock(mutex_);
            receives_.push_back({maximum, std::move(handler)});
        }
        pump();
    }

    void cancel() override {
        std::shared_ptr<MemoryTransport> peer;
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) return;
            cancelled_ = true;
            peer = peer_.lock();
        }
        report(TransportCancelled{});
        if (peer) peer->endStream();
    }

    std::optional<std::string> remoteIP() const override { return "127.0.0.1"; }
    std::optional<std::string> remoteAddress() const override { return "127.0.0.1:47800"; }
    std::optional<LinkInterface> interface() const override { return std::nullopt; }
    // Everything that came from the other end (or from the test), received or not.
    Arrived arrived() const override {
        std::lock_guard lock(mutex_);
        return arrived_;
    }

    // What arrives from the other end (or from the test).
    void feed(ByteView bytes) {
        {
            std::lock_guard lock(mutex_);
            inbound_.insert(inbound_.end(), bytes.begin(), bytes.end());
            const auto opening = std::min(openingSize - arrived_.opening.size(), bytes.size());
            arrived_.opening.insert(arrived_.opening.end(), bytes.begin(),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(opening));
            arrived_.count += bytes.size();
        }
        pump();
    }
    void endStream() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        pump();
    }
    void failRead(ChannelTransportError error) {
        {
            std::lock_guard lock(mutex_);
            readError_ = std::move(error);
        }
        pump();
    }
    void report(ChannelTransportState state) {
        post([self = shared_from_this(), state = std::move(state)] {
            StateHandler handler;
            {
                std::lock_guard lock(self->mutex_);
                handler = self->onState_;
            }
            if (handler) handler(state);
        });
    }

    Bytes sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::size_t sends() const {
        std::lock_guard lock(mutex_);
        return sends_;
    }
    bool cancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }
    std::size_t pendingReceives() const {
        std::lock_guard lock(mutex_);
        return receives_.size();
    }

private:
    struct Receive {
        std::size_t maximum;
        ReceiveHandler handler;
    };

    void post(std::function<void()> task) {
        std::shared_ptr<platform::DispatchQueue> queue;
        {
            std::lock_guard lock(mutex_);
            queue = queue_;
        }
        if (queue) queue->async(std::move(task));
    }

    // Answers waiting receives with what has arrived, the end of the stream or the read error.
    void pump() {
        std::lock_guard lock(mutex_);
        if (!queue_) return;
        while (!receives_.empty() && (!inbound_.empty() || ended_ || readError_)) {
            auto receive = std::move(receives_.front());
            receives_.pop_front();
            std::optional<Bytes> bytes;
            if (!inbound_.empty()) {
                const std::size_t count = std::min(receive.maximum, inbound_.size());
                bytes = Bytes(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(count));
                inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(count));
            }
            const bool complete = ended_ && inbound_.empty();
            auto error = inbound_.empty() ? readError_ : std::nullopt;
            queue_->async(
                [handler = std::move(receive.handler), bytes = std::move(bytes), complete,
                 error = std::move(error)]() mutable { handler(std::move(bytes), complete, error); });
        }
    }

    mutable std::mutex mutex_;
    std::weak_ptr<MemoryTransport> peer_;
    ChannelTransportState startState_ = TransportReady{};
    std::shared_ptr<platform::DispatchQueue> queue_;
    StateHandler onState_;
    std::deque<Receive> receives_;
    Bytes inbound_;
    Arrived arrived_;
    Bytes sent_;
    std::size_t sends_ = 0;
    bool ended_ = false;
    bool cancelled_ = false;
    bool holdDone_ = false;
    std::deque<std::function<void()>> heldDone_;
    std::optional<ChannelTransportError> readError_;
};

// An in-memory stream that reports the interface, and optionally the peer address, that the test chose.
class DressedTransport final : public ChannelTransport {
public:
    DressedTransport(std::shared_ptr<MemoryTransport> inner, std::optional<LinkInterface> interface,
                     std::optional<std::optional<std::string>> address = std::nullopt)
        : inner_(std::move(inner)), interface_(std::move(interface)), address_(std::move(address)) {}
    void start(std::shared_ptr<platform::DispatchQueue> queue, StateHandler onState) override {
        inner_->start(std::move(queue), std::move(onState));
    }
    void send(Bytes bytes, std::function<void()> done) override {
        inner_->send(std::move(bytes), std::move(done));
    }
    void receive(std::size_t maximum, ReceiveHandler handler) override {
        inner_->receive(maximum, std::move(handler));
    }
    void cancel() override { inner_->cancel(); }
    std::optional<std::string> remoteIP() const override { return address_ ? *address_ : inner_->remoteIP(); }
    std::optional<std::string> remoteAddress() const override {
        return address_ ? *address_ : inner_->remoteAddress();
    }
    std::optional<LinkInterface> interface() const override { return interface_; }
    Arrived arrived() const override { return inner_->arrived(); }

private:
    std::shared_ptr<MemoryTransport> inner_;
    std::optional<LinkInterface> interface_;
    // Set: the address reported in place of the inner stream's (none: no address known).
    std::optional<std::optional<std::string>> address_;
};

} // namespace quorvane::testing
