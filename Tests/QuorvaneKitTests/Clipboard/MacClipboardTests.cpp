/*
 * Drives a clipboard watcher and a read-coalescing helper by hand, with a fake pasteboard in place
 * of the real one. The fixture gives the watcher two manual queues and a manual clock, so nothing
 * queued runs until a test drains it. A test puts items on the board, drains, then checks what the
 * change and note callbacks collected. The static write function is also called directly, without
 * queues.
 */
#include "QuorvaneKit/Clipboard/ClipboardRead.hpp"
#include "QuorvaneKit/Clipboard/MacClipboard.hpp"
#include "QuorvaneKit/Clipboard/OneReadAtATime.hpp"
#include "QuorvaneKit/Clipboard/PasteboardTypes.hpp"
#include "QuorvaneKit/Protocol/RichClipboard.hpp"
#include "Support/FakePasteboard.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using quorvane::testing::FakePasteboard;
namespace T = PasteboardTypes;

TEST(OneReadAtATime, ChangesAndAsksDuringAReadCostOneMoreRead) {
    // The completions are parked here, so the test decides when each read finishes and what can
    // arrive while it is still running.
    std::vector<std::function<void(std::optional<int>)>> pending;
    std::vector<bool> agains;
    std::vector<int> reported;
    OneReadAtATime<int> reads(
        [&](bool again, OneReadAtATime<int>::Completion done) {
            agains.push_back(again);
            pending.push_back(std::move(done));
        },
        [&](const int& v) { reported.push_back(v); });

    // The first call starts a read and the other three arrive while it runs. They fold into a
    // single repeat: value 1 is dropped, a second read starts with again set to true, and only its
    // value 2 is reported.
    reads.changed();
    reads.changed();
    reads.changed();
    reads.changed();
    ASSERT_EQ(pending.size(), 1u);
    pending[0](1); // dropped: changes arrived meanwhile
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(agains, (std::vector<bool>{false, true}));
    pending[1](2);
    EXPECT_EQ(reported, std::vector<int>{2});

    // Nine askers during one read: the oldest is answered with nothing at once, eight get the fresh result.
    std::vector<std::optional<int>> answers(9, -1);
    // This starts the third read, and the nine asks land during it. Its value 3 predates them, so
    // it is dropped and the fourth read's 4 goes to askers 1 to 8. The answers begin at -1 so that
    // being answered with nothing differs from not being answered yet.
    reads.changed();
    for (int i = 0; i < 9; ++i)
        reads.read([&answers, i](std::optional<int> v) { answers[i] = v; });
    EXPECT_EQ(answers[0], std::nullopt);
    pending[2](3);
    pending[3](4);
    for (int i = 1; i < 9; ++i)
        EXPECT_EQ(answers[i], 4);
    EXPECT_EQ(reported, (std::vector<int>{2, 4})); // the ask's fresh read is reported as a change too
}

// Holds one clipboard over a fake board and gathers its callbacks in changes and notes. The two
// queues are separate so that a test can let one run while the other stands still.
class MacClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock = std::make_shared<platform::ManualClock>();
        state = platform::ManualQueue::make("quorvane.clipboard", clock);
        reader = platform::ManualQueue::make("quorvane.clipboard.read", clock);
        board = std::make_shared<FakePasteboard>();
        make(false);
    }
    // The flag is static and would otherwise carry over into whichever test runs next.
    void TearDown() override { MacClipboard::holdBackSecrets = false; }
    // Replaces the clipboard but keeps the board, queues and collected results. The callbacks
    // belong to the instance, so they are set again each time.
    void make(bool rich) {
        clipboard = MacClipboard::make(board, rich, {state, reader});
        clipboard->setOnChange([this](const ClipboardContent& c) { changes.push_back(c); });
        clipboard->setOnNote([this](const std::string& n) { notes.push_back(n); });
    }
    // Work on one queue can post to the other, so both are drained in every pass until a pass runs
    // nothing.
    void drain() {
        while (state->drain() + reader->drain() > 0) {
        }
    }
    // Drains before returning because the callback writes to a local variable. An empty result
    // means the answer held nothing or no answer came.
    std::optional<ClipboardContent> ask() {
        std::optional<ClipboardContent> answer;
        clipboard->current([&](std::optional<ClipboardContent> c) { answer = std::move(c); });
        drain();
        return answer;
    }

    std::shared_ptr<platform::ManualClock> clock;
    std::shared_ptr<platform::ManualQueue> state, reader;
    std::shared_ptr<FakePasteboard> board;
    std::shared_ptr<MacClipboard> clipboard;
    std::vector<ClipboardContent> changes;
    std::vector<std::string> notes;
};

TEST_F(MacClipboardTest, ReportsUserCopiesButNotWhatItWroteOrWhatWasThereBefore) {
    board->copy({{T::plainText, toBytes("before")}});
    clipboard->start();
    // A second start must be harmless: the text copied beforehand still goes unreported.
    clipboard->start();
    drain();
    EXPECT_TRUE(changes.empty());

    clipboard->apply(ClipboardContent(std::string("from the peer")));
    drain();
    // The write did reach the board, so the empty change list below shows that it was recognised
    // as the clipboard's own.
    EXPECT_EQ(board->items.front().second, toBytes("from the peer"));
    EXPECT_TRUE(changes.empty());

    board->copy({{T::plainText, toBytes("mine")}});
    drain();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].text(), "mine");

    clipboard->stop();
    drain();
    board->copy({{T::plainText, toBytes("after stop")}});
    drain();
    EXPECT_EQ(changes.size(), 1u);
}

