#include "ClientSessionFixture.hpp"
#include "QuorvaneKit/Session/SessionChoicesNotice.hpp"

#include "QuorvaneKit/Base/PeerText.hpp"
#include "QuorvaneKit/Pairing/HostReach.hpp"
#include "QuorvaneKit/Protocol/KeyCodes.hpp"

namespace quorvane::testing {
namespace {

using Case = ClientSession::Phase::Case;
using EndKind = ClientSession::EndKind;

// With an empty route list there is nothing to dial, so start itself leads to the ending. The
// decoder must still be stopped on this early way out, where no channel was ever opened.
TEST_F(ClientSessionTest, WithoutRoutesEndsRefusedAndNeverDials) {
    start(startArgs({}));
    EXPECT_EQ(endReason(),
              "No address is known for Studio. Connect on the same network as it, or pair with it again.");
    EXPECT_EQ(session->endKind(), EndKind::refused);
    EXPECT_FALSE(host->channel);
    EXPECT_TRUE(decoder->stopped);
}

TEST_F(ClientSessionTest, HelloAsksForWhatThisDeviceCanDo) {
    decoder->abilitiesGiven = {true, false, false};
    auto args = startArgs();
    args.chroma444 = true;
    // Just the first choice is set. The comparison below covers the unset ones too, so they must
    // travel as unset and not as false.
    args.sessionChoices = SessionChoices{true, std::nullopt, std::nullopt};
    args.ownDisplay = true;
    start(args);

    const auto hellos = host->all<Hello>();
    ASSERT_EQ(hellos.size(), 1u);
    const Hello& hello = hellos[0];
    EXPECT_EQ(hello.version, 2);
    // The whole set is compared, so gaining or losing any capability fails here. Audio belongs to
    // it because this device has sound; the next test turns that off and expects it gone.
    const Capabilities expected = Capabilities::hevc | Capabilities::ltrRecovery | Capabilities::input |
                                  Capabilities::liveResize | Capabilities::localCursor |
                                  Capabilities::clipboard | Capabilities::richClipboard |
                                  Capabilities::devicePermissions | Capabilities::audio | Capabilities::fec |
                                  Capabilities::windowBar | Capabilities::appMenus;
    EXPECT_EQ(hello.capabilities, expected);
    EXPECT_EQ(hello.clientName, "Test iPhone");
    EXPECT_EQ(hello.chroma444, false); // asked, but the decoder cannot
    EXPECT_EQ(hello.scalePercent, 100);
    EXPECT_EQ(hello.sessionChoices, args.sessionChoices);
    EXPECT_EQ(hello.ownDisplay, true);
    EXPECT_FALSE(hello.secondDisplay);
    EXPECT_TRUE(logged("secure channel to Studio by 10.0.0.5"));
    EXPECT_EQ(session->routesTried(), std::vector<std::string>{"10.0.0.5"});
}

TEST_F(ClientSessionTest, SecondDisplayAsksNoChoices) {
    withSound = false;
    auto args = startArgs();
    // The two wishes that follow are set on purpose: for a second display they must be left out of
    // the Hello, and the session must then report that it asked for no choices.
    args.secondDisplay = true;
    args.ownDisplay = true;
    args.sessionChoices = SessionChoices{true, true, std::nullopt};
    start(args);
    const auto hello = host->all<Hello>().at(0);
    EXPECT_EQ(hello.secondDisplay, true);
    EXPECT_FALSE(hello.sessionChoices);
    EXPECT_FALSE(hello.ownDisplay);
    EXPECT_FALSE(hello.capabilities.contains(Capabilities::audio));
    EXPECT_FALSE(session->askedSessionChoices());

    auto a = ack();
    a.secondDisplay = true;
    // The host answers with choices that were not asked for. They must not show up as applied
    // choices on a second display.
    a.sessionChoices = SessionChoices{true, std::nullopt, std::nullopt};
    hostSends(a);
    EXPECT_TRUE(session->isSecondDisplay());
    EXPECT_FALSE(session->appliedSessionChoices());
    EXPECT_TRUE(logged("the host made this device a second display"));
}

// What the host did not apply of the asked choices is said in one sentence, before the rest of the answer.
TEST_F(ClientSessionTest, ChoicesTheHostDidNotApplyAreSaidBeforeTheRestOfItsAnswer) {
    auto args = startArgs();
    args.sessionChoices = SessionChoices{true, true, SessionEndAction::lock};
    start(args);
    auto a = ack();
    // A host that cannot darken its screen: the rest applied as asked.
    a.moreCapabilities = MoreCapabilities::privacyMode | MoreCapabilities::sessionEndChoice;
    // Only the first choice differs from what was asked (true became false), so the sentence names
    // one thing and leaves out the two that match.
    a.sessionChoices = SessionChoices{false, true, SessionEndAction::lock};
    hostSends(a);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], "not applied: Studio did not allow: a dark screen.");
    EXPECT_EQ(events[1], "inputAllowed");
}

