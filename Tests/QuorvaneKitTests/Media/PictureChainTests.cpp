/*
 * Runs whole frame sequences through the logic that decides which pictures can be decoded and
 * shown. PictureChain returns steps instead of acting, and Session carries them out with a
 * scripted decoder and a recording sink. A frame enters through arrive(), pump() hands what the
 * chain releases to the decoder, and the decoder's callbacks bring the answer back for further
 * steps. Time is a number in Session that tests move to reach a limit.
 */
#include "QuorvaneKit/Media/PictureChain.hpp"

#include "Support/ScriptedDecoder.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace quorvane;
using quorvane::testing::ScriptedDecoder;
using Answer = ScriptedDecoder::Answer;

namespace {

const std::vector<Bytes> headers{{0x40, 0x01, 0x0C}, {0x42, 0x01, 0x01, 0x04}, {0x44, 0x01}};

// "K10": keyframe and recovery point with parameter sets; "R10": recovery point; "X10": flagged with
// parameter sets that cannot be read; "10": an ordinary frame.
Reassembler::Frame frame(const std::string& token, std::uint64_t hostMicros = 0) {
    Reassembler::Frame f;
    // Everything before the first digit is the kind, so a bare number leaves it empty and takes
    // the last branch.
    std::size_t digits = token.find_first_of("0123456789");
    f.frameID = std::uint32_t(std::stoul(token.substr(digits)));
    f.hostMicros = hostMicros;
    // Fixed, so that the sum over a second can be checked: two frames give 2000.
    f.hostProcessingMicros = 1000;
    // A four-byte length of 2 and then two bytes, the second being the low byte of the ID, so
    // neighbouring frames differ.
    Bytes picture{0, 0, 0, 2, 0x26, std::uint8_t(f.frameID)};
    std::string kind = token.substr(0, digits);
    if (kind == "K") {
        f.flags = VideoFlags{VideoFlags::keyframe, VideoFlags::recoveryPoint, VideoFlags::parameterSets};
        f.payload = *ParameterSets::join(headers, picture);
    } else if (kind == "R") {
        f.flags = VideoFlags::recoveryPoint;
        f.payload = picture;
    } else if (kind == "X") {
        f.flags = VideoFlags::parameterSets;
        // The leading 0 is a count of no units, which split() refuses, so PictureFrame::from()
        // gives nothing and the frame does not reach the decoder.
        f.payload = {0, 0, 3};
    } else {
        f.payload = picture;
    }
    return f;
}

// The client session's side of the chain: it performs the steps with a scripted decoder and a display that
// records what it shows.
struct Session {
    struct Sink final : PictureSink {
        std::vector<std::uint32_t> shown;
        bool show(const std::shared_ptr<DecodedPicture>& picture) override {
            shown.push_back(picture->frameID);
            return true;
        }
    };

    PictureChain chain;
    ScriptedDecoder decoder;
    Sink sink;
    // Pictures that came out of the decoder and await the chain's decision. Show and Drop take
    // them out again, so an entry left over at the end is one the chain forgot.
    std::map<std::uint32_t, std::shared_ptr<DecodedPicture>> kept;
    std::vector<std::string> events;
    // Grows over the whole session, while run() clears `events` for each token.
    std::vector<std::string> logs;
    std::uint64_t now = 10'000'000;

    Session() {
        // The callbacks capture `this`, so a Session has to stay where it was built; in a copy
        // they would still act on the first one.
        decoder.start(
            nullptr,
            [this](std::shared_ptr<DecodedPicture> picture) {
                // Stored before the chain is asked, because the steps it returns may show or drop
                // this very picture.
                kept[picture->frameID] = picture;
                perform(chain.pictureCameOut(picture->frameID, now));
            },
            [this](std::uint32_t id) { perform(chain.gaveNoPicture(id, now)); },
            [this] { perform(chain.decoderGone()); });
    }

