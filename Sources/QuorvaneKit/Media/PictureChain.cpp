/*
 * Tracks which frames may be decoded and which pictures may be shown, answering events with steps
 * for the owner to carry out. frameArrived puts a decodable frame into flight_ as a unit and sets
 * one that must wait aside in stash_. nextToHandIn gives out unit members in order, and the
 * decoder's results come back through answer, which settles them oldest first. A break in the
 * chain, a failed frame or a silent decoder changes chainBroken, needsKeyframe and recoverySeq,
 * which feedback reports to the host.
 */
#include "QuorvaneKit/Media/PictureChain.hpp"

#include "QuorvaneKit/Base/Wire.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorvane {

using namespace picturestep;

std::string describe(const PictureStep& step) {
    struct Describer {
        std::string operator()(const Show& s) const { return fmt::format("show {}", s.frameID); }
        std::string operator()(const Drop& s) const { return fmt::format("drop {}", s.frameID); }
        std::string operator()(const Shown& s) const { return fmt::format("shown {}", s.frameID); }
        std::string operator()(const Log& s) const { return "log " + s.text; }
        std::string operator()(const DecoderBehind&) const { return "behind"; }
        std::string operator()(const SendFeedback&) const { return "feedback"; }
        std::string operator()(const ResetDecoder&) const { return "reset"; }
    };
    return std::visit(Describer{}, step);
}

std::int64_t PictureChain::framesInFlight() const {
    // Counts members not yet answered, whether or not they have been handed to the decoder.
    std::int64_t n = 0;
    for (const auto& unit : flight_)
        n += std::int64_t(unit.members.size()) - unit.answered;
    return n;
}

bool PictureChain::usableRecoveryPoint(const Frame& frame) const {
    // A recovery point that is no keyframe leans on what the decoder already holds, so it does not
    // serve while needsKeyframe is set.
    return frame.flags.contains(VideoFlags::recoveryPoint) &&
           (frame.flags.contains(VideoFlags::keyframe) || !needsKeyframe);
}

void PictureChain::breakChain() {
    // recoverySeq rises only when a whole chain breaks, so further losses during the same break
    // keep the same number.
    if (!chainBroken) {
        chainBroken = true;
        recoverySeq += 1;
    }
}

void PictureChain::sayLost(std::uint32_t first, std::uint32_t last, std::uint64_t now, Steps& steps) {
    if (lossSaidMicros_ && now - *lossSaidMicros_ < lossSaidEveryMicros) {
        // Counts losses reported here, not pictures: a gap of five pictures adds one.
        ++lossesUnsaid_;
        return;
    }
    const auto which = first == last ? fmt::format("picture {} did not come", first)
                                     : fmt::format("pictures {} to {} did not come", first, last);
    const auto more = lossesUnsaid_ ? fmt::format(" ({} more losses since the last said)", lossesUnsaid_)
                                    : std::string();
    steps.emplace_back(std::in_place_type<picturestep::Log>,
                       picturestep::Log{which + ": waiting for a recovery point" + more});
    lossSaidMicros_ = now;
    lossesUnsaid_ = 0;
}

void PictureChain::awaitKeyframe(Steps& steps) {
    chainBroken = true;
    needsKeyframe = true;
    // Raised even if the chain was already broken, unlike in breakChain, because the need has
    // changed: a recovery point without a keyframe no longer serves.
    recoverySeq += 1;
    stash_.clear();
    steps.emplace_back(std::in_place_type<SendFeedback>, SendFeedback{});
}