// Calls the text function directly, so the wording can be checked for combinations that would be
// tedious to reach through a session. No sentence at all, not an empty one, is expected when
// nothing was missed.
TEST(SessionChoicesNotice, TheSentenceNamesWhatWasNotApplied) {
    const MoreCapabilities current = MoreCapabilities::privacyMode | MoreCapabilities::sessionEndChoice;
    const SessionChoices all{true, true, SessionEndAction::lock};
    struct Case {
        // An unset choice means no wish. In the row asking for {false, unset, unset}, the host
        // applied {true, false, lock}, yet only the screen is named: the other two were not asked
        // for, so their values are no mismatch.
        std::optional<SessionChoices> asked, applied;
        MoreCapabilities caps;
        // When set, the sentence about leaving the display as it is gets added after the one about
        // refused choices. If the host also lacks the privacy capabilities, the display sentence
        // stands alone in place of the privacy mode one, so the owner does not read twice that the
        // host is too old.
        bool ownDisplay;
        std::optional<std::string> sentence;
    };
    const Case cases[] = {
        {all, all, current, false, std::nullopt},
        {std::nullopt, std::nullopt, current, false, std::nullopt},
        {all, SessionChoices{false, false, SessionEndAction::nothing}, current, false,
         "Studio did not allow: a dark screen, blocking its keyboard and mouse and what it does at the end."},
        {SessionChoices{false, std::nullopt, std::nullopt},
         SessionChoices{true, false, SessionEndAction::lock}, current, false,
         "Studio did not allow: a lit screen."},
        {all, std::nullopt, MoreCapabilities(), false, "Studio's Quorvane Host is too old for privacy mode."},
        {std::nullopt, std::nullopt, current, true,
         "Studio's Quorvane Host is too old to leave its display as it is."},
        {all, SessionChoices{true, true, SessionEndAction::nothing}, current, true,
         "Studio did not allow: what it does at the end. Studio's Quorvane Host is too old to leave its "
         "display "
         "as it is."},
        {all, std::nullopt, MoreCapabilities(), true,
         "Studio's Quorvane Host is too old to leave its display as it is."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SessionChoicesNotice::text("Studio", c.asked, c.applied, c.caps, c.ownDisplay), c.sentence);
}

TEST_F(ClientSessionTest, AcknowledgementIsDeliveredBeforeConnected) {
    connect();
    // The order matters to the owner: by the time connected is reported, input permission and
    // device permissions have been delivered already, and the session answers yes when asked
    // whether its hello was answered.
    EXPECT_EQ(events, (std::vector<std::string>{"inputAllowed", "permissions", "connected; answered yes"}));
    ASSERT_EQ(permissions.size(), 1u);
    EXPECT_EQ(permissions[0], DevicePermissions()); // none sent: every switch on
    EXPECT_EQ(session->hostCapabilities(), Capabilities::hevc | Capabilities::audio);
    EXPECT_EQ(session->hostKind(), "mac");
    EXPECT_EQ(session->hostAddresses(), std::vector<std::string>{"10.0.0.5"});
    EXPECT_TRUE(session->notAppliedChoices().empty());

    ASSERT_EQ(datagrams->asked.size(), 1u);
    EXPECT_EQ(datagrams->asked[0].first, HostEndpoint::hostPort("10.0.0.5", 47801));
    // The control channel has no named interface here, so the media socket is asked for with
    // default wishes. The cable test below shows the other case.
    EXPECT_EQ(datagrams->asked[0].second, ConnectionWishes());
    EXPECT_TRUE(logged("media socket on an interface not named, as the control channel"));
    // The host announced sound and this device wants it.
    ASSERT_EQ(sounds.size(), 1u);
    EXPECT_TRUE(sounds[0]->started);
    // No volume was set before connecting, so the player gets full volume.
    EXPECT_EQ(sounds[0]->volumeSet, 1.0);
}

TEST_F(ClientSessionTest, ASecondAcknowledgementOpensNothingMore) {
    connect();
    auto again = ack();
    // A different key, and longer than the 16 bytes refused as too short further down, so the
    // message is turned away for coming second and not for its contents.
    again.mediaKeyToHost = Bytes(32, 0x44);
    hostSends(again);
    EXPECT_TRUE(logged("ignored a second hello acknowledgement"));
    EXPECT_EQ(datagrams->asked.size(), 1u);
    // Connected is not reported again either.
    EXPECT_EQ(phases.size(), 1u);
    advance(0.05);
    // One beat, one tick, one keep-open datagram, still sealed with the first key and counter.
    const auto punches = mediaSent(MediaKind::punch);
    EXPECT_EQ(punches.size(), 1u);
}

TEST_F(ClientSessionTest, OverACableTheMediaKeepsToIt) {
    // Set before connecting, because the media socket is asked for as soon as the acknowledgement
    // arrives and takes its interface from the control channel at that moment.
    host->interface = LinkInterface("bridge0", DirectLink::Kind::wired);
    connect();
    ASSERT_EQ(datagrams->asked.size(), 1u);
    EXPECT_EQ(datagrams->asked[0].second.interface, host->interface);
    EXPECT_TRUE(logged("media socket on an interface not named, the control channel on bridge0 (cable)"));
}

TEST_F(ClientSessionTest, UnusableAcknowledgementsEndTheSession) {
    struct Row {
        const char* name;
        // Gets both the acknowledgement and the host end, so a row can spoil the message itself
        // or, as the last row does, the address the session would send media to.
        std::function<void(HelloAck&, HostEnd&)> change;
        std::string reason;
        EndKind kind;
    };
    const std::vector<Row> rows = {
        {"other version", [](HelloAck& a, HostEnd&) { a.version = 3; },
         "Studio and this device have different versions of Quorvane. Update both so they match.",
         EndKind::refused},
        {"short media key", [](HelloAck& a, HostEnd&) { a.mediaKeyToClient = Bytes(16, 1); },
         "Studio did not set up the picture and sound. Try again; if it happens again, update Quorvane Host "
         "there.",
         EndKind::refused},
        {"no media key", [](HelloAck& a, HostEnd&) { a.mediaKeyToHost.reset(); },
         "Studio did not set up the picture and sound. Try again; if it happens again, update Quorvane Host "
         "there.",
         EndKind::refused},
        {"no peer address", [](HelloAck&, HostEnd& h) { h.address.reset(); },
         "Studio's address was lost. Try connecting again.", EndKind::lost},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The old session goes first, so anything it still reports on its way out is wiped by the
        // clearing below and cannot be taken for this row's ending.
        session.reset();
        phases.clear();
        host->channel.reset();
        datagrams->asked.clear();
        auto a = ack();
        row.change(a, *host);
        connect(a);
        EXPECT_EQ(endReason(), row.reason);
        EXPECT_EQ(session->endKind(), row.kind);
        EXPECT_TRUE(datagrams->asked.empty()); // nothing opened
        // An acknowledgement that cannot be used does not count as an answer, even though one
        // arrived.
        EXPECT_FALSE(session->helloAnswered());
        // The host end is shared by the rows, so the address one row takes away is put back for
        // whichever row comes next.
        host->address = "10.0.0.5";
    }
}

TEST_F(ClientSessionTest, HandshakeAnswersThatAreNotOk) {
    struct Row {
        const char* status;
        std::string reason;
        std::string hostSees;
    };
    // A status with a sentence of its own, and one without, which falls back to the general
    // refusal.
    const std::vector<Row> rows = {
        {"not-paired", "Studio does not have this device on its list of paired devices. Pair with it again.",
         "not paired"},
        {"busy", "Studio refused the connection. Try again, or pair with it again.", "refused"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        session.reset();
        phases.clear();
        host->reply.status = Word<HandshakeStatus>::fromText(row.status);
        start();
        EXPECT_EQ(endReason(), row.reason);
        EXPECT_EQ(session->endKind(), EndKind::refused);
        // The handshake comes before the Hello, so a refused device must not have told the host
        // its name or capabilities.
        EXPECT_TRUE(host->all<Hello>().empty());
    }
    // The general sentence leaves out the status word, so the log is where a maintainer finds
    // which one the host sent.
    EXPECT_TRUE(logged("refused the connection: busy"));
}

TEST_F(ClientSessionTest, DialFailuresSayWhatWasFound) {
    struct Row {
        HostEnd::Peer peer;
        std::string label;
        bool tailscale;
        std::string reason;
        EndKind kind;
    };
    // Three failures that must stay apart: nothing listens, nobody answers, and someone answers
    // but the secure channel cannot be set up. The first two count as lost; the last is refused,
    // since dialling again would not help until the pairing or the host changes.
    const std::vector<Row> rows = {
        {HostEnd::Peer::refuses, "127.0.0.1", false, HostReach::notRunning("Studio"), EndKind::lost},
        {HostEnd::Peer::silent, "10.0.0.5", false, HostReach::noAnswer("Studio", {"10.0.0.5"}, false, false),
         EndKind::lost},
        {HostEnd::Peer::otherHost, "10.0.0.5", false,
         "Studio answered, but this device could not set up a secure connection with it. Quorvane Host there "
         "may be an older version, or it was reset: update it, then pair again.",
         EndKind::refused},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reason);
        session.reset();
        phases.clear();
        host->peer = row.peer;
        tailscaleUp = row.tailscale;
        start(startArgs({DialRoute(HostEndpoint::hostPort(row.label, 47800), row.label, false, 0)}));
        // A silent peer gives the session nothing to react to, so its row depends on the dial time
        // limit running out. The clock therefore goes 0.1 past it.
        advance(ClientSession::dialTimeLimit + 0.1, 0.5);
        EXPECT_EQ(endReason(), row.reason);
        EXPECT_EQ(session->endKind(), row.kind);
    }
}

TEST_F(ClientSessionTest, AcknowledgementTimeLimit) {
    start();
    // The handshake has succeeded but no acknowledgement is sent. The two advances check the
    // session 0.05 before the limit, still alive, and 0.05 after it, ended.
    advance(ClientSession::acknowledgementTimeLimit - 0.05, 0.05);
    EXPECT_FALSE(ended());
    advance(0.1, 0.05);
    EXPECT_EQ(endReason(), "Studio accepted this device but did not start a session. Try again.");
    EXPECT_EQ(session->endKind(), EndKind::lost);
    // The session must close the channel itself when it gives up, or the host would go on holding
    // a connection nobody uses.
    EXPECT_EQ(host->closedWith, "peer closed the connection");
}

TEST_F(ClientSessionTest, StopDuringTheDialClosesALateAnswer) {
    // Made and started by hand, with no settle in between, so that stop arrives while the dial is
    // still under way.
    make(setup());
    session->start(startArgs());
    session->stop("user");
    settle(); // the dial completes only now
    ASSERT_TRUE(host->channel);
    EXPECT_EQ(host->closedWith, "peer closed the connection");
    EXPECT_TRUE(host->all<Hello>().empty());
    // The ending waits for the goodbye's grace time even though there was no open channel to say
    // goodbye on when stop was called.
    EXPECT_FALSE(ended());
    advance(ClientSession::byeGrace);
    EXPECT_EQ(endReason(), "Disconnected");
    EXPECT_EQ(session->endKind(), EndKind::user);
}

TEST_F(ClientSessionTest, StopSaysGoodbyeAndEndsAsTheUsers) {
    connect();
    session->stop("user");
    settle();
    const auto byes = host->all<Bye>();
    ASSERT_EQ(byes.size(), 1u);
    // The word given to stop travels as the reason, with an empty text.
    EXPECT_EQ(byes[0], (Bye{"user", ""}));
    // The session stays up for the grace time after the goodbye, so the ending and the stopping of
    // media and sound are looked at only after it.
    advance(ClientSession::byeGrace);
    EXPECT_EQ(endReason(), "Disconnected");
    EXPECT_EQ(session->endKind(), EndKind::user);
    EXPECT_TRUE(media().cancelled);
    EXPECT_TRUE(sounds.at(0)->stopped);
    // One end only, whatever comes later.
    session->stop("again");
    advance(1);
    // Counts the endings alone, because the list also holds the connected phase.
    EXPECT_EQ(
        std::count_if(phases.begin(), phases.end(), [](const auto& p) { return p.kind == Case::ended; }), 1);
}

TEST_F(ClientSessionTest, ByeAndRejectSentences) {
    struct Row {
        ControlMessage message;
        std::string reason;
        EndKind kind;
    };
    // How the text is used depends on the reason. For takeover it names the other device, for
    // host-quit it is ignored, and for a reason without a sentence of its own it replaces the
    // general one. An empty text on such a reason puts the reason word in brackets instead. Of the
    // goodbyes, client-silent alone counts as lost.
    const std::vector<Row> rows = {
        {Bye{"takeover", ""}, "Another device took over Studio.", EndKind::hostEnded},
        {Bye{"takeover", "Anna's iPad"}, "Anna's iPad took over Studio.", EndKind::hostEnded},
        {Bye{"host-quit", "ignored"}, "Quorvane Host was quit.", EndKind::hostEnded},
        {Bye{"unpaired", ""}, "This device was removed from Studio's list of paired devices.",
         EndKind::hostEnded},
        {Bye{"client-silent", ""}, "Studio stopped hearing from this device.", EndKind::lost},
        {Bye{"ended-at-mac", ""}, "Studio ended the session (ended-at-mac).", EndKind::hostEnded},
        {Bye{"ended-at-mac", "Ended at the Mac."}, "Ended at the Mac.", EndKind::hostEnded},
        {Reject{"busy", ""}, "Studio refused the connection (busy).", EndKind::refused},
        {Reject{"busy", "Someone else is connected."}, "Someone else is connected.", EndKind::refused},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reason);
        session.reset();
        phases.clear();
        connect();
        hostSends(row.message);
        EXPECT_EQ(endReason(), row.reason);
        EXPECT_EQ(session->endKind(), row.kind);
        EXPECT_EQ(phases.size(), 2u); // connected, ended
    }
}