    // Has to return void, since a failed ASSERT_TRUE leaves with a plain return. Steps are carried
    // out in the order the chain gives them, and that order is what the expected strings compare.
    void perform(const PictureChain::Steps& steps) {
        for (const auto& step : steps) {
            if (auto* show = std::get_if<picturestep::Show>(&step)) {
                ASSERT_TRUE(kept.count(show->frameID)) << "no picture kept for " << show->frameID;
                sink.show(kept[show->frameID]);
                kept.erase(show->frameID);
            } else if (auto* drop = std::get_if<picturestep::Drop>(&step)) {
                // Unlike Show, a Drop for a picture that is not kept passes without a failure; the
                // step is recorded either way.
                if (auto it = kept.find(drop->frameID); it != kept.end()) {
                    decoder.discard(it->second);
                    kept.erase(it);
                }
            } else if (std::holds_alternative<picturestep::ResetDecoder>(step)) {
                decoder.reset();
            } else if (auto* log = std::get_if<picturestep::Log>(&step)) {
                // The sequence gets the bare word "log" and the text goes to `logs`, so the tables
                // do not depend on wording.
                logs.push_back(log->text);
                events.push_back("log");
                continue;
            } else if (std::holds_alternative<picturestep::Shown>(step)) {
                // Leaves no entry in `events`, so the expected strings do not mention it.
                continue;
            }
            events.push_back(describe(step));
        }
    }

    void pump() {
        // One arrival can release several frames, as when a late keyframe catches up, or none
        // while the chain is broken. The chain is asked again after each answer because a failure
        // changes what may follow.
        while (auto next = chain.nextToHandIn()) {
            // A frame that cannot be split is answered here in the decoder's place; otherwise the
            // chain would count it as in flight with no answer to come. The picture refers to the
            // frame's own bytes, so `next` must live until submit() returns.
            if (auto picture = PictureFrame::from(*next))
                decoder.submit(*picture);
            else
                perform(chain.gaveNoPicture(next->frameID, now));
        }
    }

    // `waited` sets the arrival stamp back from `now`, as if the frame had lain in a queue for
    // that long.
    void arrive(const Reassembler::Frame& f, std::uint64_t waited = 0) {
        perform(chain.frameArrived(f, now - waited, now));
        pump();
    }

    // Runs one token and gives the events it caused, joined by ", ".
    std::string run(const std::string& token) {
        events.clear();
        // rfind() from position 0 matches at the start of the token alone; the digits after "idle"
        // are the frame ID the beat names.
        if (token.rfind("idle", 0) == 0)
            perform(chain.idleBeat(std::uint32_t(std::stoul(token.substr(4)))));
        else if (token == "gone")
            perform(chain.decoderGone());
        else
            arrive(frame(token));
        // arrive() has already pumped, but the other two branches have not.
        pump();
        std::string joined;
        for (const auto& e : events)
            joined += (joined.empty() ? "" : ", ") + e;
        return joined;
    }
};

struct Line {
    std::string token;
    std::string events;
};

struct Case {
    const char* name;
    // Answers by frame ID; an ID that is not listed comes out as a picture.
    std::map<std::uint32_t, Answer> script;
    std::vector<Line> lines;
    bool brokenAfter;
    std::vector<std::uint32_t> shown;
};

} // namespace

