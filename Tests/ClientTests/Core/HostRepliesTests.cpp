// The host's replies and the connection's steps reach every part that subscribed, beside the model's own
// parts; only while the session that carried them is the connection's. The host's word of itself tells its
// own observers.
#include "ClientTests/Model/ModelFixture.hpp"

#include "Client/Features/Apps/RemoteApps.hpp"
#include "Client/Features/Apps/RemoteDock.hpp"
#include "QuorvaneKit/Protocol/AppMenuMessages.hpp"
#include "QuorvaneKit/Protocol/Cursor.hpp"
#include "QuorvaneKit/Protocol/DockMessages.hpp"
#include "QuorvaneKit/Protocol/WindowBarMessages.hpp"

#include <fmt/format.h>

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;
using Phase = ClientSession::Phase;

namespace {

// Writes down each reply or step as one line of text, a word and one value taken from it, so a
// test can compare a whole run of calls, order included, with a list of strings. Replies and steps
// share the one list, so a test that wants only one kind clears it after the other kind has
// arrived.
struct Heard : HostReplies, ConnectionSteps {
    std::vector<std::string> lines;
    // A reply without a note still leaves "apps " with its trailing blank, and checks have to
    // spell that blank out.
    void appListReceived(const AppListReply& r) override { lines.push_back("apps " + r.note.value_or("")); }
    void windowListReceived(const WindowList& l) override { say("windows", l.seq); }
    void windowThumbReceived(const WindowThumb& t) override { say("thumb", t.id); }
    void dockListReceived(const DockList& l) override { lines.push_back("dock " + l.note.value_or("")); }
    void menuItemsReceived(const MenuItems& m) override { lines.push_back("menus " + m.app); }
    void pointerHeld(bool held) override { say("held", held); }
    void rumble(const Rumble& r) override { say("rumble", r.left); }
    void streamInfoReceived(const StreamInfo& i) override { lines.push_back("stream " + i.codec); }
    void cursorPositionReceived(const CursorPosition& p) override { say("pointer", p.x); }
    void cursorShapeReceived(const CursorShape& s) override { say("shape", s.id); }
    void decoderBehind(double waitedMs, double) override { say("behind", waitedMs); }
    void connecting(bool fresh) override { say("connecting", fresh); }
    void sessionMade(const std::string& host, bool fresh) override { say("made " + host, fresh); }
    void userDisconnecting() override { lines.push_back("disconnecting"); }
    // Every value passes through a double: true becomes "held 1", and a sequence number of 4
    // prints as "windows 4", without a decimal point.
    void say(const std::string& what, double value) { lines.push_back(fmt::format("{} {}", what, value)); }
};

struct HostRepliesWiring : ModelFixture {
    std::shared_ptr<ClientModel> model;
    std::shared_ptr<Heard> first = std::make_shared<Heard>();
    std::shared_ptr<Heard> second = std::make_shared<Heard>();

