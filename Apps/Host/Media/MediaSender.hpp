#pragma once

// The send stage of the picture path (drawn in Host/Capture/CaptureEncoder.hpp): one session's media
// datagrams to the client. An encoded picture is cut into datagrams (the one copy of its bytes), parity is
// added at the share the rate control asks, and they leave at the rate control's bitrate (WirePacer: every
// datagram of the session, sound and keep-alives too, takes its bytes from one bucket), so that the wire
// carries what the link model says the link takes and no more: a picture larger than a picture's share (a
// key frame, a scene cut on a slow link) is spread over the time the link needs for it, and the encode
// stage holds newer pictures back meanwhile (`clearsAtMicros`). Each pacing pass numbers its datagrams (as
// they leave: those a recovery point takes the place of never do, and the client would count them as lost),
// seals them in place and hands them to the system in one batch (one sendmmsg). A recovery point takes the
// place of whatever older pictures still wait; the last recovery point stays for resends, which the client's
// loss reports ask for: each fragment is queued again once, not while it still waits or has just left, and
// leaves within the same pace. The long-term-reference tokens of sent pictures are kept for the client's
// acknowledgements. Sound and keep-alives go out at once with the next datagram numbers. Everything runs on
// the queue given at making (the session's).
//
// Under the host's bottleneck switch every sealed datagram, whatever its kind, passes a simulated link on its
// way out: one that would wait longer than the link's queue allows is lost and counted, the others are held
// and leave at their departure time, released by a re-check on the same queue a millisecond apart.

#include "Host/Capture/PictureSinks.hpp"
#include "Host/Media/WirePacer.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Crypto/Sealing.hpp"
#include "QuorvaneKit/Media/Feedback.hpp"
#include "QuorvaneKit/Media/FrameRateGovernor.hpp"
#include "QuorvaneKit/Media/MediaHeader.hpp"
#include "QuorvaneKit/Net/Transport.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::host {

class MediaSender final : public EncodedFrameSink, public std::enable_shared_from_this<MediaSender> {
public:
    // The shortest wait before a pacing pass runs again.
    static constexpr std::uint64_t pumpMicros = 1'000;
    static constexpr std::uint64_t keepAliveMicros = 90'000;
    // A fragment resent is not resent again this soon after it left: the client asks every 30 ms while it
    // misses it, before the first resend can have reached it.
    static constexpr std::uint64_t resendAgainMicros = 120'000;
    static constexpr std::size_t mostLtrTokens = 600;

    struct Setup {
        std::shared_ptr<platform::DispatchQueue> queue;
        std::uint64_t token = 0;
        Bytes keyToClient;
        // The share of datagrams dropped on purpose, and the seed of the drops.
        double dropPercent = 0;
        std::uint64_t dropSeed = 1;
        std::function<void(const std::string&)> log;
        // The simulated bottleneck every datagram passes; none: straight to the network.
        std::optional<LinkSimulator> link = std::nullopt;
    };

    // What went out since the last call.
    struct Second {
        int frames = 0;
        // Encoded picture bytes, and every datagram's bytes with its IP and UDP headers.
        std::int64_t frameBytes = 0;
        std::int64_t sentBytes = 0;
        int parityDatagrams = 0;
        std::uint64_t parityMicros = 0;
    };

    static std::shared_ptr<MediaSender> make(Setup setup);

    // EncodedFrameSink, from the encoder's queue: the picture goes out on the sender's queue.
    void frame(EncodedFrame frame) override;
    // When the wire will have taken what the outbox holds and the pictures handed over that this queue has
    // not taken yet (from any thread).
    std::uint64_t clearsAtMicros() const override;

    // The rest on the sender's queue.
    // The client's media connection; one that was there before is cancelled.
    void adopt(std::shared_ptr<DatagramTransport> connection);
    // Cancels the connection and forgets what waits; nothing goes out afterwards.
    void end();
    bool hasMedia() const { return media_ != nullptr; }

    // One picture into the outbox, and a pacing pass.
    void send(const EncodedFrame& frame);
    void pump();
    // Queues again the retained recovery point's fragments the client misses that neither wait nor left
    // moments ago.
    void resend(std::uint32_t frameID, const std::vector<std::uint16_t>& missing);
    // An idle datagram when nothing went out for a while after the first picture and nothing waits.
    void keepAlive();
    // Whether single datagrams can go out now (a connection, and the first datagram sealed).
    bool sealing() const { return media_ && sealer_; }
    // One datagram of `header`'s kind at once, unpaced and not kept: takes the next datagram number.
    void sendUnpaced(MediaHeader header, ByteView payload);