TEST(PictureChain, DecisionsOverFrameSequences) {
    // In the late keyframe case, 15 shows that 11 to 14 are missing, so 15 and 16 are kept aside.
    // K14 then releases 14, 15 and 16 as one catch-up: the first two are decoded because later
    // ones need them, but dropped, and 16 alone is shown. When a member fails, as 13 does after
    // R12, the last picture that came out before it is shown and the chain is broken again.
    const Case cases[] = {
        {"an ordinary frame first waits for a keyframe",
         {},
         {{"5", "feedback"}, {"6", "feedback"}},
         true,
         {}},
        {"a keyframe first makes the chain whole",
         {},
         {{"K5", "show 5, feedback"}, {"6", "show 6, feedback"}},
         false,
         {5, 6}},
        {"a gap breaks the chain and keeps later frames aside",
         {},
         {{"K10", "show 10, feedback"}, {"11", "show 11, feedback"}, {"13", "log, feedback"}, {"14", "feedback"}},
         true,
         {10, 11}},
        {"a late recovery keyframe catches up through the kept frames",
         {},
         {{"K10", "show 10, feedback"},
          {"15", "log, feedback"},
          {"16", "feedback"},
          {"K14", "drop 14, drop 15, show 16, feedback"},
          {"17", "show 17, feedback"}},
         false,
         {10, 16, 17}},
        {"late and repeated frames are ignored while whole",
         {},
         {{"K10", "show 10, feedback"}, {"11", "show 11, feedback"}, {"11", ""}, {"9", ""}, {"K8", ""}},
         false,
         {10, 11}},
        {"a late ordinary frame asks again while broken",
         {},
         {{"K10", "show 10, feedback"}, {"12", "log, feedback"}, {"11", "feedback"}},
         true,
         {10}},
        {"a recovery point restarts after a loss",
         {},
         {{"K10", "show 10, feedback"},
          {"12", "log, feedback"},
          {"R13", "show 13, feedback"},
          {"14", "show 14, feedback"}},
         false,
         {10, 13, 14}},
        {"a failed decode needs a keyframe, not a mere recovery point",
         {{11, Answer::noPicture}},
         {{"K10", "show 10, feedback"},
          {"11", "feedback"},
          {"12", "feedback"},
          {"R13", "feedback"},
          {"K14", "show 14, feedback"}},
         false,
         {10, 14}},
        {"a catch-up member that fails shows what it had and asks for more",
         {{13, Answer::noPicture}},
         {{"K10", "show 10, feedback"}, {"13", "log, feedback"}, {"14", "feedback"}, {"R12", "show 12, feedback"}},
         true,
         {10, 12}},
        {"unreadable parameter sets count as a frame without a picture",
         {},
         {{"K10", "show 10, feedback"},
          {"X11", "feedback"},
          {"12", "feedback"},
          {"K13", "show 13, feedback"}},
         false,
         {10, 13}},
        {"a lost decoder needs a keyframe",
         {{12, Answer::gone}},
         {{"K10", "show 10, feedback"},
          {"11", "show 11, feedback"},
          {"12", "feedback"},
          {"R13", "feedback"},
          {"K14", "show 14, feedback"}},
         false,
         {10, 11, 14}},
        {"an idle beat naming an unseen frame breaks the chain",
         {},
         {{"K10", "show 10, feedback"}, {"idle10", ""}, {"idle11", "feedback"}, {"idle12", "feedback"}},
         true,
         {10}},
        {"frame IDs run on across the wrap",
         {},
         {{"K4294967294", "show 4294967294, feedback"},
          {"4294967295", "show 4294967295, feedback"},
          {"0", "show 0, feedback"},
          {"4294967295", ""},
          {"idle0", ""},
          {"idle4294967290", ""},
          {"1", "show 1, feedback"}},
         false,
         {4294967294u, 4294967295u, 0, 1}},
        {"a catch-up across the wrap",
         {},
         {{"K4294967294", "show 4294967294, feedback"},
          {"0", "log, feedback"},
          {"1", "feedback"},
          {"K4294967295", "drop 4294967295, drop 0, show 1, feedback"}},
         false,
         {4294967294u, 1}},
    };
    // Sessions are not shared, so cases can reuse frame IDs. In the wrap cases 0 follows
    // 4294967295, which makes a 4294967295 that arrives after 0 late rather than far ahead.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        session.decoder.script = c.script;
        for (const auto& line : c.lines)
            EXPECT_EQ(session.run(line.token), line.events) << line.token;
        EXPECT_EQ(session.chain.chainBroken, c.brokenAfter);
        EXPECT_EQ(session.sink.shown, c.shown);
        // Every picture that came out was either shown or given back.
        if (session.chain.framesInFlight() == 0) {
            EXPECT_TRUE(session.kept.empty());
        }
    }
}