// A hostile host's four-million-character refusal reaches the owner (and from there the views and the log)
// cut to a few hundred characters.
TEST_F(ClientSessionTest, AHugeRefusalFromTheHostArrivesCut) {
    connect();
    hostSends(Reject{"busy", "Go away. " + std::string(4'000'000, 'x')});
    const std::string reason = endReason();
    EXPECT_EQ(session->endKind(), EndKind::refused);
    // Finding the text at position 0 is a test that the sentence starts with it, so the cut takes
    // the end and keeps the beginning.
    EXPECT_EQ(reason.rfind("Go away. xxx", 0), 0u);
    EXPECT_EQ(reason, cutPeerText("Go away. " + std::string(4'000'000, 'x')));
    // The size is in bytes, and the limit leaves two bytes of room above peerTextLongest.
    EXPECT_LE(reason.size(), peerTextLongest + 2);
}

TEST_F(ClientSessionTest, HostStateReachesTheOwnerAfterTheTextSpot) {
    std::vector<std::string> seen;
    connect();
    replies->onHostState = [&](const HostState& state) {
        // Asks the session from inside the callback. This passes only if the session stored the
        // new spot before handing the state on, which an owner reading it at that moment relies
        // on. The stream and cursor shape hooks below check the same order.
        const auto spot = session->textSpot();
        // The cast cuts the fraction off, so 0.257 becomes 25 and not 26, matching the 25% in the
        // log line below.
        seen.push_back((spot ? "spot " + std::to_string(int(spot->first * 100)) : "no spot") +
                       (state.locked ? (*state.locked ? ", locked" : ", unlocked") : "") + ", focus " +
                       (state.textFocused ? "f" : "-") + (state.tapped.value_or(false) ? "t" : "-"));
    };
    replies->onStreamInfo = [&](const StreamInfo&) {
        seen.push_back(session->streamInfo() ? "stream, kept" : "stream");
    };
    replies->onCursorShape = [&](const CursorShape& s) {
        seen.push_back("shape " + std::to_string(s.id) +
                       (session->cursorShapes().count(s.id) ? ", kept" : ""));
    };

    HostState state;
    state.textFocused = true;
    state.focusX = 0.257;
    hostSends(state); // one coordinate only: no spot
    state.focusY = 0.5;
    state.locked = true;
    state.tapped = true;
    hostSends(state);
    // A state with nothing set clears the spot kept from the one before; old coordinates must not
    // live on.
    hostSends(HostState{});
    StreamInfo info;
    info.codec = "hevc";
    hostSends(info);
    CursorShape shape;
    shape.id = 7;
    hostSends(shape);

    EXPECT_EQ(seen, (std::vector<std::string>{"no spot, focus f-", "spot 25, locked, focus ft",
                                              "no spot, focus --", "stream, kept", "shape 7, kept"}));
    EXPECT_TRUE(logged("the host says where the text in focus is: 25% across, 50% down"));
    EXPECT_TRUE(logged("the host no longer says where the text in focus is"));
    EXPECT_EQ(session->streamInfo(), info);
    EXPECT_FALSE(session->textSpot());
}

