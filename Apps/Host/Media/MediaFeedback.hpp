#pragma once

// The media loop of one session, a filter the session owns: what the client sends back over the media path
// (its feedback and loss reports) is opened here and turned into the stream's rate, the parity share,
// resends, acknowledged references and recovery pictures. Once a second it counts the datagrams the client
// lost and moves the rate; the encoder hears the new bitrate and the send stage the new pacing. Between
// those seconds it sizes the parity from the loss of the last few reports, so that repair data starts
// within a fraction of a second of the first loss instead of after the rate's next step. Runs on the
// session's queue, beside the send stage it drives.

#include "Host/Capture/PictureSinks.hpp"
#include "Host/Media/MediaSender.hpp"
#include "Host/Server/HostPreferences.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Crypto/Sealing.hpp"
#include "QuorvaneKit/Media/Feedback.hpp"
#include "QuorvaneKit/Media/RateController.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::host {

class MediaFeedback {
public:
    static constexpr std::uint64_t repeatRecoveryMicros = 120'000;
    // The reports' loss is judged over at least this many datagrams, and what it asks for holds this long
    // after the last loss it saw.
    static constexpr std::int64_t quickLossDatagrams = 100;
    static constexpr std::uint64_t quickParityMicros = 2'000'000;
    // An overload is judged over the reports of this long, and answered at most once in this long.
    static constexpr std::uint64_t overloadWindowMicros = 500'000;
    static constexpr std::uint64_t overloadCalmMicros = 2'000'000;

    struct Setup {
        std::shared_ptr<platform::DispatchQueue> queue;
        std::uint64_t token = 0;
        Bytes keyToHost;
        // The rate's switches, the bitrate told at start, the rate this device proved over this path last
        // time.
        std::shared_ptr<HostPreferences> preferences;
        std::string peerID;
        std::string path;
        // The client's own ceiling.
        std::optional<std::int64_t> clientLimit;
        // A line for every change of the rate, and the statistics every second.
        bool verbose = false;
        std::function<void(const std::string&)> log;
    };

    MediaFeedback(Setup setup, std::shared_ptr<MediaSender> sender);

    // The picture path once the stream began: acknowledgements, recoveries and the bitrate go to it.
    void setPictures(std::weak_ptr<PictureControl> pictures);

    // The first datagram of a media connection: whether it opens with the session's key and carries its
    // token.
    bool admits(ByteView first);
    // A datagram from the client: false when it is not the session's.
    bool receive(ByteView sealed);
    // The client's ceiling; true when the bitrate changed.
    bool limitTo(std::int64_t maxBitrate);

    // Once a second: the loss since the last second, the rate's step and its lines. True when the bitrate
    // changed. `sent` is what the send stage sent this second.
    bool second(std::uint64_t now, const MediaSender::Second& sent);
    // The host's line of statistics of a second.
    std::string statsLine(const MediaSender::Second& sent) const;

    const RateController& rate() const { return rate_; }
    // The parity share in force: the rate's, or more where the latest reports ask for it.
    int parityPercent() const;
    // How the start bitrate was chosen, for the stream's first line.
    const std::string& startNote() const { return startNote_; }
    int recoveries() const { return recoveries_; }
    // Loss this second as the last second worked it out.
    std::int64_t lastSecondLost() const { return lastSecondLost_; }
    std::int64_t lastSecondExpected() const { return lastSecondExpected_; }

    // The serial distance from `earlier` to `later` of two wrapping datagram counters: how far the counter
    // moved forward, 0 when it went back.
    static std::int64_t forwardDistance(std::uint32_t earlier, std::uint32_t later);

private:
    std::uint64_t now() const;
    std::optional<MediaDatagram> open(ByteView sealed);
    void feedback(const Feedback& report);
    void paceSender();
    void judgeLossQuickly(const Feedback& report, std::uint64_t t);
    void answerOverload(const Feedback& report, std::uint64_t t);

    const Setup setup_;
    const std::shared_ptr<MediaSender> sender_;
    std::weak_ptr<PictureControl> pictures_;
    std::optional<PacketOpener> opener_;
    RateController rate_;
    std::string startNote_ = "nothing known about this connection yet";
    std::optional<std::uint32_t> handledRecoverySeq_;
    std::uint64_t lastRecoveryMicros_ = 0;
    int recoveries_ = 0;
    std::uint32_t highestAtLastCheck_ = 0;
    std::uint32_t receivedAtLastCheck_ = 0;
    bool checkedOnce_ = false;
    std::int64_t lostAtLastCheck_ = 0;
    std::int64_t lastSecondLost_ = 0;
    std::int64_t lastSecondExpected_ = 0;
    Feedback lastFeedback_;
    std::uint64_t lastFeedbackMicros_ = 0;
    // An overload answered at once (answerOverload): the report its window starts from, the lowest delay
    // reported, whether the rate control has made its first step, and until when no second answer comes.
    struct Report {
        std::uint64_t at = 0;
        std::uint32_t highest = 0;
        std::uint32_t received = 0;
    };
    std::optional<Report> window_;
    std::optional<std::int32_t> leastDelay_;
    bool stepped_ = false;
    std::uint64_t calmUntil_ = 0;
    // The counters of the report a quick judgement started from, its parity share and until when it holds.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> quickFrom_;
    int quickParity_ = 0;
    std::uint64_t quickParityUntil_ = 0;
};

} // namespace quorvane::host
