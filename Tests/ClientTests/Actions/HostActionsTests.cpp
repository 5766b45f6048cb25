// The actions' rules: which saved host a name picks, the status report's figures, the desktop entry's
// actions and the one sentence a batch of sent files ends with; and the running viewer's side through its
// own wiring (links handed over, the entry rewritten with the paired list).

#include "Client/Actions/ActionReach.hpp"
#include "Client/Actions/HostActions.hpp"
#include "Client/Actions/LinkHandler.hpp"
#include "Client/Actions/ViewerActions.hpp"
#include "ClientTests/Model/ModelFixture.hpp"
#include "QuorvaneKit/Pairing/HostReach.hpp"
#include "QuorvaneKit/Pairing/MacStatusText.hpp"

#include <fstream>
#include <sstream>

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::actions;

namespace {

// A file that cannot be opened gives an empty text, so a missing entry shows up as a failed search
// in the test that asked for it.
std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

// The lower-case "studio" stands first on purpose: if case were ignored from the start, "Studio"
// would pick index 0. Index 1 shows that the whole list is tried for an exact match first.
// "STUDIO" has no exact match and falls to the first that fits, index 0.
TEST(HostActionRules, ANameFindsTheExactHostFirstThenTheFirstIgnoringCase) {
    const std::vector<SavedHost> hosts{SavedHost("studio", Bytes(32, 1), {}),
                                       SavedHost("Studio", Bytes(32, 2), {}),
                                       SavedHost("Den", Bytes(32, 3), {})};
    struct Case {
        const char* asked;
        int found;
    };
    for (const Case c : {Case{"Studio", 1}, Case{"studio", 0}, Case{"STUDIO", 0}, Case{"den", 2},
                         Case{"Attic", -1}, Case{"", -1}}) {
        // The result is compared by address, as a pointer into the list, which tells apart two
        // hosts whose names differ only in case.
        const SavedHost* picked = ActionReach::pick(hosts, c.asked);
        if (c.found < 0)
            EXPECT_FALSE(picked) << c.asked;
        else
            EXPECT_EQ(picked, &hosts[std::size_t(c.found)]) << c.asked;
    }
}

TEST(HostActionRules, AStatusReportRoundsItsFiguresAndDropsHalfPairs) {
    MacStatus full;
    full.busy = 0.125;
    full.memoryTotal = 17179869184.0;
    full.memoryUsed = 5905580032.0;
    full.battery = 0.805;
    full.power = "charging";
    full.inUseBy = "Ana's laptop";
    const StatusReport report("Studio", true, true, full, false);
    EXPECT_EQ(report.busy, 13);
    EXPECT_EQ(report.memoryTotal, 16.0);
    EXPECT_EQ(report.memoryUsed, 5.5);
    EXPECT_EQ(report.battery, 81);
    EXPECT_EQ(report.power, "charging");
    EXPECT_EQ(report.connected, "Ana's laptop");
    EXPECT_EQ(report.locked, true);
    EXPECT_FALSE(report.summary.empty());

    // Memory in use means nothing without the total, so both stay empty, while a battery level
    // stands without its power word.
    MacStatus half;
    half.memoryUsed = 5905580032.0;
    half.battery = 0.5;
    const StatusReport noTotal("Studio", true, false, half, false);
    EXPECT_FALSE(noTotal.memoryUsed);
    EXPECT_FALSE(noTotal.memoryTotal);
    EXPECT_EQ(noTotal.battery, 50);
    EXPECT_FALSE(noTotal.power) << "a battery level without a power word";
    // The battery pair is not symmetric: a power word without a level is dropped.
    MacStatus powerOnly;
    powerOnly.power = "plugged";
    const StatusReport noBattery("Studio", true, false, powerOnly, false);
    EXPECT_FALSE(noBattery.battery);
    EXPECT_FALSE(noBattery.power);

    // The same full status goes in again, so it is the missing answer alone that empties the
    // figures and cuts the lines down to one.
    const StatusReport gone("Studio", false, true, full, true);
    EXPECT_FALSE(gone.reachable);
    EXPECT_FALSE(gone.locked) << "no lock state for a computer that did not answer";
    EXPECT_FALSE(gone.busy);
    EXPECT_EQ(gone.lines(), std::vector<std::string>{"Reachable: no"});
}

TEST(HostActionRules, TheDesktopEntryOffersThreeActionsPerComputerWithNamesMadeSafe) {
    // The second name carries what could break an entry: a percent sign, quotes, a dollar sign and
    // a line break followed by a key of its own.
    const std::vector<SavedHost> hosts{SavedHost("Studio", Bytes(32, 1), {}),
                                       SavedHost("50% \"off\" $HOME\nExec=rm", Bytes(32, 2), {})};
    const std::string entry = ViewerActions::desktopEntry("/opt/q/quorvane", hosts);
    // The entry that registers the links and the file types, with the actions after it.
    EXPECT_EQ(entry.rfind(LinkHandler::entry("/opt/q/quorvane"), 0), 0u) << entry;
    EXPECT_NE(entry.find("Exec=\"/opt/q/quorvane\" %U\n"), std::string::npos) << entry;
    // The action ids use the host's place in the list, counted from 1, and not its name, so names
    // cannot damage or duplicate them.
    EXPECT_NE(entry.find("Actions=connect-1;lock-1;status-1;connect-2;lock-2;status-2;\n"), std::string::npos)
        << entry;
    EXPECT_NE(entry.find("[Desktop Action lock-1]\nName=Lock Studio\nExec=\"/opt/q/quorvane\" action lock "
                         "\"Studio\"\n"),
              std::string::npos)
        << entry;
    // A peer's name cannot add a line, a field code or a shell word.
    EXPECT_NE(entry.find("action status \"50%% \\\\\"off\\\\\" \\\\$HOMEExec=rm\"\n"), std::string::npos)
        << entry;
    // The words survive inside the quoted name; what must not appear is a line that begins with
    // them.
    EXPECT_EQ(entry.find("\nExec=rm"), std::string::npos);
}

TEST(HostActionRules, ABatchEndsWithOneSentence) {
    using Sent = ViewerActions::Sent;
    struct Case {
        std::vector<Sent> ended;
        std::string sentence;
        bool failed;
    };
    // One failure is named with its reason, followed by how many others arrived. Several failures
    // give their number and the first one's reason, so "x" and "y" are not shown. The reasons come
    // with and without a final full stop, and the sentence ends in exactly one either way.
    const Case cases[] = {
        {{{"a.txt", true, ""}},
         "Sent \"a.txt\" to Studio: it is in Downloads, in the Quorvane folder.",
         false},
        {{{"a", true, ""}, {"b", true, ""}},
         "Sent 2 files to Studio: they are in Downloads, in the Quorvane folder.",
         false},
        {{{"a", true, ""}, {"b", false, "it was stopped."}},
         "\"b\" did not arrive at Studio: it was stopped. One other did.",
         true},
        {{{"a", false, "no room"}, {"b", false, "x"}, {"c", false, "y"}},
         "3 files did not arrive at Studio. The first, \"a\": no room.",
         true},
        {{{"a", false, "there is not enough space on the computer"}, {"b", true, ""}},
         "\"a\" did not arrive at Studio: there is not enough space on the computer. One other did.",
         true},
        {{{"a", false, "no room"}, {"b", true, ""}, {"c", true, ""}},
         "\"a\" did not arrive at Studio: no room. 2 others did.",
         true},
    };
    for (const auto& c : cases) {
        // Reset for each case, so a true can only have come from this call.
        bool failed = false;
        EXPECT_EQ(ViewerActions::outcome(c.ended, "Studio", failed), c.sentence);
        EXPECT_EQ(failed, c.failed);
    }
}

TEST(HostActionRules, LinksCarryTheNameAndFilesEscaped) {
    // A bare ampersand would start a new parameter, so it is escaped in names and paths alike,
    // while the slashes of a path stay. Each file gets its own "file" parameter.
    EXPECT_EQ(HostActions::connectLink("Den & Co"), "quorvane://connect?host=Den%20%26%20Co");
    EXPECT_EQ(HostActions::sendLink("Den", {"/tmp/a b.txt", "/tmp/c&d"}),
              "quorvane://send?host=Den&file=/tmp/a%20b.txt&file=/tmp/c%26d");
}

struct ViewerActionsWiring : client::testing::ModelFixture {};

TEST_F(ViewerActionsWiring, TheRunningViewerKeepsTheEntryAndTakesHandedOverFiles) {
    auto env = environment();
    // File dials run here; a host with no address fails them at once.
    env.work = sessionQueue;
    auto model = ClientModel::make(std::move(env));
    // The list is filled before install(), so the first entry checked below is the one that
    // installing writes, without the test having run anything in between.
    model->savedHosts()->setPaired({host("Studio", 1)});
    const auto entry = folder / "applications" / "quorvane.desktop";
    const auto actions = ViewerActions::install(model, "/usr/bin/quorvane", entry,
                                                [this](std::string_view l) { lines.emplace_back(l); });
    EXPECT_NE(fileText(entry).find("Name=Connect to Studio"), std::string::npos);
    model->savedHosts()->setPaired({host("Studio", 1), host("Den", 2)});
    run();
    EXPECT_NE(fileText(entry).find("Name=How is Den doing?"), std::string::npos) << "rewritten with the list";

    // A link a later copy handed over, through the model's entry.
    model->entry().open(HostActions::sendLink("Attic", {(folder / "note.txt").string()}));
    run();
    EXPECT_EQ(model->notices()->message(), "No paired computer is called Attic.");
    // Without this the old notice would end the waiting loop below at once and be taken for the
    // result of the send.
    model->notices()->clearMessage();
    std::ofstream(folder / "note.txt") << "hello";
    model->entry().open(HostActions::sendLink("den", {(folder / "note.txt").string()}));
    run();
    EXPECT_TRUE(logged("action: 1 file(s) to send to Den")) << "found ignoring case";
    EXPECT_TRUE(logged("files: 1 queued for Den"));
    // Moves time on in half-second steps, at most 20 of them or 10 seconds, and stops at the first
    // notice.
    for (int i = 0; i < 20 && !model->notices()->message(); ++i)
        advance(0.5);
    ASSERT_TRUE(model->notices()->message());
    // Only the start is compared; the reason after the colon is left open.
    EXPECT_TRUE(model->notices()->message()->starts_with("\"note.txt\" did not arrive at Den: "))
        << *model->notices()->message();
}

// A desktop action cannot be shown off with its reason: a computer whose answer says this device cannot lock
// it has no Lock action, and gets it back once it can.
TEST(HostActionRules, AComputerThatCannotBeLockedHasNoLockAction) {
    const std::vector<SavedHost> hosts{SavedHost("Studio", Bytes(32, 1), {}),
                                       SavedHost("Den", Bytes(32, 2), {})};
    // The last argument names the computers that cannot be locked. The numbers still follow the
    // list: Studio loses lock-1, and Den keeps 2 in all its actions.
    const std::string entry = ViewerActions::desktopEntry("/opt/q/quorvane", hosts, {hosts[0].id()});
    EXPECT_NE(entry.find("Actions=connect-1;status-1;connect-2;lock-2;status-2;\n"), std::string::npos)
        << entry;
    EXPECT_EQ(entry.find("Name=Lock Studio"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Name=Lock Den"), std::string::npos) << entry;
}

// The actions without a network: a computer with no way to reach it, a name nobody has, an unreadable key.
TEST(HostActionRules, WithoutARouteStatusSaysNotReachableAndLockFailsWithTheReason) {
    // The process id keeps test programs running at the same time out of each other's folder.
    const auto folder =
        std::filesystem::temp_directory_path() / ("quorvane-actions-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto defaults = std::make_shared<platform::Defaults>(folder / "client.json");
    SavedHostList list;
    list.hosts = {SavedHost("Studio", Bytes(32, 1), {})};
    ASSERT_TRUE(list.save(*defaults));
    // Nothing on this queue runs until it is drained, which lets the test decide when an answer
    // arrives.
    const auto queue = platform::ManualQueue::make("quorvane.actions");
    bool keyReadable = true;
    std::vector<std::string> said;
    ActionReach::Setup setup;
    setup.queue = queue;
    setup.defaults = defaults;
    // The flag is captured by reference, so the last case can make the key unreadable after the
    // actions have been built.
    setup.deviceKey = [&keyReadable] {
        if (!keyReadable) throw std::runtime_error("no key");
        return DeviceKey();
    };
    // Answers at once that no host was found nearby, so no search has to time out.
    setup.lookNearby = [](const std::string&, double, std::function<void(std::optional<FoundHost>)> answer) {
        answer(std::nullopt);
    };
    setup.monotonicMicros = [] { return std::uint64_t(5); };
    setup.clientName = "Test";
    setup.log = [&said](std::string_view line) { said.emplace_back(line); };
    const auto actions = std::make_shared<HostActions>(ActionReach::make(setup), setup.log);
    // Asks and drains the queue before returning, so the callback writes to a result that still
    // exists. An empty result means that no answer came.
    const auto ask = [&](bool lock, const std::string& name) {
        std::optional<HostActions::Result> result;
        const auto keep = [&result](HostActions::Result r) { result = r; };
        if (lock)
            actions->lock(name, keep);
        else
            actions->status(name, keep);
        queue->drain();
        return result;
    };

    // Asked in lower case, yet the text and the log line use the saved spelling.
    const auto status = ask(false, "studio");
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->ok) << "not answering is no failure";
    ASSERT_TRUE(status->report);
    EXPECT_FALSE(status->report->reachable);
    EXPECT_FALSE(status->report->locked);
    // The expected text is built by the same function, so the test checks which facts are passed
    // on, not the wording.
    EXPECT_EQ(status->text, MacStatusText::spoken("Studio", false, false, std::nullopt, false, 0));
    EXPECT_EQ(said.back(), "action: status of Studio: " + status->text);

    // The same lack of a route is a failure here, because a lock that was not carried out must be
    // reported as such.
    const auto lock = ask(true, "Studio");
    ASSERT_TRUE(lock);
    EXPECT_FALSE(lock->ok);
    EXPECT_EQ(lock->text, HostReach::noAnswer("Studio", {}, false, false));
    EXPECT_EQ(ask(true, "")->text, HostActions::noHostSentence);
    EXPECT_EQ(ask(false, "Attic")->text, "No paired computer is called Attic.");
    keyReadable = false;
    EXPECT_EQ(ask(true, "Studio")->text, ActionReach::keySentence);
    // The user gets the general sentence, while the log also carries the text of the exception,
    // "no key".
    EXPECT_EQ(said.back(), "action: cannot read this device's key from its key store: no key");
    std::filesystem::remove_all(folder);
}
