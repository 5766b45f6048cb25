/*
 * Checks that silencing can be undone for every owner, output and crash in these tests, using fake
 * speakers and a record kept in a file. Owners silence and release by address, and the silencer
 * mutes, turns down or diverts the current output and notes what it did. An entry leaves the
 * record once its undoing succeeds or its output is gone, so a later silencer over the same record
 * can finish the work. The tests read the result from the fake devices, from hasLeftovers() and
 * from the captured log.
 */
#include "HostLogCapture.hpp"

#include "Host/Input/SpeakerSilencer.hpp"

#include "Support/FakeSpeakers.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::host;
using Device = platform::FakeSpeakers::Device;

namespace {

struct SilencerFixture : ::testing::Test {
    // Must stay first: the record's path is taken from this object's folder.
    quorvane::testing::HostLogCapture log;
    std::shared_ptr<platform::Defaults> record =
        std::make_shared<platform::Defaults>(log.folder.path() / "host.json");
    std::shared_ptr<platform::FakeSpeakers> speakers = std::make_shared<platform::FakeSpeakers>();
    std::shared_ptr<SpeakerSilencer> silencer = SpeakerSilencer::make(speakers, record);
    // Only the addresses matter; they stand for two separate owners.
    int first = 0, second = 0;

    void SetUp() override {
        speakers->devices["builtin"] = Device{"Built-in speakers"};
        // This output cannot be muted, so it is silenced by setting its volume to 0, and 0.35 is
        // what must come back.
        speakers->devices["phones"] = Device{"Headphones", /*canMute=*/false, false, 0.35};
        speakers->current = "builtin";
    }
    // Indexing adds a default device when the id is unknown, so ask only about ids that are
    // present.
    bool muted(const std::string& id) { return speakers->devices[id].muted; }
};

} // namespace

TEST_F(SilencerFixture, SilenceLastsUntilTheLastOwnerLetsGo) {
    silencer->silence(&first);
    silencer->silence(&second);
    EXPECT_TRUE(muted("builtin"));
    EXPECT_TRUE(silencer->hasLeftovers());
    silencer->release(&first);
    // One owner remains, so the first release must not unmute.
    EXPECT_TRUE(muted("builtin"));
    silencer->release(&second);
    EXPECT_FALSE(muted("builtin"));
    EXPECT_FALSE(silencer->hasLeftovers());
    EXPECT_TRUE(log.has("speakers: muted Built-in speakers for the session"));
    EXPECT_TRUE(log.has("speakers: unmuted Built-in speakers"));
}

TEST_F(SilencerFixture, AnOutputTheUserMutedStaysMuted) {
    // Muted before the silencer acts, so the release has nothing of its own to undo.
    speakers->devices["builtin"].muted = true;
    silencer->silence(&first);
    silencer->release(&first);
    EXPECT_TRUE(muted("builtin"));
    EXPECT_TRUE(log.has("speakers: Built-in speakers is already muted; leaving it"));
}

TEST_F(SilencerFixture, SwitchingOutputsSilencesTheNewOneAndRestoresEachToItsOwnState) {
    silencer->silence(&first);
    // The switch alone silences the new output; the owner does not call silence again.
    speakers->switchTo("phones");
    EXPECT_EQ(speakers->devices["phones"].volume, 0);
    silencer->release(&first);
    EXPECT_FALSE(muted("builtin"));
    EXPECT_DOUBLE_EQ(speakers->devices["phones"].volume, 0.35);
    EXPECT_TRUE(log.has("speakers: volume of Headphones back to 35%"));
}

TEST_F(SilencerFixture, AfterACrashTheRecordIsPutBackAndGoneOutputsAreDropped) {
    silencer->silence(&first);
    speakers->switchTo("phones");
    speakers->devices.erase("phones");
    // A new run over the same record.
    auto next = SpeakerSilencer::make(speakers, std::make_shared<platform::Defaults>(record->file()));
    // Two entries were recorded, one for each output. The built-in one is unmuted and the erased
    // one is dropped, which empties the record.
    EXPECT_TRUE(next->hasLeftovers());
    next->restoreLeftovers();
    EXPECT_FALSE(muted("builtin"));
    EXPECT_FALSE(next->hasLeftovers());
    EXPECT_TRUE(log.has("speakers: the last run left them silenced; restoring"));
    EXPECT_TRUE(log.has("speakers: output phones is gone; nothing to restore"));
}