    void SetUp() override {
        ModelFixture::SetUp();
        runSessions = false;
        model = start();
        model->savedHosts()->setPaired({host("Studio", 1)});
        // Replies and steps are two separate subscriptions. Leaving one does not leave the other,
        // so a recorder removed from the replies is still on the list for steps.
        for (const auto& heard : {first, second}) {
            model->connection()->replies().add(heard);
            model->connection()->steps().add(heard);
        }
    }
    void connect() {
        model->connection()->connect("Studio");
        advance(0.35);
        report(*model, Phase::connected());
        run();
    }
    // What one session hands its owner.
    struct Told {
        // Holds its own share of the replies and a copy of the callbacks, so a test can go on
        // speaking for a session after the connection has moved to another one.
        std::shared_ptr<SessionReplies> replies;
        ClientSession::Callbacks callbacks;
    };
    // Takes the session the connection has at the moment of the call, so there must be one. After
    // a reconnect it has to be called again to get the new session's ends.
    Told told() const {
        const auto& session = *model->connection()->session();
        return {session.replies(), session.callbacks()};
    }
    // Every reply a session passes on, once.
    static void replyAll(const Told& t) {
        // The order and the values here are matched one for one by everyReply. The tests compare
        // straight after this returns, without running a queue, so delivery to the subscribers has
        // to happen within these calls.
        auto& r = *t.replies;
        r.received(AppListReply{std::vector<InstalledApp>{}, {}, "locked"});
        r.received(WindowList{4, {}});
        r.received(WindowThumb{9, 1, 1, {}});
        r.received(DockList{{}, "none"});
        r.received(MenuItems{1, true, "Editor", 42, {}, {}});
        r.received(PointerHeld{true});
        r.received(Rumble{0, 200, 0});
        StreamInfo info;
        info.codec = "hevc";
        r.received(info);
        r.received(CursorPosition{3, 4, true, 0});
        CursorShape shape;
        shape.id = 5;
        r.received(shape);
        // This one leaves through the session's callbacks instead of its replies, yet subscribers
        // must hear it in the same way. Of the two numbers only the wait is recorded, giving
        // "behind 120".
        t.callbacks.onDecoderBehind(120, 30);
    }
};

// What one replyAll leaves in a recorder: WindowList{4, {}} gives "windows 4", Rumble{0, 200, 0}
// gives "rumble 200". A reply added to replyAll needs its line here at the same place, as the
// lists are compared whole.
const std::vector<std::string> everyReply = {"apps locked",  "windows 4", "thumb 9",    "dock none",
                                             "menus Editor", "held 1",    "rumble 200", "stream hevc",
                                             "pointer 3",    "shape 5",   "behind 120"};

TEST_F(HostRepliesWiring, TwoSubscribersOfOneReplyBothHearItBesideTheModelsOwnPart) {
    connect();
    const std::vector<std::string> steps = {"connecting 1", "made Studio 1"};
    EXPECT_EQ(first->lines, steps);
    EXPECT_EQ(second->lines, steps);

    // The connect has left its two step lines; they go first so that the next comparison sees
    // replies alone.
    first->lines.clear();
    second->lines.clear();
    const InstalledApp editor{"000000000000000000000001", "Editor", "org.example.Editor", "/e.desktop",
                              "k@1"};
    told().replies->received(AppListReply{std::vector<InstalledApp>{editor}, {}, {}});
    run();
    EXPECT_EQ(first->lines, std::vector<std::string>{"apps "});
    EXPECT_EQ(second->lines, std::vector<std::string>{"apps "});
    ASSERT_TRUE(model->remoteApps()->apps()) << "the model's app list subscribed first and still hears";
    EXPECT_EQ(model->remoteApps()->apps()->front(), editor);

    first->lines.clear();
    second->lines.clear();
    replyAll(told());
    EXPECT_EQ(first->lines, everyReply);
    EXPECT_EQ(second->lines, everyReply);
}

TEST_F(HostRepliesWiring, ALeavingOrGoneSubscriberHearsNothingAndAReplacedSessionIsNotPassedOn) {
    connect();
    // Kept for the whole test. For the first replyAll this is still the connection's session;
    // after the second connect the same object stands for the replaced one.
    const auto old = told();
    model->connection()->replies().remove(*first);
    first->lines.clear();
    second->lines.clear();
    replyAll(old);
    EXPECT_TRUE(first->lines.empty());
    EXPECT_EQ(second->lines, everyReply);

    // A subscriber that is gone is passed over; adding one twice keeps it once.
    first.reset();
    // The released recorder had left the replies but not the steps, so it is the connect and
    // disconnect further down that have to pass over it.
    second->lines.clear();
    // This recorder has been on the list since SetUp. Were it kept twice, the single rumble below
    // would give two lines.
    model->connection()->replies().add(second);
    told().replies->received(Rumble{0, 7, 0});
    EXPECT_EQ(second->lines, std::vector<std::string>{"rumble 7"});

    // The replies of a session the connection has replaced are the old host's: nobody hears them.
    model->connection()->connect("Studio");
    // Cleared after the connect, not before it: the new attempt writes its own step lines, which
    // would hide whether the old session's replies came through.
    second->lines.clear();
    replyAll(old);
    EXPECT_TRUE(second->lines.empty());

    model->connection()->disconnect();
    EXPECT_EQ(second->lines, std::vector<std::string>{"disconnecting"});
}

// What the host says of itself tells its own observers, only when it changes; the connection's hear nothing
// of it. A connect attempt forgets it.
TEST_F(HostRepliesWiring, TheHostsWordOfItselfTellsItsOwnObservers) {
    connect();
    bool connectionTold = false;
    bool hostTold = false;
    bool appsTold = false;
    // Declared after the flags, so it is destroyed before them; the callbacks write to those flags
    // by reference.
    const std::vector<Observers::Subscription> watches = {
        model->connection()->observe([&] { connectionTold = true; }),
        model->connection()->hostSays().observe([&] { hostTold = true; }),
        // The app list hears the lock, so that its sheet's words follow it.
        model->remoteApps()->observe([&] { appsTold = true; })};
    // The Told is a temporary, so this reference relies on the session keeping the replies alive.
    // It is not to be used after the connect at the end of the test, which replaces the session.
    auto& r = *told().replies;
    // The host says all of its state each time.
    const auto state = [](std::optional<bool> locked, bool admin, bool secretFocus) {
        HostState s;
        s.locked = locked;
        s.adminWindowBlocks = admin;
        s.textFocused = secretFocus;
        if (secretFocus) s.secureText = true;
        return s;
    };
    const HostSays& says = model->connection()->hostSays();
    using State = HostSays::State;
    // The rows build on each other and cannot be reordered: each expected state is everything said
    // so far, with unnamed fields at their defaults. Unlocking therefore drops locked but keeps
    // lockHeard, since the host has still spoken of its lock.
    const struct {
        const char* what;
        std::function<void()> report;
        State expected;
        bool told;
    } cases[] = {
        {"locked", [&] { r.received(state(true, false, false)); }, {.locked = true, .lockHeard = true}, true},
        {"locked again",
         [&] { r.received(state(true, false, false)); },
         {.locked = true, .lockHeard = true},
         false},
        {"an administrator's window",
         [&] { r.received(state(true, true, false)); },
         {.locked = true, .lockHeard = true, .adminWindowBlocks = true},
         true},
        {"secret text in focus",
         [&] { r.received(state(true, true, true)); },
         {.locked = true,
          .lockHeard = true,
          .adminWindowBlocks = true,
          .textFocused = true,
          .secureText = true},
         true},
        {"unlocked, the pointer held",
         [&] {
             r.received(state(false, true, true));
             r.received(PointerHeld{true});
         },
         {.lockHeard = true,
          .adminWindowBlocks = true,
          .textFocused = true,
          .secureText = true,
          .holdsPointer = true},
         true},
        {"no input taken",
         [&] { r.helloAnswered(false); },
         {.lockHeard = true,
          .adminWindowBlocks = true,
          .textFocused = true,
          .secureText = true,
          .holdsPointer = true,
          .inputAllowed = false},
         true},
    };
    for (const auto& step : cases) {
        connectionTold = hostTold = appsTold = false;
        // Read before the report because says is the live object. The lock flips in the first row
        // and again at the unlocking, and only there may the app list's observers be told.
        const bool wasLocked = says.locked();
        step.report();
        run();
        EXPECT_EQ(says.state(), step.expected) << step.what;
        EXPECT_EQ(hostTold, step.told) << step.what;
        EXPECT_EQ(appsTold, says.locked() != wasLocked) << step.what;
        EXPECT_FALSE(connectionTold) << step.what;
    }
    EXPECT_TRUE(logged("host cannot act on input: input is not allowed there"));
    hostTold = false;
    model->connection()->connect("Studio");
    run();
    EXPECT_EQ(says.state(), State{});
    EXPECT_TRUE(hostTold);
}

// What the host says it offers counts from the moment it is said, connected or not, and only for what it
// names; what its hello lists counts once connected. A new attempt forgets what it said; without a session
// nothing is offered.
TEST_F(HostRepliesWiring, AFeatureTheHostSaysItOffersCountsUntilTheNextAttempt) {
    auto& connection = *model->connection();
    connection.hostSays().offersReported(Capabilities::appList);
    EXPECT_FALSE(connection.hostOffers(Capabilities::appList)) << "no session";
    EXPECT_EQ(connection.hostCapabilities(), Capabilities{});

    connection.connect("Studio");
    // Said again because the connect has forgotten what was reported before it. No time passes and
    // no phase is reported yet, so the attempt is still unconnected while the offer already
    // counts.
    connection.hostSays().offersReported(Capabilities::appList);
    run();
    EXPECT_FALSE(connection.connected());
    EXPECT_TRUE(connection.hostOffers(Capabilities::appList));
    EXPECT_FALSE(connection.hostOffers(Capabilities::dock));
    // A combined question needs every named feature: the app list alone does not answer for app
    // list and dock together.
    EXPECT_FALSE(connection.hostOffers(Capabilities::appList | Capabilities::dock));
    EXPECT_TRUE(connection.hostCapabilities().contains(Capabilities::appList));
    EXPECT_TRUE(model->remoteApps()->hostHasAppList());
    EXPECT_FALSE(model->dock()->offered());

    advance(0.35);
    report(*model, Phase::connected());
    run();
    // The hello adds to what the host has said and does not replace it, so an empty one leaves the
    // earlier offer standing.
    EXPECT_TRUE(connection.hostOffers(Capabilities::appList)) << "the hello listed nothing";
    connection.connect("Studio");
    run();
    EXPECT_FALSE(connection.hostOffers(Capabilities::appList));
    EXPECT_FALSE(model->remoteApps()->hostHasAppList());
}

} // namespace
