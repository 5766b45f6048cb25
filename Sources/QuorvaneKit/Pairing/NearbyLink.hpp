#pragma once

// Carries the messages of one nearby-pairing exchange over one byte stream: frames and unframes them, keeps
// bytes not yet used, reports each whole message and its own end once. The device starts a link over a new
// connection (it sends the magic first); the host adopts one its control channel handed over, together
// with the bytes that had already come after the magic.

#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Net/Transport.hpp"
#include "QuorvaneKit/Pairing/NearbyPairing.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace quorvane {

class NearbyLink : public std::enable_shared_from_this<NearbyLink> {
public:
    using Message = NearbyPairing::Message;
    static constexpr std::size_t readSize = 8192;
    static constexpr std::size_t longestFrame = 4000;

    // Everything runs on `queue`; a handed-over transport must already have been started on it.
    static std::shared_ptr<NearbyLink> make(std::shared_ptr<ChannelTransport> transport,
                                            std::shared_ptr<platform::DispatchQueue> queue,
                                            Bytes prefetched = {});

    // Set before start() or adopt().
    std::function<void(Message, Bytes)> onMessage;
    std::function<void(const std::string&)> onClose;

    // Device: starts the transport; once it is ready sends the magic and the first message.
    void start(Message type, Bytes payload);
    // Host: reports what is already in the inbox, then reads.
    void adopt();
    // On the link's queue. A payload over 3999 bytes is dropped.
    void send(Message type, const Bytes& payload, bool thenClose = false);
    void close(const std::string& reason);

    const std::shared_ptr<ChannelTransport>& transport() const { return transport_; }
    bool closed() const { return closed_; }

private:
    NearbyLink(std::shared_ptr<ChannelTransport> transport, std::shared_ptr<platform::DispatchQueue> queue,
               Bytes prefetched);
    void onState(const ChannelTransportState& state);
    void end(const std::string& reason);
    void receive();
    void drain();

    std::shared_ptr<ChannelTransport> transport_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    Bytes inbox_;
    bool closed_ = false;
    // A close was asked for; no further read is started while it waits on the queue.
    std::atomic<bool> closing_{false};
};

} // namespace quorvane