// Each kind of message the owner's replies name reaches them as sent, in order; the host's own messages for
// a host and unknown codes do not.
TEST_F(ClientSessionTest, EveryHandedOnKindReachesTheOwner) {
    std::vector<std::string> seen;
    connect();
    // These hooks are set after connecting, so the permissions delivered during the connect are
    // not in the list.
    replies->onPermissions = [&](const DevicePermissions& p) {
        seen.push_back(p == DevicePermissions::watchOnly ? "watch only" : "permissions");
    };
    replies->onCursorPosition = [&](const CursorPosition&) { seen.push_back("position"); };
    replies->onPointerHeld = [&](bool held) { seen.push_back(held ? "held" : "let go"); };
    replies->onClipboard = [&](const ClipboardContent& c) {
        seen.push_back("clipboard " + std::string(c.data.begin(), c.data.end()));
    };
    replies->onAppList = [&](const AppListReply& r) { seen.push_back("apps " + r.note.value_or("")); };
    replies->onDockList = [&](const DockList& l) { seen.push_back("dock " + l.note.value_or("")); };
    replies->onWindowAnswer = [&](const WindowAnswer& a) {
        seen.push_back("answer " + std::to_string(a.seq));
    };
    replies->onWindowList = [&](const WindowList& l) { seen.push_back("windows " + std::to_string(l.seq)); };
    replies->onWindowThumb = [&](const WindowThumb& t) { seen.push_back("thumb " + std::to_string(t.id)); };
    replies->onMenuItems = [&](const MenuItems& m) { seen.push_back("menu " + m.app); };
    replies->onRumble = [&](const Rumble& r) {
        // Two of the three numbers are written out, so the message {1, 200, 10} gives "rumble 1
        // 200".
        seen.push_back("rumble " + std::to_string(r.pad) + " " + std::to_string(r.left));
    };

    hostSends(DevicePermissions::watchOnly);
    hostSends(CursorPosition{});
    hostSends(PointerHeld{true});
    hostSends(PointerHeld{false});
    hostSends(ClipboardContent(std::string_view("hi")));
    hostSends(AppListReply{std::vector<InstalledApp>{}, {}, "locked"});
    hostSends(DockList{{}, "none"});
    hostSends(WindowAnswer{3, true});
    hostSends(WindowList{4, {}});
    hostSends(WindowThumb{9, 1, 1, {}});
    hostSends(MenuItems{1, true, "Editor", 42, {}, {}});
    hostSends(Rumble{1, 200, 10});
    // This message and the next must add nothing to the list. The check of the last phase shows
    // that they do not end the session either.
    hostSends(UnknownMessage{999, {}});
    hostSends(AppListRequest{});

    EXPECT_EQ(seen, (std::vector<std::string>{"watch only", "position", "held", "let go", "clipboard hi",
                                              "apps locked", "dock none", "answer 3", "windows 4", "thumb 9",
                                              "menu Editor", "rumble 1 200"}));
    EXPECT_EQ(phases.back(), ClientSession::Phase::connected());
}