    // The rate control's bitrate, the pace of everything sent, and its parity share; whether the client
    // repairs with parity; a fixed share for benchmarks and tests.
    void setPacing(std::int64_t bitrate, int parityPercent);
    void setClientTakesParity(bool takes) { clientParity_ = takes; }
    bool clientTakesParity() const { return clientParity_; }
    void overrideParity(std::optional<int> percent);
    void setDropPercent(double percent) { loss_.percent = percent; }

    // The token of a sent picture, for the client's acknowledgement.
    std::optional<std::int64_t> tokenOf(std::uint32_t frameID) const;
    Second takeSecond();
    // The average size on the wire of the datagrams sent so far, in bits (0 before the first).
    double averageDatagramBits() const {
        return wireDatagrams_ ? double(wireBytes_) * 8 / double(wireDatagrams_) : 0;
    }

    // Read on the queue (tests).
    std::size_t outboxSize() const { return outbox_.size(); }
    bool outboxHoldsRecovery() const { return outboxHoldsRecovery_; }
    std::uint32_t datagramSeq() const { return datagramSeq_; }
    std::uint32_t nextFrameID() const { return nextFrameID_; }
    int resent() const { return resent_; }
    std::optional<std::uint32_t> retainedFrameID() const {
        return retained_ ? std::optional(retained_->frameID) : std::nullopt;
    }
    // The simulated link: whether there is one, datagrams it lost in the whole session, datagrams it holds.
    bool simulatesLink() const { return link_.has_value(); }
    int linkDropped() const { return linkDropped_; }
    std::size_t linkHeld() const { return linkQueue_.size(); }

private:
    explicit MediaSender(Setup setup);
    std::uint64_t now() const;
    void sendOne(Bytes datagram);
    void queue(Bytes datagram, int retainedIndex = -1);
    void sendWaiting(std::size_t n, std::uint64_t t);
    void noteSent(std::uint64_t t);
    void tellWhenClear(std::uint64_t t);
    // Sealed datagrams onto the network, through the simulated link when there is one.
    void transmit(std::vector<Bytes> sealed);
    void drainLink();

    const Setup setup_;
    std::shared_ptr<DatagramTransport> media_;
    std::optional<PacketSealer> sealer_;
    std::uint32_t datagramSeq_ = 0;
    std::uint32_t nextFrameID_ = 0;
    std::map<std::uint32_t, std::int64_t> ltrTokens_;
    // Datagrams made for sealing in place (Host/Media/FrameDatagrams.hpp), and for a fragment of the
    // retained recovery point (first sent or resent) its index.
    struct Outgoing {
        Bytes datagram;
        int retainedIndex = -1;
    };
    std::deque<Outgoing> outbox_;
    // What the outbox holds on the wire, and when it will have left (read by the encode stage).
    std::int64_t outboxBytes_ = 0;
    std::atomic<std::uint64_t> clearsAt_{0};
    // Bytes of the pictures handed over that this queue has not taken yet, and the pace's rate.
    std::atomic<std::int64_t> onTheWay_{0};
    std::atomic<std::int64_t> paceBitrate_{WirePacer::startBitrate};
    bool outboxHoldsRecovery_ = false;
    // Datagrams put into the outbox and taken out of it since the start, and the pictures whose moments are
    // noted for measurements (with "--picture-times"): their datagrams' numbers [first, end) in that count.
    std::uint64_t put_ = 0;
    std::uint64_t taken_ = 0;
    struct Traced {
        std::uint64_t captureMicros = 0;
        std::uint32_t frameID = 0;
        std::uint64_t first = 0;
        std::uint64_t end = 0;
        bool firstNoted = false;
    };
    std::deque<Traced> traced_;
    WirePacer pacer_;
    bool pumping_ = false;
    // The last recovery point, to cut again what the client misses.
    struct Retained {
        std::uint32_t frameID = 0;
        MediaHeader header;
        FramePayload payload;
        int fragments = 0;
        // Per fragment: waiting in the outbox; when it last left.
        std::vector<bool> waiting;
        std::vector<std::uint64_t> leftAt;
    };
    std::optional<Retained> retained_;
    int resent_ = 0;
    LossSimulator loss_;
    std::uint64_t lastSentMicros_ = 0;
    // When the last paced datagram left.
    std::uint64_t lastLeftMicros_ = 0;
    int parityPercent_ = 0;
    bool clientParity_ = false;
    std::optional<int> parityOverride_;
    Second second_;
    std::int64_t wireBytes_ = 0;
    std::int64_t wireDatagrams_ = 0;
    std::optional<LinkSimulator> link_;
    // Sealed datagrams waiting for their departure time, in departure order.
    std::deque<std::pair<std::uint64_t, Bytes>> linkQueue_;
    bool linkDraining_ = false;
    int linkDropped_ = 0;
};

} // namespace quorvane::host
