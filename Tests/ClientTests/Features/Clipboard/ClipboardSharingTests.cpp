/*
 * Runs the client model against a host end and a pasteboard held in memory, and checks what
 * crosses between them: clipboard contents, typed text and, in the last test, the keeping of the
 * last screen. A test calls begin() to build the model, then connect() to pair, dial and answer as
 * the host would. Work sits on manual queues until settle() drains them or wait() moves the clock,
 * so a check made before either sees only what the call did on the spot. The host's messages go in
 * through hostSends(), and what the client sent is read back from hostEnd.
 */
#include "ClientTests/Model/ModelFixture.hpp"

#include "QuorvaneKitTests/Session/ClientSessionFixture.hpp"
#include "Support/FakePasteboard.hpp"

#include "QuorvaneKit/Protocol/Clipboard.hpp"
#include "QuorvaneKit/Protocol/InputEvent.hpp"

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;
using quorvane::testing::FakeDatagrams;
using quorvane::testing::FakePasteboard;
using quorvane::testing::HostEnd;
using quorvane::testing::TempFolder;
using Phase = ClientSession::Phase;

namespace {

Bytes utf8(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The model with a session that dials an in-memory host, and a clipboard in memory.
struct ClientModelClipboard : ModelFixture {
    TempFolder guardFolder;
    DeviceKey hostKey;
    // The host, clipboard and reader queues take main's clock, so time that wait() adds on main
    // also counts for work delayed on them.
    std::shared_ptr<platform::ManualQueue> hostQ = platform::ManualQueue::make("host", main->clock());
    std::shared_ptr<platform::ManualQueue> clipboardQ = platform::ManualQueue::make("clip", main->clock());
    std::shared_ptr<platform::ManualQueue> readerQ = platform::ManualQueue::make("read", main->clock());
    std::shared_ptr<HostEnd> hostEnd = std::make_shared<HostEnd>(
        hostKey, std::make_shared<HandshakeReplayGuard>(guardFolder / "replay"), hostQ);
    std::shared_ptr<FakeDatagrams> datagrams = std::make_shared<FakeDatagrams>();
    std::shared_ptr<FakePasteboard> board = std::make_shared<FakePasteboard>();
    std::shared_ptr<ClientModel> model;

    // Disconnects while the queues can still be drained, then drains again after the model is
    // gone, so work posted by either step runs before the base fixture comes down. The model is
    // null when a test ends before begin().
    void TearDown() override {
        if (model) model->connection()->disconnect();
        settle();
        model.reset();
        settle();
        ModelFixture::TearDown();
    }

    // The model does not exist until this has run, so settings are changed after it. The connector
    // and datagrams are set first, which makes the in-memory host the one that is dialled.
    void begin(std::vector<std::string> arguments = {}) {
        sessionConnector = hostEnd;
        sessionDatagrams = datagrams;
        auto env = environment(std::move(arguments));
        env.pasteboard = [this] { return board; };
        env.clipboardQueues = {clipboardQ, readerQ};
        model = ClientModel::make(std::move(env));
    }
    // Work on one queue may post to another, so every round drains all five and the loop ends at
    // the first round that ran nothing. The limit of 50 rounds keeps queues that go on feeding
    // each other from hanging the test.
    void settle() {
        for (int i = 0; i < 50; ++i)
            if (sessionQueue->drain() + hostQ->drain() + main->drain() + clipboardQ->drain() +
                    readerQ->drain() ==
                0)
                break;
    }
    void wait(double seconds) {
        main->advance(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
        settle();
    }
    // Pairs "Studio" under the host's real public key, dials it and plays the host's
    // acknowledgement by hand. The capabilities and permissions given here are what the client
    // believes about the host. A failed ASSERT leaves only this helper, not the test that called
    // it.
    void connect(Capabilities capabilities = Capabilities::clipboard,
                 std::optional<DevicePermissions> permissions = std::nullopt) {
        model->savedHosts()->setPaired({SavedHost("Studio", hostKey.publicKeyBytes(), {"10.0.0.5"})});
        model->connection()->connect("Studio");
        wait(0.35);
        ASSERT_TRUE(hostEnd->channel);
        hostEnd->channel->send(studioAck(capabilities, permissions));
        settle();
        ASSERT_EQ(model->connection()->phase(), Phase::connected());
    }
    // Keeps the session alive while time passes: a media datagram once (so the picture watch is content) and
    // a control message every second.
    void passWhileAlive(double seconds) {
        if (!mediaSeen) {
            PacketSealer sealer{Bytes(32, 2)};
            datagrams->media->deliver(sealer.seal(MediaHeader(77, MediaKind::idle).datagram({})));
            mediaSeen = true;
        }
        // Steps are at most one second: 10.5 gives ten full steps and one of 0.5, with a control
        // message after each of the eleven.
        for (double passed = 0; passed < seconds; passed += 1) {
            wait(std::min(1.0, seconds - passed));
            hostSends(StreamInfo{});
        }
    }
    bool mediaSeen = false;
    void hostSends(const ControlMessage& message) {
        hostEnd->channel->send(message);
        settle();
    }
    // Reading takes nothing away, so counts run from the start of the test and an unchanged size
    // means that nothing more was sent.
    std::vector<ClipboardContent> sentClipboards() const { return hostEnd->all<ClipboardContent>(); }
    std::vector<InputEvent> inputs() const { return hostEnd->all<InputEvent>(); }
    // No plain text on the pasteboard gives nullopt, which differs from an empty text.
    std::optional<std::string> localText() {
        auto bytes = board->data(platform::PasteboardTypes::plainText);
        if (!bytes) return std::nullopt;
        return std::string(bytes->begin(), bytes->end());
    }
};

TEST_F(ClientModelClipboard, LocalCopiesGoToTheHostOnceAndEchoesStayHome) {
    begin();
    connect();
    board->copy({{platform::PasteboardTypes::plainText, utf8("hello")}});
    settle();
    ASSERT_EQ(sentClipboards().size(), 1u);
    EXPECT_EQ(sentClipboards()[0].text(), "hello");
    EXPECT_EQ(model->notices()->notice(), "Clipboard sent to the computer");
    // The same text copied again is not sent again.
    board->copy({{platform::PasteboardTypes::plainText, utf8("hello")}});
    settle();
    EXPECT_EQ(sentClipboards().size(), 1u);

    // The host's clipboard lands here and is not sent back.
    hostSends(ClipboardContent(std::string_view("from the host")));
    EXPECT_EQ(localText(), "from the host");
    EXPECT_EQ(model->notices()->notice(), "Clipboard from the computer: " +
                                              ClipboardContent(std::string_view("from the host")).summary());
    // Writing the host's text changed the local pasteboard too. The count staying at 1 shows that
    // this change was not taken for a local copy.
    EXPECT_EQ(sentClipboards().size(), 1u);
}

// With automatic sharing off, local copies stay here and host clipboards are ignored, except for
// an answer that follows a request in time.
TEST_F(ClientModelClipboard, WithoutAutoSharingOnlyAnAnswerWithinTenSecondsIsTaken) {
    begin();
    model->settings()->setClipboardAuto(false);
    connect();
    board->copy({{platform::PasteboardTypes::plainText, utf8("mine")}});
    settle();
    EXPECT_TRUE(sentClipboards().empty());
    hostSends(ClipboardContent(std::string_view("unasked")));
    EXPECT_EQ(localText(), "mine");

    model->clipboard()->getHostClipboard();
    settle();
    ASSERT_EQ(sentClipboards().size(), 1u);
    // A request travels as a ClipboardContent of its own kind, so it counts among the sent
    // clipboards.
    EXPECT_EQ(sentClipboards()[0].kind, ClipboardContent::Kind::request);
    passWhileAlive(3);
    hostSends(ClipboardContent(std::string_view("answer")));
    EXPECT_EQ(localText(), "answer");

    model->clipboard()->getHostClipboard();
    // Half a second past the ten allowed. The session is kept alive and checked below, so the late
    // text is refused for its lateness and not for a lost connection.
    passWhileAlive(10.5);
    ASSERT_EQ(model->connection()->phase(), Phase::connected());
    hostSends(ClipboardContent(std::string_view("late")));
    EXPECT_EQ(localText(), "answer");
}

TEST_F(ClientModelClipboard, SendingOnRequestAndItsRefusals) {
    begin();
    // Not connected yet: the refusal is worded as for a host without clipboard sharing.
    model->clipboard()->sendClipboardNow();
    EXPECT_EQ(model->notices()->notice(), "That computer does not share its clipboard");
    connect(Capabilities::clipboard);
    model->clipboard()->sendClipboardNow();
    settle();
    EXPECT_EQ(model->notices()->notice(), "Nothing to send: the clipboard has no text or image (up to 3 MB)");
    board->items = {{platform::PasteboardTypes::plainText, utf8("asked")}};
    // Automatic sharing goes off before any queue runs, so the one clipboard that arrives comes
    // from the request, which works without it.
    model->settings()->setClipboardAuto(false);
    model->clipboard()->sendClipboardNow();
    settle();
    ASSERT_EQ(sentClipboards().size(), 1u);
    EXPECT_TRUE(logged("clipboard: sent to the host on request (" + sentClipboards()[0].summary() + ")"));

    // Permissions can change during a session. Both refusals below are noticed within the call
    // itself, with no settle() before the checks.
    hostSends(DevicePermissions(true, false, false, true, true, true, true));
    model->clipboard()->sendClipboardNow();
    EXPECT_EQ(model->notices()->notice(),
              "That computer does not let this device put things on its clipboard");
    model->clipboard()->getHostClipboard();
    EXPECT_EQ(model->notices()->notice(), "That computer does not let this device get its clipboard");
}

// With 41 characters the first 40 go out inside typeOnHost, leaving 1. The next piece leaves 0,
// and one more turn ends the typing: a count of 0 is still typing, while nullopt means that none
// is under way.
TEST_F(ClientModelClipboard, TypingGoesInPiecesOfFortyCharacters) {
    begin();
    connect();
    const std::string text(41, 'a');
    model->clipboard()->typeOnHost(text);
    EXPECT_EQ(model->clipboard()->typingLeft(), 1u);
    wait(0.03);
    EXPECT_EQ(model->clipboard()->typingLeft(), 0u);
    wait(0.03);
    EXPECT_EQ(model->clipboard()->typingLeft(), std::nullopt);
    EXPECT_EQ(model->notices()->notice(), "Typed");
    auto expected = InputEvent::typingEvents(std::string(40, 'a'));
    expected.push_back(InputEvent::text("a"));
    EXPECT_EQ(inputs(), expected);
    EXPECT_TRUE(logged("clipboard: typing 41 characters on the host"));
}

TEST_F(ClientModelClipboard, LineBreaksAndLongTextsWaitForConfirmation) {
    begin();
    connect();
    // A line break makes even three characters wait: the text is held in typingToConfirm and
    // nothing is sent until startTyping, which also clears it.
    model->clipboard()->typeOnHost("a\nb");
    EXPECT_EQ(model->clipboard()->typingToConfirm(), "a\nb");
    EXPECT_TRUE(inputs().empty());
    model->clipboard()->startTyping(*model->clipboard()->typingToConfirm());
    settle();
    EXPECT_EQ(inputs(), InputEvent::typingEvents("a\nb"));
    EXPECT_FALSE(model->clipboard()->typingToConfirm());

    // 20,001 characters are refused outright, while 1,001 only wait for confirmation.
    model->clipboard()->typeOnHost(std::string(20'001, 'x'));
    EXPECT_EQ(model->notices()->notice(), "Too long to type (20001 characters)");
    model->clipboard()->typeOnHost(std::string(1'001, 'x'));
    EXPECT_TRUE(model->clipboard()->typingToConfirm());
    model->clipboard()->typeOnHost("");
    EXPECT_EQ(model->notices()->notice(), "Nothing to type: the clipboard has no text");

    // startTyping asks no confirmation. Its first piece of 40 goes at once, so 340 leaves 300, and
    // as no time passes before the stop, the log names the same 300.
    model->clipboard()->startTyping(std::string(340, 'y'));
    EXPECT_EQ(model->clipboard()->typingLeft(), 300u);
    model->clipboard()->stopTyping();
    EXPECT_TRUE(logged("clipboard: typing stopped with 300 characters to go"));
    EXPECT_EQ(model->notices()->notice(), "Stopped typing");
    EXPECT_EQ(model->clipboard()->typingLeft(), std::nullopt);
}

TEST_F(ClientModelClipboard, HandsOffSendsNeitherClipboardNorTyping) {
    begin();
    connect();
    model->connection()->setWatchOnly(true);
    board->copy({{platform::PasteboardTypes::plainText, utf8("secret plans")}});
    settle();
    EXPECT_TRUE(sentClipboards().empty());
    model->clipboard()->typeOnHost("hi");
    EXPECT_EQ(model->notices()->notice(), "Hands Off: that did not go to the computer");
    // The client's own switch goes off before the host limits the device, so the second notice can
    // only come from the host's permissions.
    model->connection()->setWatchOnly(false);

    hostSends(DevicePermissions::watchOnly);
    model->clipboard()->typeOnHost("hi");
    EXPECT_EQ(model->notices()->notice(), "That computer lets this device watch only");
    // Covers both attempts above: neither "hi" reached the host.
    EXPECT_TRUE(inputs().empty());
}

TEST_F(ClientModelClipboard, NoWatcherWhenTheHostDoesNotShare) {
    begin();
    connect(Capabilities::hevc);
    board->copy({{platform::PasteboardTypes::plainText, utf8("stays")}});
    settle();
    EXPECT_TRUE(sentClipboards().empty());
    // Stronger than an empty send list: the pasteboard's contents were not even read.
    EXPECT_EQ(board->reads, 0u);
}

// The same live session serves the last-screen keeping, which needs a session that showed pictures.
TEST_F(ClientModelClipboard, TheLastScreenIsKeptWhileConnectedAndOnceMoreAtTheEnd) {
    begin();
    // Records the ids it is called with, and checks that the session can still name its host at
    // each call, including the one made at the end.
    struct Keeper : ConnectionSteps {
        std::vector<std::string> kept;
        void keepLastScreen(const std::shared_ptr<ClientSession>& session, const std::string& id) override {
            EXPECT_EQ(session->hostName(), "Studio");
            kept.push_back(id);
        }
    };
    const auto keeper = std::make_shared<Keeper>();
    auto& kept = keeper->kept;
    model->connection()->steps().add(keeper);
    // Without a session there is nothing to keep, so the step is not called.
    model->connection()->keepLastScreenNow();
    EXPECT_TRUE(kept.empty());
    connect();
    passWhileAlive(1);
    const auto id = model->savedHosts()->paired()[0].id();
    model->connection()->keepLastScreenNow();
    EXPECT_EQ(kept, std::vector<std::string>{id});
    // Disconnecting keeps the screen once more by itself, giving the second id. The call after it
    // finds no session and adds nothing.
    model->connection()->disconnect();
    settle();
    EXPECT_EQ(kept, (std::vector<std::string>{id, id}));
    model->connection()->keepLastScreenNow();
    EXPECT_EQ(kept.size(), 2u);
}

} // namespace