// The replies set when a report runs take it; none set drops it.
TEST_F(ClientSessionTest, RepliesMayBeReplacedOrRemoved) {
    std::vector<std::string> seen;
    connect();
    // With no replies set, the message sent next is lost and not saved up: the replies set later
    // see 2 and not 1.
    session->setReplies(nullptr);
    hostSends(Rumble{1, 1, 1});
    auto later = std::make_shared<ReplyHooks>();
    later->onRumble = [&](const Rumble& r) { seen.push_back("later " + std::to_string(r.left)); };
    // Sent straight on the channel without settling, so it is still on its way when the replies
    // are replaced. The ones in place when the report runs must get it, not the ones in place when
    // it was sent.
    host->channel->send(Rumble{1, 2, 2});
    session->setReplies(later);
    settle();
    EXPECT_EQ(seen, (std::vector<std::string>{"later 2"}));
    EXPECT_EQ(session->replies(), later);
}

TEST_F(ClientSessionTest, SecondCapabilitySetIsAnnouncedOnlyWhenGiven) {
    start();
    // The field is left out altogether, which is not the same as sending an empty set.
    EXPECT_FALSE(host->all<Hello>().at(0).moreCapabilities);
}

TEST_F(ClientSessionTest, ControllerAndPointerLockAreAnnouncedWhenGiven) {
    auto s = setup();
    // The second set comes from the setup the session is made with, so it has to be there before
    // make.
    s.moreCapabilities = ClientSession::moreCapabilities;
    make(std::move(s));
    start();
    EXPECT_EQ(host->all<Hello>().at(0).moreCapabilities,
              MoreCapabilities::gameController | MoreCapabilities::pointerLock);
}