TEST_F(SilencerFixture, AnEntryStaysOnRecordUntilItsUndoingIsConfirmed) {
    silencer->silence(&first);
    // With the server out of reach the unmute cannot be confirmed, so the entry outlives its last
    // owner.
    speakers->reachable = false;
    silencer->release(&first);
    EXPECT_TRUE(silencer->hasLeftovers());
    speakers->reachable = true;
    speakers->devices["builtin"].failWrites = true;
    // The server answers again but the write fails, which must keep the entry just the same.
    silencer->releaseAll();
    EXPECT_TRUE(silencer->hasLeftovers());
    EXPECT_TRUE(log.has("speakers: could not unmute Built-in speakers; it stays on record"));
    speakers->devices["builtin"].failWrites = false;
    // Works with no owner left, because it goes by the record.
    silencer->restoreLeftovers();
    EXPECT_FALSE(muted("builtin"));
    EXPECT_FALSE(silencer->hasLeftovers());
}

TEST_F(SilencerFixture, AFailedMuteIsNotRecorded) {
    speakers->devices["builtin"].failWrites = true;
    silencer->silence(&first);
    EXPECT_FALSE(silencer->hasLeftovers());
    EXPECT_TRUE(log.has("speakers: could not mute Built-in speakers"));
}

// Where muting would also silence the session's own recording, the sound is diverted: never muted, each
// output given back, and the quiet output removed once nothing is diverted, also after a crash whose
// output has since gone.
TEST_F(SilencerFixture, ADivertingServerIsNeverMutedAndEveryOutputIsGivenBack) {
    speakers->diverting = true;
    silencer->silence(&first);
    speakers->switchTo("phones");
    EXPECT_EQ(speakers->divertedFrom, (std::set<std::string>{"builtin", "phones"}));
    EXPECT_FALSE(muted("builtin"));
    EXPECT_DOUBLE_EQ(speakers->devices["phones"].volume, 0.35);
    silencer->release(&first);
    EXPECT_TRUE(speakers->divertedFrom.empty());
    // Two outputs were diverted, but the shared quiet output is removed once, after the last is
    // given back.
    EXPECT_EQ(speakers->diversionsEnded, 1);
    EXPECT_FALSE(silencer->hasLeftovers());
    EXPECT_TRUE(log.has("speakers: Headphones plays again"));

    // A crash left the record; the output is gone by the next start.
    speakers->current = "builtin";
    silencer->silence(&second);
    speakers->devices.erase("builtin");
    auto nextRun = SpeakerSilencer::make(speakers, record);
    nextRun->restoreLeftovers();
    EXPECT_TRUE(log.has("speakers: output builtin is gone; nothing to restore"));
    // The second removal happens although the diverted output no longer exists.
    EXPECT_EQ(speakers->diversionsEnded, 2);
    EXPECT_FALSE(nextRun->hasLeftovers());
}

// The sound server killed and started again under a session: the new server's default output is the
// speakers again, with nothing diverted; they are silenced again at once, and given back at the end.
TEST_F(SilencerFixture, ASoundServerStartedAgainIsSilencedAgain) {
    speakers->diverting = true;
    silencer->silence(&first);
    ASSERT_EQ(speakers->divertedFrom, (std::set<std::string>{"builtin"}));
    speakers->restartServer();
    // The restart had emptied this set, so finding the output here shows it was diverted a second
    // time without a new silence call.
    EXPECT_EQ(speakers->divertedFrom, (std::set<std::string>{"builtin"}));
    EXPECT_TRUE(log.has("speakers: Built-in speakers silenced again (the sound server was started again)"));
    silencer->release(&first);
    EXPECT_TRUE(speakers->divertedFrom.empty());
    EXPECT_FALSE(silencer->hasLeftovers());
}

TEST_F(SilencerFixture, ADiversionTheServerRefusesIsNotRecorded) {
    speakers->diverting = true;
    // The same switch that makes a mute fail also makes the fake refuse a diversion.
    speakers->devices["builtin"].failWrites = true;
    silencer->silence(&first);
    EXPECT_FALSE(silencer->hasLeftovers());
    EXPECT_TRUE(log.has("speakers: could not move what plays away from Built-in speakers; it keeps playing"));
}
