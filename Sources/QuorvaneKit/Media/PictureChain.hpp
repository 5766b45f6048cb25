#pragma once

#include "QuorvaneKit/Media/Feedback.hpp"
#include "QuorvaneKit/Media/PictureDecoder.hpp"
#include "QuorvaneKit/Media/Reassembler.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvane {

// What the picture chain asks its owner to do, in order.
namespace picturestep {
// Show the picture kept for this frame and forget it.
struct Show {
    std::uint32_t frameID = 0;
    bool operator==(const Show&) const = default;
};
// Give the picture kept for this frame back to the decoder; nothing when none is kept.
struct Drop {
    std::uint32_t frameID = 0;
    bool operator==(const Drop&) const = default;
};
// A picture was shown: one latency sample.
struct Shown {
    std::uint32_t frameID = 0;
    std::uint64_t hostMicros = 0;
    bool operator==(const Shown&) const = default;
};
struct Log {
    std::string text;
    bool operator==(const Log&) const = default;
};
// Pass on to the session's owner: pictures are waiting for the decoder.
struct DecoderBehind {
    double waitedMs = 0;
    double eachMs = 0;
    bool operator==(const DecoderBehind&) const = default;
};
// Send a feedback datagram now.
struct SendFeedback {
    bool operator==(const SendFeedback&) const = default;
};
struct ResetDecoder {
    bool operator==(const ResetDecoder&) const = default;
};
} // namespace picturestep

using PictureStep =
    std::variant<picturestep::Show, picturestep::Drop, picturestep::Shown, picturestep::Log,
                 picturestep::DecoderBehind, picturestep::SendFeedback, picturestep::ResetDecoder>;

// A short text of a step for logs and test messages ("show 16", "feedback", ...).
std::string describe(const PictureStep& step);

// Decides, between reassembly and the decoder, which frames are decoded and which pictures are shown. A frame
// is decodable only while frame IDs are unbroken since the last recovery point the decoder took; after a loss
// later frames wait aside until a recovery point arrives, and then catch up to the newest. Plain value: the
// caller passes every time in (monotonic microseconds) and carries out the returned steps in order.
class PictureChain {
public:
    using Frame = Reassembler::Frame;
    using Step = PictureStep;
    using Steps = std::vector<PictureStep>;

    struct Second {
        std::int64_t frames = 0;
        std::int64_t bytes = 0;
        std::uint64_t hostMicros = 0;
        std::uint64_t decodeMicros = 0;
        bool operator==(const Second&) const = default;
    };

    static constexpr std::size_t stashLimit = 240;
    // Pictures that never came are said at most this often (the host may number its frames as it likes); the
    // losses between are counted in the next line.
    static constexpr std::uint64_t lossSaidEveryMicros = 250'000;
    static constexpr std::uint64_t silentDecoderMicros = 1'000'000;

    std::optional<std::uint32_t> lastFrameID;
    std::uint32_t lastDecoded = Feedback::none;
    bool chainBroken = true;
    bool needsKeyframe = true;
    std::uint32_t recoverySeq = 0;
    bool hostIdle = false;
    std::int64_t framesLost = 0;
    std::int64_t keyframes = 0;
    std::int64_t recoveries = 0;
    std::int64_t freezes = 0;
    std::int64_t decoderGoneInARow = 0;
    Second second;
    double decodeAverageMicros = 0;

    std::size_t framesKeptAside() const { return stash_.size(); }
    std::int64_t framesInFlight() const;

    Steps frameArrived(const Frame& frame, std::uint64_t arrived, std::uint64_t now);
    // The next frame for the decoder, in order; call until it gives nothing.
    std::optional<Frame> nextToHandIn();
    Steps pictureCameOut(std::uint32_t frameID, std::uint64_t now);
    Steps gaveNoPicture(std::uint32_t frameID, std::uint64_t now);
    // Every session tick.
    Steps timePassed(std::uint64_t now);
    Steps decoderGone();
    // The host's idle datagram names the last frame it sent.
    Steps idleBeat(std::uint32_t frameID);
    // The chain's part of the feedback record; the owner fills in the datagram counts and the delay.
    Feedback feedback(bool recoveryPointPending) const;
    void startSecond() { second = Second{}; }

private:
    struct Unit {
        std::vector<Frame> members;
        bool catchUp = false;
        std::uint64_t turn = 0;
        bool reachedNewest = false;
        std::int64_t handed = 0;
        std::int64_t answered = 0;
        std::optional<Frame> held;
        bool spoiled = false;
    };

    bool usableRecoveryPoint(const Frame& frame) const;
    void formCatchUp(const Frame& frame, std::uint32_t target, std::uint64_t now);
    void stashFrame(const Frame& frame);
    void dropHeld(Steps& steps) const;
    void answer(std::uint32_t frameID, bool picture, std::uint64_t now, Steps& steps);
    void settle(std::size_t unit, bool picture, std::uint64_t now, Steps& steps);
    void cameOut(std::size_t unit, std::uint64_t now, Steps& steps);
    void gaveNone(std::size_t unit, std::uint64_t now, Steps& steps);
    void show(const Frame& frame, bool catchUp, std::uint64_t turn, std::uint64_t now, Steps& steps);
    void breakChain();
    void sayLost(std::uint32_t first, std::uint32_t last, std::uint64_t now, Steps& steps);
    // Nothing held can be shown any more: start over from a keyframe and say so at once.
    void awaitKeyframe(Steps& steps);

    std::map<std::uint32_t, Frame> stash_;
    std::optional<std::uint64_t> lossSaidMicros_;
    std::int64_t lossesUnsaid_ = 0;
    DecodeBacklog backlog_;
    std::uint64_t lastShownMicros_ = 0;
    std::uint64_t lastShownHostMicros_ = 0;
    std::uint32_t lastShownFrameID_ = 0;
    std::vector<Unit> flight_;
    std::uint64_t lastAnswerMicros_ = 0;
};

} // namespace quorvane