PictureChain::Steps PictureChain::frameArrived(const Frame& frame, std::uint64_t arrived, std::uint64_t now) {
    Steps steps;
    const std::uint32_t id = frame.frameID;
    hostIdle = false;

    // Frame IDs wrap, so "late" is judged in serial order.
    if (lastFrameID && serialLessOrEqual(id, *lastFrameID)) {
        // A late frame is useless to a whole chain. In a broken one it can still close the gap:
        // with 12 and 13 set aside, a late recovery point 11 forms a catch-up of 11, 12 and 13.
        if (!chainBroken) return steps;
        if (usableRecoveryPoint(frame))
            formCatchUp(frame, *lastFrameID, now);
        else
            steps.emplace_back(std::in_place_type<SendFeedback>, SendFeedback{});
        return steps;
    }
    // The first frame has no predecessor, so it counts no loss; chainBroken starts true and makes
    // it wait for a recovery point anyway. After 10, frame 14 reports 11 to 13 as lost.
    if (lastFrameID && id != *lastFrameID + 1) {
        framesLost += std::int64_t(serialDistance(*lastFrameID, id)) - 1;
        sayLost(*lastFrameID + 1, id - 1, now, steps);
        breakChain();
    }
    // Moved on even for a frame that cannot be decoded yet, so the same gap is not counted again.
    lastFrameID = id;

    if (chainBroken) {
        if (usableRecoveryPoint(frame))
            formCatchUp(frame, id, now);
        else {
            stashFrame(frame);
            steps.emplace_back(std::in_place_type<SendFeedback>, SendFeedback{});
        }
        return steps;
    }

    // The wait is measured from the front unit's turn or this frame's arrival, whichever is
    // earlier.
    std::uint64_t oldest = flight_.empty() ? arrived : std::min(arrived, flight_.front().turn);
    if (!backlog_.turn(oldest, now)) {
        Unit unit;
        unit.members = {frame};
        unit.turn = now;
        flight_.push_back(std::move(unit));
        return steps;
    }

    double waitedMs = double(now - oldest) / 1000.0;
    double eachMs = decodeAverageMicros / 1000.0;
    steps.emplace_back(
        std::in_place_type<Log>,
        Log{fmt::format("pictures are waiting {:.0f} ms to be decoded ({:.1f} ms each): skipping to the "
                        "newest",
                        waitedMs, eachMs)});
    steps.emplace_back(std::in_place_type<DecoderBehind>, DecoderBehind{waitedMs, eachMs});
    chainBroken = true;
    recoverySeq += 1;
    bool recoveryKeyframe =
        frame.flags.contains(VideoFlags::keyframe) && frame.flags.contains(VideoFlags::recoveryPoint);
    // Resetting the decoder loses its state, so only a recovery point that is also a keyframe can
    // start it again. Held pictures are given back before flight_ is cleared, since the units are
    // the only record of them.
    if (!flight_.empty()) {
        dropHeld(steps);
        flight_.clear();
        needsKeyframe = true;
        steps.emplace_back(std::in_place_type<ResetDecoder>, ResetDecoder{});
        if (recoveryKeyframe)
            formCatchUp(frame, id, now);
        else {
            stashFrame(frame);
            steps.emplace_back(std::in_place_type<SendFeedback>, SendFeedback{});
        }
    } else if (usableRecoveryPoint(frame)) {
        formCatchUp(frame, id, now);
    } else {
        stashFrame(frame);
        steps.emplace_back(std::in_place_type<SendFeedback>, SendFeedback{});
    }
    return steps;
}

// Builds one unit from a recovery point and the unbroken run of stashed frames after it. With 20
// arriving, 21, 22 and 24 in the stash and target 24, the unit takes 20 to 22; the chain stays
// broken and 24 stays aside for a later recovery point.
void PictureChain::formCatchUp(const Frame& frame, std::uint32_t target, std::uint64_t now) {
    Unit unit;
    unit.catchUp = true;
    unit.turn = now;
    unit.members = {frame};
    std::uint32_t next = frame.frameID + 1;
    for (auto it = stash_.find(next); it != stash_.end(); it = stash_.find(++next))
        unit.members.push_back(it->second);
    // next is the first missing ID, so this removes the frames just taken and older ones that can
    // no longer be used.
    std::erase_if(stash_, [&](const auto& entry) { return serialLess(entry.first, next); });
    if (std::uint32_t(next - 1) == target) {
        unit.reachedNewest = true;
        chainBroken = false;
        stash_.clear();
    }
    flight_.push_back(std::move(unit));
}