// Pictures that never came are said with their numbers, at most four times a second: a host may number its
// frames as it likes, and the losses between two lines are counted in the second.
TEST(PictureChain, LostPicturesAreSaidAtMostFourTimesASecond) {
    Session s;
    s.run("K10");
    s.run("12");
    s.run("R13");
    // 14 is lost at the same moment as the line about 11, so it is counted but not said. R13 had
    // mended the chain, which makes this a new loss.
    s.run("15");
    // One microsecond short of the interval, so 16 stays unsaid too. After one more, the loss of
    // 18 and 19 may be said, and that line carries 14 and 16 as the 2 more.
    s.now += PictureChain::lossSaidEveryMicros - 1;
    s.run("K17");
    s.now += 1;
    s.run("20");
    EXPECT_EQ(s.logs, (std::vector<std::string>{
                          "picture 11 did not come: waiting for a recovery point",
                          "pictures 18 to 19 did not come: waiting for a recovery point (2 more losses since "
                          "the last said)"}));
    // 11, 14, 16, then 18 and 19: pictures are counted whether or not a line was logged.
    EXPECT_EQ(s.chain.framesLost, 1 + 1 + 1 + 2);
}

TEST(PictureChain, CountsAndRecoveryNumbers) {
    Session s;
    // No picture has come out yet, so there is nothing a mere recovery point could build on.
    EXPECT_EQ(s.chain.feedback(false).needsKeyframe, true);
    s.run("K10");
    s.run("11");
    EXPECT_EQ(s.chain.recoverySeq, 0u);
    s.run("14"); // 12 and 13 lost
    EXPECT_EQ(s.chain.framesLost, 2);
    EXPECT_EQ(s.chain.recoverySeq, 1u);
    s.run("16"); // a further gap while broken does not ask again
    EXPECT_EQ(s.chain.framesLost, 3);
    EXPECT_EQ(s.chain.recoverySeq, 1u);
    // 14 and 16; the hole at 15 is what stops the catch-up later.
    EXPECT_EQ(s.chain.framesKeptAside(), 2u);

    auto fb = s.chain.feedback(false);
    EXPECT_TRUE(fb.needsRecovery);
    EXPECT_FALSE(fb.needsKeyframe); // 10 came out, so a recovery point will do
    EXPECT_EQ(fb.lastDecodedFrame, 11u);
    EXPECT_EQ(fb.recoverySeq, 1u);
    EXPECT_FALSE(s.chain.feedback(true).needsRecovery); // the reassembler is collecting one

    // A recovery point that cannot reach the newest (15 is missing) shows what it can and asks for another.
    s.run("R13");
    // R13 links up with 14, and of the two the newer is shown while 13 goes back to the decoder.
    // 16 stays aside.
    EXPECT_EQ(s.sink.shown.back(), 14u);
    EXPECT_EQ(s.chain.recoveries, 1);
    // K10 alone; R13 counts as a recovery but is no keyframe.
    EXPECT_EQ(s.chain.keyframes, 1);
    // R13 answered request 1 without closing the gap at 15, so a new number marks a new request.
    EXPECT_EQ(s.chain.recoverySeq, 2u);
    EXPECT_TRUE(s.chain.chainBroken);
    EXPECT_EQ(s.chain.framesKeptAside(), 1u);
    EXPECT_EQ(s.chain.lastDecoded, 14u);
    EXPECT_EQ(s.decoder.discarded, (std::vector<std::uint32_t>{13}));
}