TEST_F(ClientSessionTest, RequestsWaitForTheSessionAndPassTheGate) {
    start();
    // Dropped and not queued: after the acknowledgement the same request is sent again and the
    // host has one, not two.
    session->send(HostAction{"lock"});
    settle();
    EXPECT_TRUE(host->all<HostAction>().empty()); // before the acknowledgement: dropped

    hostSends(ack());
    session->send(HostAction{"lock"});
    settle();
    EXPECT_EQ(host->all<HostAction>().size(), 1u);

    // Watch-only: a key pressed before goes up, a new press is held back with a notice.
    session->send(InputEvent::key(KeyCodes::escape, true, {}));
    // The press has to reach the host before watch-only begins, since the release below is let
    // through for a key that is already down. Without that exception the key would stay pressed on
    // the host.
    settle();
    session->setWatchOnly(true);
    EXPECT_TRUE(session->watchOnly());
    session->send(InputEvent::key(KeyCodes::escape, false, {}));
    session->send(HostAction{"lock"});
    settle();
    const auto inputs = host->all<InputEvent>();
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[1], InputEvent::key(KeyCodes::escape, false, {}));
    EXPECT_EQ(host->all<HostAction>().size(), 1u);
    // Exactly one notice carries this type code, so one refused request is reported once.
    EXPECT_EQ(std::count(events.begin(), events.end(),
                         "held back " + std::to_string(ControlMessage(HostAction{}).typeCode())),
              1);
}

