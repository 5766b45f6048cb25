/*
 * Checks how a terminal shell outlives its connection, from both ends. The TermKeeping rules
 * decide whether a shell is detached, ended or given back, using the owner, the chosen number of
 * seconds, the device's verdict and the deadline in KeptShell. TermClientTrack is the client's
 * side: opening asks for the kept shell, kept interprets the reply, received counts bytes and
 * produces acks, and ended decides whether the id survives for another try. Time is passed in as a
 * value, so deadlines are tested to the second without waiting.
 */
#include "QuorvaneKit/Terminal/KeptShell.hpp"
#include "QuorvaneKit/Terminal/TermClientTrack.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace quorvane;
namespace Keeping = quorvane::TermKeeping;

namespace {

// A fixed moment that the deadlines are added to, so no result depends on the real clock.
const KeptShell::Time t0 = KeptShell::Time{} + std::chrono::hours(1000);

} // namespace

TEST(TermKeeping, NewIDsAreUrlSafeAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const auto id = Keeping::newID();
        // 22 characters is the length of 16 bytes in base64 without padding; the next check rules
        // out the characters of plain base64 that have a special meaning in a URL.
        EXPECT_EQ(id.size(), 22u);
        EXPECT_EQ(id.find_first_of("+/="), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(TermKeeping, ConnectionGoneAndLockRules) {
    // The first row is the only combination that keeps the shell, and it returns the seconds to
    // keep it. Each row after it changes one argument, which shows that every condition is needed
    // and that a choice of 0 seconds means not keeping.
    EXPECT_EQ(Keeping::afterConnectionGone(true, false, true, 600), 600);
    EXPECT_EQ(Keeping::afterConnectionGone(true, true, true, 600), std::nullopt);
    EXPECT_EQ(Keeping::afterConnectionGone(false, false, true, 600), std::nullopt);
    EXPECT_EQ(Keeping::afterConnectionGone(true, false, false, 600), std::nullopt);
    EXPECT_EQ(Keeping::afterConnectionGone(true, false, true, 0), std::nullopt);

    using namespace Keeping::AtLock;
    EXPECT_EQ(Keeping::atLockAtTheMac(false, true, true, 600), Keeping::AtLockResult(Nothing{}));
    // Once the first argument is true, either a false second argument or a choice of 0 seconds
    // ends the shell; otherwise it is detached for the chosen time.
    EXPECT_EQ(Keeping::atLockAtTheMac(true, false, true, 600), Keeping::AtLockResult(End{}));
    EXPECT_EQ(Keeping::atLockAtTheMac(true, true, true, 0), Keeping::AtLockResult(End{}));
    EXPECT_EQ(Keeping::atLockAtTheMac(true, true, true, 3600), Keeping::AtLockResult(Detach{3600}));
}

TEST(TermKeeping, ResumeDecidesByOwnerDeadlineChoiceAndVerdict) {
    using namespace Keeping::Resume;
    KeptShell shell{"id", "owner"};
    EXPECT_EQ(Keeping::resume(shell, "owner", DeviceVerdict::allowed, 600, t0),
              Keeping::ResumeResult(Take{}));
    EXPECT_EQ(Keeping::resume(shell, "owner", DeviceVerdict::locked, 600, t0),
              Keeping::ResumeResult(Locked{600}))
        << "attached: the choice's seconds";
    // A wrong owner gets the same answer as a shell that does not exist, so the reply does not
    // reveal that the id is in use.
    EXPECT_EQ(Keeping::resume(shell, "other", DeviceVerdict::allowed, 600, t0),
              Keeping::ResumeResult(Gone{}));
    EXPECT_EQ(Keeping::resume(std::nullopt, "owner", DeviceVerdict::allowed, 600, t0),
              Keeping::ResumeResult(Gone{}));
    EXPECT_EQ(Keeping::resume(shell, "owner", DeviceVerdict::allowed, 0, t0), Keeping::ResumeResult(Gone{}));
    EXPECT_EQ(Keeping::resume(shell, "owner", DeviceVerdict::notAllowed, 600, t0),
              Keeping::ResumeResult(NotAllowed{}));
    EXPECT_EQ(Keeping::resume(shell, "owner", DeviceVerdict::switchedOff, 600, t0),
              Keeping::ResumeResult(NotAllowed{}));

    // Detaching sets the deadline to t0 + 600 s. At 599 s a locked device is told 1 second is
    // left, and at exactly 600 s the shell is already gone, so the deadline itself is outside the
    // kept time.
    shell.detach(t0, 600);
    const auto oneBefore = t0 + std::chrono::seconds(599);
    EXPECT_EQ(Keeping::resume(shell, "owner", DeviceVerdict::locked, 600, oneBefore),
              Keeping::ResumeResult(Locked{1}));
    EXPECT_EQ(Keeping::resume(shell, "owner", DeviceVerdict::allowed, 600, t0 + std::chrono::seconds(600)),
              Keeping::ResumeResult(Gone{}));
    // 599.9 seconds are left here; rounding down would report 599 although the time has barely
    // begun to run.
    EXPECT_EQ(shell.remaining(t0 + std::chrono::milliseconds(100)), 600) << "rounded up";
    EXPECT_EQ(shell.remaining(t0 + std::chrono::seconds(700)), 0);
    // Attaching must clear the deadline completely, so that the shell equals one that was never
    // detached.
    shell.attach();
    EXPECT_EQ(shell, (KeptShell{"id", "owner"}));
}

TEST(TermClientTrack, OpeningAsksForTheKeptShellFromItsOffset) {
    TermClientTrack fresh;
    const auto open = fresh.opening(80, 24);
    EXPECT_EQ(open.keep, true);
    EXPECT_FALSE(open.resume);
    EXPECT_FALSE(open.from);

    TermClientTrack track(std::string("X"));
    track.offset = 1000;
    track.everKept = true;
    track.keptHere = true;
    // State left over from an earlier connection: opening has to reset taken and keptHere, which
    // belong to one connection, but keep the id, the offset and everKept, which the resume relies
    // on.
    track.taken = 7;
    const auto again = track.opening(100, 30);
    EXPECT_EQ(again.resume, "X");
    EXPECT_EQ(again.from, 1000u);
    EXPECT_FALSE(track.keptHere);
    EXPECT_TRUE(track.everKept);
    EXPECT_EQ(track.taken, 0u);
}

TEST(TermClientTrack, KeptTellsAResumeFromANewShellAndCountsTheGap) {
    struct Case {
        std::string keptID;
        std::uint64_t from;
        bool resumed;
        std::uint64_t lost;
    };
    // The client has read up to 1000. A replay from 1500 means 500 bytes are lost; one from 900
    // loses nothing and moves the offset back to 900, since those 100 bytes come again. Another id
    // means a new shell, counted from its own start.
    for (const auto& c : {Case{"X", 1500, true, 500}, Case{"X", 900, true, 0}, Case{"Y", 0, false, 0}}) {
        TermClientTrack track(std::string("X"));
        track.offset = 1000;
        track.opening(80, 24);
        const auto result = track.kept({c.keptID, 600, c.from});
        if (c.resumed)
            EXPECT_EQ(result, TermClientTrack::Kept(TermClientTrack::Resumed{c.lost})) << c.from;
        else
            EXPECT_EQ(result, TermClientTrack::Kept(TermClientTrack::New{}));
        EXPECT_EQ(track.offset, c.from);
        EXPECT_TRUE(track.resumable());
    }
    // Without a call to opening nothing was asked for, so even a matching id is taken as a new
    // shell.
    TermClientTrack unasked(std::string("X"));
    EXPECT_EQ(unasked.kept({"X", 600, 0}), TermClientTrack::Kept(TermClientTrack::New{}));
}

TEST(TermClientTrack, AcknowledgesEveryAckEveryBytes) {
    TermClientTrack track;
    EXPECT_FALSE(track.received(0x7FFF));
    // The ack carries the total offset, not the bytes since the last one: 0x7FFF + 1 gives 0x8000,
    // and the next full step gives 0x10000.
    EXPECT_EQ(track.received(1), TermAck{0x8000});
    EXPECT_FALSE(track.received(0x7FFF));
    EXPECT_EQ(track.received(1), TermAck{0x10000});
    EXPECT_EQ(track.offset, 0x10000u);
}

TEST(TermClientTrack, EndingsKeepOrForget) {
    TermClientTrack track(std::string("X"));
    track.opening(80, 24);
    track.kept({"X", 600, 10});
    TermEnd locked{std::string(TermEnd::locked), {}, {}, 600};
    // A locked ending leaves the shell kept for 600 seconds, so the id stays and a later opening
    // can ask for it. The gone ending below clears the id, since there is nothing left to resume.
    EXPECT_EQ(track.ended(locked),
              TermClientTrack::Ending(TermClientTrack::KeptOn{std::string(TermEnd::locked), 600}));
    EXPECT_TRUE(track.resumable());
    EXPECT_EQ(track.ended(TermEnd{std::string(TermEnd::gone)}),
              TermClientTrack::Ending(TermClientTrack::Gone{}));
    EXPECT_FALSE(track.resumable());
    EXPECT_FALSE(track.id);
    EXPECT_EQ(track.ended(TermEnd{std::string(TermEnd::exited), 0}),
              TermClientTrack::Ending(TermClientTrack::Over{}));

    EXPECT_EQ(TermReconnect::delay(0), 0.0);
    // Attempts 0 to 4 have a delay. Any other number, negative ones included, gives no value,
    // which is how a caller learns to stop trying.
    EXPECT_EQ(TermReconnect::delay(4), 8.0);
    EXPECT_EQ(TermReconnect::delay(5), std::nullopt);
    EXPECT_EQ(TermReconnect::delay(-1), std::nullopt);
}