TEST(PictureChain, StashKeepsTheNewest240) {
    Session s;
    // 2 to 242 are 241 frames, one more than the limit.
    for (std::uint32_t id = 2; id <= 242; ++id)
        s.run(std::to_string(id));
    EXPECT_EQ(s.chain.framesKeptAside(), PictureChain::stashLimit);
    // 2 was evicted, so a late keyframe 1 cannot chain on.
    s.run("K1");
    EXPECT_EQ(s.sink.shown, (std::vector<std::uint32_t>{1}));
    EXPECT_TRUE(s.chain.chainBroken);
    EXPECT_EQ(s.chain.framesKeptAside(), 240u);

    // Across the wrap the serially oldest goes, not the numerically smallest.
    Session w;
    // The IDs run from 0xFFFFFF80 across the wrap to 0x70, and the first of them is evicted. A
    // recovery at 0xFFFFFF7F therefore misses its successor and shows itself alone. Had 0 gone as
    // the smallest number, it would have caught up to 0xFFFFFFFF.
    for (std::uint32_t i = 0; i < 241; ++i)
        w.run(std::to_string(std::uint32_t(0xFFFFFF80u + i)));
    w.run("K4294967167"); // 0xFFFFFF7F, just before the first kept frame
    EXPECT_EQ(w.sink.shown, (std::vector<std::uint32_t>{0xFFFFFF7Fu}));
    Session w2;
    for (std::uint32_t i = 0; i < 241; ++i)
        w2.run(std::to_string(std::uint32_t(0xFFFFFF80u + i)));
    w2.run("K4294967168"); // 0xFFFFFF80 was evicted, so a recovery at 0xFFFFFF80 finds 0xFFFFFF81 onwards and
                           // reaches the newest
    EXPECT_FALSE(w2.chain.chainBroken);
    // 0xFFFFFF80 + 240 wraps to 0x70, the newest; the pictures before it are part of the catch-up
    // and not shown.
    EXPECT_EQ(w2.sink.shown, (std::vector<std::uint32_t>{0x70u}));
}

TEST(PictureChain, OutOfOrderAndUnknownAnswers) {
    Session s;
    s.run("K19");
    // Hold keeps a frame inside the decoder until release() answers for it, so the test sets the
    // order of answers.
    s.decoder.script = {{20, Answer::hold}, {21, Answer::hold}};
    s.run("20");
    s.run("21");
    EXPECT_EQ(s.chain.framesInFlight(), 2);
    s.events.clear();
    // The missing answer for 20 breaks the chain before 21 is judged, which is why the feedback
    // comes ahead of the drop. 21 builds on 20 and is not shown although it came out.
    s.decoder.release(21, true); // 20 is still outstanding: it counts as no picture first
    EXPECT_EQ(s.events, (std::vector<std::string>{"feedback", "drop 21"}));
    EXPECT_TRUE(s.chain.chainBroken);
    EXPECT_TRUE(s.chain.needsKeyframe);
    EXPECT_EQ(s.chain.framesInFlight(), 0);
    EXPECT_EQ(s.decoder.discarded, (std::vector<std::uint32_t>{21}));

    // A picture the chain is not waiting for still gets a Drop, so that it goes back to the
    // decoder. An unknown ID without a picture leaves nothing to return, hence no steps.
    EXPECT_EQ(s.chain.pictureCameOut(99, s.now), (PictureChain::Steps{picturestep::Drop{99}}));
    EXPECT_TRUE(s.chain.gaveNoPicture(99, s.now).empty());
}

TEST(PictureChain, ASilentDecoderIsStartedAgain) {
    Session s;
    s.run("K10");
    s.decoder.script = {{11, Answer::hold}};
    s.run("11");
    s.now += PictureChain::silentDecoderMicros;
    // 11 has arrived, so the beat reveals no loss. Nor does it count as a sign of life from the
    // decoder, since the silence still runs out one microsecond after the limit.
    EXPECT_EQ(s.run("idle11"), "");
    s.events.clear();
    // Exactly at the limit is not yet too long.
    s.perform(s.chain.timePassed(s.now));
    EXPECT_TRUE(s.events.empty());
    s.now += 1;
    s.perform(s.chain.timePassed(s.now));
    EXPECT_EQ(s.events, (std::vector<std::string>{"log", "reset", "feedback"}));
    EXPECT_EQ(s.logs.back(),
              "the decoder has said nothing for 1000 ms with 1 frame(s) inside it: starting it again");
    EXPECT_EQ(s.decoder.resets, 1);
    EXPECT_TRUE(s.chain.needsKeyframe);

    // Only spoiled units left: they are let go quietly.
    Session t;
    t.run("K10");
    t.decoder.script = {{11, Answer::hold}, {12, Answer::hold}};
    t.run("11");
    t.run("12");
    // The failure of 11 makes 12 useless whatever its answer, so its silence is no reason to start
    // the decoder again; after the limit the chain just stops counting it as in flight.
    t.decoder.release(11, false); // 12 is still in the decoder, behind a failure
    EXPECT_EQ(t.chain.framesInFlight(), 1);
    t.events.clear();
    t.now += PictureChain::silentDecoderMicros + 1;
    t.perform(t.chain.timePassed(t.now));
    EXPECT_TRUE(t.events.empty());
    EXPECT_EQ(t.chain.framesInFlight(), 0);
    EXPECT_EQ(t.decoder.resets, 0);
}