TEST_F(ClientSessionTest, SystemActionsFallBackToKeys) {
    connect(); // the host cannot do system actions itself
    // This action has no keys to fall back to and sends nothing: the events the host gets are
    // exactly those of the second action.
    session->send(SystemActionRequest(SystemAction::apps));
    session->send(SystemActionRequest(SystemAction::showDesktop));
    settle();
    EXPECT_TRUE(host->all<SystemActionRequest>().empty());
    const auto keys = host->all<InputEvent>();
    EXPECT_EQ(keys, fallbackEvents(SystemAction::showDesktop));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].as<InputEvent::Key>()->code, 103);
}

TEST_F(ClientSessionTest, SystemActionDecidedOnTheSessionsOwnCapabilities) {
    start();
    auto a = ack();
    a.capabilities = a.capabilities | Capabilities::systemActions;
    // Sent on the channel directly, because a full settle would also update the owner's copy. The
    // loop below runs the session's and the host's queues until neither has work. The plus makes
    // both drain on each pass, where a logical or would skip the second whenever the first had
    // done something.
    host->channel->send(a);
    // Let the acknowledgement reach the session, but not yet the owner's copy of the capabilities.
    while (q->drain() + hostQ->drain() > 0) {
    }
    // Proves the gap is real: the owner's copy is still the old one when the request is sent. Had
    // the choice been made on it, the host would have received keys.
    EXPECT_FALSE(session->hostCapabilities().contains(Capabilities::systemActions));
    session->send(SystemActionRequest(SystemAction::missionControl));
    settle();
    EXPECT_EQ(host->all<SystemActionRequest>(),
              std::vector{SystemActionRequest(SystemAction::missionControl)});
    EXPECT_TRUE(host->all<InputEvent>().empty());
}