void PictureChain::stashFrame(const Frame& frame) {
    stash_[frame.frameID] = frame;
    if (stash_.size() <= stashLimit) return;
    // The serially oldest entry goes, measured back from the newest frame seen.
    std::uint32_t newest = lastFrameID.value_or(frame.frameID);
    // Map order is not age once IDs wrap. With newest 1, entry 0xFFFFFFFE is 3 back and entry 0 is
    // 1 back, so the first goes although its key is larger.
    auto oldest = std::max_element(stash_.begin(), stash_.end(), [&](const auto& a, const auto& b) {
        return std::uint32_t(newest - a.first) < std::uint32_t(newest - b.first);
    });
    stash_.erase(oldest);
}

// Only adds the steps and leaves held in place; callers clear flight_ straight after, or the same
// picture would be dropped twice.
void PictureChain::dropHeld(Steps& steps) const {
    for (const auto& unit : flight_)
        if (unit.held) steps.emplace_back(std::in_place_type<Drop>, Drop{unit.held->frameID});
}

std::optional<PictureChain::Frame> PictureChain::nextToHandIn() {
    for (auto& unit : flight_) {
        // The member stays in the unit after it is handed out, because answer needs it to match
        // the decoder's result.
        if (unit.handed < std::int64_t(unit.members.size())) return unit.members[std::size_t(unit.handed++)];
    }
    return std::nullopt;
}

PictureChain::Steps PictureChain::pictureCameOut(std::uint32_t frameID, std::uint64_t now) {
    Steps steps;
    answer(frameID, true, now, steps);
    return steps;
}

PictureChain::Steps PictureChain::gaveNoPicture(std::uint32_t frameID, std::uint64_t now) {
    Steps steps;
    answer(frameID, false, now, steps);
    return steps;
}

// Takes an answer for a later frame to mean that the older outstanding ones gave nothing, and
// settles them one per pass until the named frame is the oldest. With 5, 6 and 7 handed in as
// single units, a picture for 6 first fails 5, which spoils 6 and 7 and asks for a keyframe; the
// next pass then drops the picture of 6.
void PictureChain::answer(std::uint32_t id, bool picture, std::uint64_t now, Steps& steps) {
    for (;;) {
        auto waiting = std::find_if(flight_.begin(), flight_.end(), [&](const Unit& unit) {
            for (auto i = unit.answered; i < unit.handed; ++i)
                if (unit.members[std::size_t(i)].frameID == id) return true;
            return false;
        });
        if (waiting == flight_.end()) {
            // The frame is no longer tracked, for instance after flight_ was cleared, so its
            // picture goes back unshown.
            if (picture) steps.emplace_back(std::in_place_type<Drop>, Drop{id});
            return;
        }
        lastAnswerMicros_ = now;
        // Cannot miss: the unit found above has a handed member without an answer.
        auto oldest = std::find_if(flight_.begin(), flight_.end(),
                                   [](const Unit& unit) { return unit.answered < unit.handed; });
        std::size_t index = std::size_t(oldest - flight_.begin());
        if (oldest == waiting && oldest->members[std::size_t(oldest->answered)].frameID == id) {
            settle(index, picture, now, steps);
            return;
        }
        // Answered out of order: the oldest outstanding frame gave nothing.
        if (oldest->spoiled) {
            oldest->answered += 1;
            if (oldest->answered >= std::int64_t(oldest->members.size())) flight_.erase(oldest);
        } else {
            gaveNone(index, now, steps);
        }
    }
}

void PictureChain::settle(std::size_t index, bool picture, std::uint64_t now, Steps& steps) {
    Unit& unit = flight_[index];
    if (!unit.spoiled) {
        if (picture)
            cameOut(index, now, steps);
        else
            gaveNone(index, now, steps);
        return;
    }
    // A spoiled unit's pictures build on a frame that failed, so they are given back and not
    // shown.
    if (picture)
        steps.emplace_back(std::in_place_type<Drop>, Drop{unit.members[std::size_t(unit.answered)].frameID});
    unit.answered += 1;
    if (unit.answered >= std::int64_t(unit.members.size()))
        flight_.erase(flight_.begin() + std::ptrdiff_t(index));
}