TEST(PictureChain, BacklogSkipsToTheNewest) {
    // Long enough to count as behind. The third such frame in a row triggers the skip, and K10,
    // which did not wait, is not among them.
    const std::uint64_t late = 300'000;
    Session s;
    s.run("K10");
    s.arrive(frame("11"), late);
    s.arrive(frame("12"), late);
    s.events.clear();
    // 13 is skipped as well: the events hold no show, and the chain waits for a later recovery
    // point.
    s.arrive(frame("13"), late);
    EXPECT_EQ(s.events, (std::vector<std::string>{"log", "behind", "feedback"}));
    EXPECT_EQ(s.logs.back(),
              "pictures are waiting 300 ms to be decoded (0.0 ms each): skipping to the newest");
    EXPECT_FALSE(s.chain.needsKeyframe); // nothing was in flight, so a recovery point will do
    EXPECT_EQ(s.run("R14"), "show 14, feedback");

    // With pictures in flight the decoder is reset and only a keyframe restarts.
    Session h;
    h.run("K10");
    h.decoder.script = {{11, Answer::hold}, {12, Answer::hold}};
    h.arrive(frame("11"), late);
    h.arrive(frame("12"), late);
    h.events.clear();
    // R13 could mend a broken chain, but 11 and 12 are still inside the decoder. The reset that
    // gets rid of them also takes away what R13 builds on, so it is passed over.
    h.arrive(frame("R13"), late);
    EXPECT_EQ(h.events, (std::vector<std::string>{"log", "behind", "reset", "feedback"}));
    EXPECT_TRUE(h.chain.needsKeyframe);
    EXPECT_EQ(h.chain.framesInFlight(), 0);
    EXPECT_EQ(h.run("K14"), "show 14, feedback");
}

TEST(PictureChain, FreezesAndTheSecond) {
    struct Case {
        std::uint64_t hostApart;
        std::string second; // next frame's token
        std::int64_t freezes;
    };
    // The local gap is 200 ms throughout. Against 150 ms at the host the extra 50 ms are
    // tolerated, while in the last case the gaps match and the missing 11 makes it a freeze.
    const Case cases[] = {
        {150'000, "11", 0},
        {20'000, "11", 1},   // 200 ms locally against 20 ms at the host
        {200'000, "R12", 1}, // a skipped frame ID after a stall
    };
    for (const auto& c : cases) {
        Session s;
        s.arrive(frame("K10", 5'000'000));
        s.now += 200'000;
        s.arrive(frame(c.second, 5'000'000 + c.hostApart));
        EXPECT_EQ(s.chain.freezes, c.freezes) << c.hostApart << " " << c.second;
    }

    Session s;
    s.run("K10");
    s.run("11");
    EXPECT_EQ(s.chain.second.frames, 2);
    // Whole payloads are counted, so the parameter sets in front of K10's picture are included.
    EXPECT_EQ(s.chain.second.bytes, std::int64_t(frame("K10").payload.size() + frame("11").payload.size()));
    // The sum of hostProcessingMicros, 1000 for each frame; the hostMicros stamps are 0 here.
    EXPECT_EQ(s.chain.second.hostMicros, 2000u);
    s.chain.startSecond();
    EXPECT_EQ(s.chain.second, PictureChain::Second{});
}