TEST_F(ClientSessionTest, SoundFollowsTheWishAndTheHost) {
    start();
    ClientOptions quiet;
    quiet.audio = false;
    session->send(quiet); // before the acknowledgement: only the wish is kept
    settle();
    EXPECT_TRUE(host->all<ClientOptions>().empty());
    hostSends(ack());
    // The host offers sound, but the wish kept from before the acknowledgement says no, so no
    // player is made.
    EXPECT_TRUE(sounds.empty());

    ClientOptions loud;
    loud.audio = true;
    // Set while there is no player yet; the session has to remember it and give it to the one made
    // next.
    session->setVolume(0.25);
    session->send(loud);
    settle();
    ASSERT_EQ(sounds.size(), 1u);
    EXPECT_TRUE(sounds[0]->started);
    EXPECT_EQ(sounds[0]->volumeSet, 0.25);
    session->send(quiet);
    settle();
    EXPECT_TRUE(sounds[0]->stopped);
    // The wish sent before the acknowledgement is not passed on later, so the host has just the
    // two sent after it.
    EXPECT_EQ(host->all<ClientOptions>().size(), 2u);

    // A host without sound never gets a player started.
    session.reset();
    sounds.clear();
    auto a = ack();
    // Leaves audio out, so the wish for sound below meets a host that cannot give it.
    a.capabilities = Capabilities::hevc;
    connect(a);
    session->send(loud);
    settle();
    EXPECT_TRUE(sounds.empty());
}

} // namespace
} // namespace quorvane::testing