void PictureChain::cameOut(std::size_t index, std::uint64_t now, Steps& steps) {
    Unit& unit = flight_[index];
    // Copied because the unit is erased or moved from before the last use.
    const Frame member = unit.members[std::size_t(unit.answered)];
    lastDecoded = member.frameID;
    decoderGoneInARow = 0;
    if (!unit.catchUp) {
        std::uint64_t turn = unit.turn;
        flight_.erase(flight_.begin() + std::ptrdiff_t(index));
        show(member, false, turn, now, steps);
        return;
    }
    // The first member is the recovery point itself; once it decodes, the need for a keyframe is
    // met.
    if (unit.answered == 0) {
        if (member.flags.contains(VideoFlags::keyframe))
            keyframes += 1;
        else
            recoveries += 1;
        needsKeyframe = false;
    } else {
        // Only the newest picture of a catch-up is kept: for 20, 21 and 22, the first two are
        // dropped in turn and 22 is shown.
        if (unit.held) steps.emplace_back(std::in_place_type<Drop>, Drop{unit.held->frameID});
        second.bytes += std::int64_t(member.payload.size());
    }
    unit.held = member;
    unit.answered += 1;
    if (unit.answered < std::int64_t(unit.members.size())) return;

    Unit done = std::move(unit);
    flight_.erase(flight_.begin() + std::ptrdiff_t(index));
    bool recoveryFollows = std::any_of(flight_.begin() + std::ptrdiff_t(index), flight_.end(),
                                       [](const Unit& u) { return u.catchUp; });
    // The catch-up stopped at a gap and no other one is queued, so a new number marks the need for
    // another recovery point.
    if (!done.reachedNewest && !recoveryFollows) recoverySeq += 1;
    // The first member's bytes are added only now and the others' as they came out, which is why
    // show skips the bytes of a catch-up.
    second.bytes += std::int64_t(done.members.front().payload.size());
    show(member, true, done.turn, now, steps);
}

void PictureChain::gaveNone(std::size_t index, std::uint64_t now, Steps& steps) {
    Unit failed = std::move(flight_[index]);
    flight_.erase(flight_.begin() + std::ptrdiff_t(index));

    bool recoveryFollows = false;
    for (std::size_t i = index; i < flight_.size();) {
        Unit& later = flight_[i];
        if (later.catchUp) {
            recoveryFollows = true;
            break;
        }
        // Units up to the next catch-up depend on the failed frame. They are cut to the members
        // already handed in, so no more go to the decoder, and stay only while answers are due.
        later.spoiled = true;
        later.members.resize(std::size_t(later.handed));
        if (later.answered >= std::int64_t(later.members.size()))
            flight_.erase(flight_.begin() + std::ptrdiff_t(i));
        else
            ++i;
    }

    bool showHeld = failed.catchUp && failed.answered >= 1 && failed.held;
    // The catch-up behind starts from its own recovery point, so nothing new need be asked for.
    if (recoveryFollows) {
        if (showHeld) {
            second.bytes += std::int64_t(failed.members.front().payload.size());
            show(*failed.held, true, failed.turn, now, steps);
        }
        return;
    }
    // The recovery point decoded but a later member failed. If 21 fails in 20, 21, 22, picture 20
    // is shown and 21 and 22 go back to the stash. needsKeyframe stays unset, so a plain recovery
    // point can mend the chain.
    if (showHeld) {
        for (auto i = std::size_t(failed.answered); i < failed.members.size(); ++i)
            stashFrame(failed.members[i]);
        // formCatchUp had declared the chain whole when it queued this unit.
        if (failed.reachedNewest) chainBroken = true;
        recoverySeq += 1;
        second.bytes += std::int64_t(failed.members.front().payload.size());
        show(*failed.held, true, failed.turn, now, steps);
        return;
    }
    awaitKeyframe(steps);
}