TEST_F(MacClipboardTest, PicturesAreHeldToTheLimitByPngThenJpeg) {
    const Bytes pngAtLimit = [] {
        Bytes b(ClipboardRead::limit, 0);
        const std::uint8_t sig[] = {0x89, 0x50, 0x4E, 0x47};
        std::copy(std::begin(sig), std::end(sig), b.begin());
        return b;
    }();
    // Items are set directly and start() is never called here, as ask() requests the read itself.
    board->items = {{T::png, pngAtLimit}};
    auto c = ask();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->data.size(), ClipboardRead::limit);

    // One byte over the limit is enough to reject the PNG and fall back to JPEG, which the fake
    // makes 1000 bytes long.
    auto tooBig = pngAtLimit;
    tooBig.push_back(0);
    board->items = {{T::png, tooBig}};
    board->jpegSize = 1000;
    c = ask();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->data, Bytes(1000, 0x42)); // re-encoded as JPEG
    board->jpegSize.reset();

    board->items = {{T::tiff, toBytes("II*")}};
    c = ask();
    ASSERT_TRUE(c);
    // The prefix comes from the fake's conversion, showing that the TIFF was turned into PNG and
    // not passed on as it was.
    EXPECT_EQ(toString(c->data), "PNG:II*");

    // Both encodings are now one byte too large, so no form is left to share and a note says why.
    board->items = {{T::tiff, toBytes("II*")}};
    board->pngSize = ClipboardRead::limit + 1;
    board->jpegSize = ClipboardRead::limit + 1;
    EXPECT_FALSE(ask());
    EXPECT_EQ(notes.back(), "clipboard change not shared: the image is larger than 3 MB");
}

TEST_F(MacClipboardTest, SecretsAreSharedUnlessHeldBack) {
    // The mark is carried only by rich content, so the plain clipboard from SetUp is replaced.
    make(true);
    board->items = {{T::plainText, toBytes("hunter2")}, {T::concealed, {}}};
    auto c = ask();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->rich());
    EXPECT_TRUE(c->rich()->concealed);

    MacClipboard::holdBackSecrets = true;
    clipboard->start();
    drain();
    board->copy({{T::plainText, toBytes("hunter2")}, {T::concealed, {}}});
    // Taken after the copy but before the drain, so any read caused by noticing the change would
    // raise the count.
    const auto readsBefore = board->reads;
    drain();
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(board->reads, readsBefore); // held back without reading the text at all
    EXPECT_EQ(
        notes.back(),
        "clipboard change not shared: it was marked as a password by the app that copied it, and those are "
        "held back");

    // The concealed flag travels back: what the peer sends with it is written with the mark.
    RichClipboard rich;
    rich.plain = "hunter2";
    rich.concealed = true;
    // Holding back is still switched on here, yet the write goes through: it limits what is
    // shared, not what is received.
    clipboard->apply(ClipboardContent(rich));
    drain();
    EXPECT_EQ(board->types(), (std::vector<std::string>{T::plainText, T::concealed}));
}

TEST_F(MacClipboardTest, WritesOnlyWhatIsSafeAndWhole) {
    // In order: bytes that are not valid UTF-8, an image in a format that is not accepted, a kind
    // that carries no content, rich data that does not decode, and text one byte over the limit.
    const std::vector<ClipboardContent> refused = {
        ClipboardContent(ClipboardContent::Kind::text, Bytes{0xff, 0xfe}),
        ClipboardContent(ClipboardContent::Kind::image, toBytes("GIF89a")),
        ClipboardContent(ClipboardContent::Kind::request, {}),
        ClipboardContent(ClipboardContent::Kind::rich, toBytes("junk")),
        ClipboardContent(ClipboardContent::Kind::text, Bytes(ClipboardRead::limit + 1, 'a')),
    };
    for (const auto& c : refused)
        EXPECT_FALSE(MacClipboard::write(c, *board)) << c.summary();
    // A refusal must come before the board is touched, or the user's clipboard would be lost for
    // nothing.
    EXPECT_EQ(board->count, 0);

    EXPECT_TRUE(MacClipboard::write(
        ClipboardContent(ClipboardContent::Kind::image, Bytes{0xFF, 0xD8, 0xFF, 0}), *board));
    EXPECT_EQ(board->types(), std::vector<std::string>{T::jpeg});

    // The scheme decides only whether the URL type is added. For all four links the write
    // succeeds, so a dropped URL does not fail the rest.
    for (const auto& [link, kept] : std::vector<std::pair<std::string, bool>>{{"https://example.org/", true},
                                                                              {"mailto:a@b.c", true},
                                                                              {"javascript:alert(1)", false},
                                                                              {"ssh://host/", false}}) {
        RichClipboard rich;
        rich.plain = link;
        rich.url = link;
        ASSERT_TRUE(MacClipboard::write(ClipboardContent(rich), *board));
        const auto types = board->types();
        EXPECT_EQ(std::find(types.begin(), types.end(), T::url) != types.end(), kept) << link;
    }
}

TEST_F(MacClipboardTest, ASlowReadIsNamed) {
    board->items = {{T::plainText, toBytes("slow")}};
    std::optional<ClipboardContent> answer;
    clipboard->current([&](std::optional<ClipboardContent> c) { answer = std::move(c); });
    // Only the state queue is drained, which leaves the read waiting on the other one like a
    // program that does not answer. Using ask() would finish it at once.
    state->drain();
    clock->advance(std::chrono::milliseconds(2100));
    state->drain();
    EXPECT_EQ(notes.back(),
              "still waiting to read the clipboard after 2 s (the program that holds it is slow to answer)");
    // The read now completes at the advanced time, so the measured duration is the full 2100 ms,
    // and the late answer is still delivered.
    reader->drain();
    state->drain();
    ASSERT_TRUE(answer);
    EXPECT_EQ(notes.back(), "reading the clipboard took 2100 ms");
}