void PictureChain::show(const Frame& frame, bool catchUp, std::uint64_t turn, std::uint64_t now,
                        Steps& steps) {
    steps.emplace_back(std::in_place_type<Show>, Show{frame.frameID});
    steps.emplace_back(std::in_place_type<SendFeedback>, SendFeedback{});
    // Zero means nothing has been shown yet. A pause over 150 ms is a freeze if frames were
    // skipped or it exceeds the hostMicros gap by more than 80 ms: 200 ms against a gap of 190 is
    // not one, against 33 it is.
    if (lastShownMicros_ != 0 && now > lastShownMicros_ && now - lastShownMicros_ > 150'000) {
        std::uint64_t hostGap =
            frame.hostMicros > lastShownHostMicros_ ? frame.hostMicros - lastShownHostMicros_ : 0;
        if (serialDistance(lastShownFrameID_, frame.frameID) > 1 || now - lastShownMicros_ > hostGap + 80'000)
            freezes += 1;
    }
    lastShownMicros_ = now;
    lastShownHostMicros_ = frame.hostMicros;
    lastShownFrameID_ = frame.frameID;
    std::uint64_t decode = now > turn ? now - turn : 0;
    second.frames += 1;
    if (!catchUp) second.bytes += std::int64_t(frame.payload.size());
    second.hostMicros += frame.hostProcessingMicros;
    second.decodeMicros += decode;
    // A zero average is taken as unset and replaced outright; after that an average of 5000 and a
    // sample of 15000 give 6000.
    decodeAverageMicros =
        decodeAverageMicros == 0 ? double(decode) : 0.1 * double(decode) + 0.9 * decodeAverageMicros;
    steps.emplace_back(std::in_place_type<Shown>, Shown{frame.frameID, frame.hostMicros});
}

PictureChain::Steps PictureChain::timePassed(std::uint64_t now) {
    Steps steps;
    if (flight_.empty()) return steps;
    // Silence runs from the later of the last answer and the front unit's turn, so a pause with
    // nothing to decode is not held against the decoder.
    std::uint64_t t = std::max(lastAnswerMicros_, flight_.front().turn);
    if (now <= t || now - t <= silentDecoderMicros) return steps;
    // Spoiled units hold no picture, as only catch-ups do, and gaveNone has already handled the
    // failure behind them, so they can go without a step.
    if (std::all_of(flight_.begin(), flight_.end(), [](const Unit& u) { return u.spoiled; })) {
        flight_.clear();
        return steps;
    }
    std::int64_t inside = 0;
    for (const auto& unit : flight_)
        inside += unit.handed - unit.answered;
    steps.emplace_back(
        std::in_place_type<Log>,
        Log{fmt::format("the decoder has said nothing for {} ms with {} frame(s) inside it: starting it "
                        "again",
                        (now - t) / 1000, inside)});
    dropHeld(steps);
    flight_.clear();
    steps.emplace_back(std::in_place_type<ResetDecoder>, ResetDecoder{});
    awaitKeyframe(steps);
    return steps;
}

PictureChain::Steps PictureChain::decoderGone() {
    Steps steps;
    dropHeld(steps);
    flight_.clear();
    // Counts losses of the decoder in a row; cameOut sets it back to zero at the next decoded
    // picture.
    decoderGoneInARow += 1;
    awaitKeyframe(steps);
    return steps;
}

PictureChain::Steps PictureChain::idleBeat(std::uint32_t frameID) {
    hostIdle = true;
    // A beat naming 42 when 40 was the last seen reveals a lost tail that no later frame has
    // exposed yet. lastFrameID is left alone, so the next frame still counts the gap.
    if (lastFrameID && serialLessOrEqual(frameID, *lastFrameID)) return {};
    breakChain();
    return {SendFeedback{}};
}

Feedback PictureChain::feedback(bool recoveryPointPending) const {
    Feedback record;
    record.lastDecodedFrame = lastDecoded;
    record.recoverySeq = recoverySeq;
    bool catchingUp = std::any_of(flight_.begin(), flight_.end(), [](const Unit& u) { return u.catchUp; });
    // Nothing is requested while a recovery point is pending or a catch-up is in flight, even
    // though the chain may still be marked broken.
    record.needsRecovery = chainBroken && !recoveryPointPending && !catchingUp;
    record.needsKeyframe = record.needsRecovery && needsKeyframe;
    return record;
}

} // namespace quorvane
