/*
 * Checks the functions in `rules` that turn a ScreenFacts value into the viewer's toolbar, menus,
 * help sentences, window title, subtitle and cover texts. A test typically takes the facts of a
 * live session, changes the few it is about and asks for the items anew, because a list already
 * returned does not follow later changes to the facts. Items are looked up by title, so the titles
 * and sentences here must change together with the rules. Positions matter where a test uses an
 * index, back() or a whole list of titles.
 */
#include "Client/Views/ViewerRules.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace quorvane;
using namespace quorvane::client;

namespace {

// The baseline the tests alter: connected, with a picture, and a host able to lock. Facts not set
// here keep their defaults, and the expectations lean on those: no file transfer, dock, window
// bar, app list or terminal on the host, a screen of 60 pictures a second and no reconnect under
// way. A changed default in ScreenFacts shows up as failures here.
ScreenFacts live() {
    ScreenFacts f;
    f.hasSession = true;
    f.phase = ScreenFacts::Phase::connected;
    f.hostName = "Studio";
    f.hasPicture = true;
    f.hostCanLock = true;
    return f;
}

// Returns a reference into the vector it was given. Called on a temporary list, the result lives
// to the end of that one expression; to keep it for longer, the list needs a name of its own. An
// unknown title throws, so the test fails with the title in the message instead of reading past
// the end. Of two items with the same title the first is returned.
const Item& find(const std::vector<Item>& items, const std::string& title) {
    auto it = std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.title == title; });
    if (it == items.end()) throw std::runtime_error("no item " + title);
    return *it;
}

// Separators come out as "-" whatever their own title is, so one comparison checks which items
// there are, their order and where the separators stand.
std::vector<std::string> titles(const std::vector<Item>& items) {
    std::vector<std::string> out;
    for (const auto& item : items)
        out.push_back(item.kind == Item::Kind::rule ? "-" : item.title);
    return out;
}

} // namespace

// The flags in a row are matched to the toolbar by position, so a new or moved toolbar item means
// changing every row.
TEST(ViewerRules, ToolbarControlsFollowTheSessionState) {
    struct Case {
        const char* name;
        ScreenFacts facts;
        // Enabled states of Disconnect, Shortcuts, Clipboard, Files, Save a Picture, Sound, View, Quality,
        // host.
        std::vector<bool> enabled;
    };
    ScreenFacts connecting = live();
    connecting.phase = ScreenFacts::Phase::connecting;
    ScreenFacts reconnecting = live();
    // A reconnect count above zero has to grey the items by itself, since the phase is left at
    // connected here. The expected row is the same as for connecting: Disconnect and View stay on.
    reconnecting.reconnecting = 2; // the phase may still read connected
    ScreenFacts watchOnly = live();
    // Without control the Shortcuts item goes grey and nothing else does: pictures, sound,
    // clipboard and files do not depend on it.
    watchOnly.hostAllows.control = false;
    ScreenFacts noSound = live();
    // A host that refuses sound leaves the Sound item enabled. The refusal shows in the item's
    // help, which is checked after the loop.
    noSound.hostAllows.sound = false;
    const std::vector<Case> cases{
        {"live", live(), {true, true, true, true, true, true, true, true, true}},
        {"connecting", connecting, {true, false, false, false, false, false, true, false, false}},
        {"reconnecting", reconnecting, {true, false, false, false, false, false, true, false, false}},
        {"watch only", watchOnly, {true, false, true, true, true, true, true, true, true}},
        {"no sound", noSound, {true, true, true, true, true, true, true, true, true}},
    };
    for (const auto& c : cases) {
        const auto items = rules::toolbar(c.facts);
        // Stops the test on a wrong count, because the loop below indexes the nine expected flags
        // with the toolbar's own length.
        ASSERT_EQ(items.size(), 9u) << c.name;
        for (std::size_t i = 0; i < items.size(); ++i)
            EXPECT_EQ(items[i].enabled, c.enabled[i]) << c.name << " " << items[i].title;
    }
    EXPECT_EQ(find(rules::toolbar(noSound), "Sound").help,
              "That computer does not let this device hear its sound.");
    EXPECT_EQ(find(rules::toolbar(live()), "Sound").help,
              "Play the computer's sound on this computer, and how loud.");
    // The keys are added where the toolbar shows the help, as they are set.
    EXPECT_EQ(find(rules::toolbar(live()), "Disconnect").help, "End the session and go back to the list.");
    EXPECT_EQ(find(rules::toolbar(live()), "Disconnect").shortcut, KeyboardShortcutAction::disconnect);
}

TEST(ViewerRules, ToolbarTextsNameTheHostAndTheDebugPickerIsOptional) {
    ScreenFacts pc = live();
    pc.hostKind = "pc";
    // Without the debug controls the host's item is the last one, which is why back() finds it
    // here. A host of kind "pc" is titled "Computer".
    const auto items = rules::toolbar(pc);
    EXPECT_EQ(items.back().title, "Computer");
    EXPECT_EQ(items.back().help,
              "The other computer's apps, a terminal, locking it, and which of this computer's "
              "gestures and shortcuts reach it.");
    EXPECT_EQ(find(items, "Save a Picture").help,
              "Save the computer's screen as it is now to Pictures/Quorvane.");
    EXPECT_EQ(find(items, "Save a Picture").shortcut, KeyboardShortcutAction::savePicture);
    pc.soundOn = false;
    EXPECT_EQ(find(rules::toolbar(pc), "Sound").symbol, "speaker.slash.fill");

    ScreenFacts debug = live();
    debug.debugControls = true;
    const auto withDebug = rules::toolbar(debug);
    // The debug picker is added after the nine usual items, so back() now means the picker and no
    // longer the host's item.
    ASSERT_EQ(withDebug.size(), 10u);
    EXPECT_EQ(
        titles(withDebug.back().children),
        (std::vector<std::string>{"Drop: off", "Drop 1%", "Drop 2%", "Drop 5%", "Drop 10%", "Drop 20%"}));
    // Unlike the host's item, the picker stays usable during a reconnect.
    debug.reconnecting = 1;
    EXPECT_TRUE(rules::toolbar(debug).back().enabled);
}

TEST(ViewerRules, QualityHelpSaysTheScreenRateOrTheDataSaver) {
    ScreenFacts f = live();
    EXPECT_EQ(rules::qualityHelp(f),
              "How many pictures a second to ask the computer for (this screen shows 60 at most), "
              "sharp text, and how much data the picture may use.");
    // Only the number in the sentence follows the screen, so a search for that part is enough.
    f.screenFPS = 120;
    EXPECT_NE(rules::qualityHelp(f).find("shows 120 at most"), std::string::npos);
    // The saver's sentence replaces the whole text, even with the 120 of the screen still set: the
    // choice of rate has no effect while the saver holds it at 30.
    f.sessionDataSaver = true;
    EXPECT_EQ(rules::qualityHelp(f), "Data saver is on: 30 pictures a second, whatever is chosen here.");
}

TEST(ViewerRules, FilesAndClipboardItemsFollowTheHostsSwitches) {
    ScreenFacts f = live();
    // Two facts decide about sending files: the host's permission (hostAllows.filesToMac) and its
    // ability (hostTakesFiles). Both must hold for the item to be enabled, but only a refused
    // permission puts a sentence in the help.
    f.hostAllows.filesToMac = false;
    auto files = rules::filesMenu(f);
    EXPECT_FALSE(find(files, "Send Files…").enabled);
    EXPECT_EQ(find(files, "Send Files…").help, "That computer does not let this device send it files.");
    EXPECT_TRUE(find(files, "File List…").enabled); // the list of transfers needs no permission
    f.hostAllows.filesToMac = true;                 // allowed, but the host lacks the feature
    EXPECT_EQ(find(rules::filesMenu(f), "Send Files…").help, "");
    EXPECT_FALSE(find(rules::filesMenu(f), "Send Files…").enabled);
    f.hostTakesFiles = true; // the host has the feature and allows it
    EXPECT_TRUE(find(rules::filesMenu(f), "Send Files…").enabled);
    EXPECT_TRUE(find(rules::sessionMenu(f), "Send Files…").enabled);
    // Taken back so that the item for copied files, further down, is seen disabled by the host's
    // lack of the feature while the permission is still given.
    f.hostTakesFiles = false;

    // Typing the clipboard is input and needs control. Sending the clipboard has a permission of
    // its own, so it stays enabled here.
    f.hostAllows.control = false;
    const auto clip = rules::clipboardItems(f);
    EXPECT_FALSE(find(clip, "Type Clipboard on Studio").enabled);
    EXPECT_EQ(find(clip, "Type Clipboard on Studio").help, "That computer lets this device watch only.");
    // Allowed: enabled without a refusal; refused: disabled with the host's sentence.
    EXPECT_TRUE(find(clip, "Send Clipboard to Studio").enabled);
    EXPECT_EQ(find(clip, "Send Clipboard to Studio").help, "");
    f.hostAllows.clipboardToMac = false;
    EXPECT_FALSE(find(rules::clipboardItems(f), "Send Clipboard to Studio").enabled);
    EXPECT_EQ(find(rules::clipboardItems(f), "Send Clipboard to Studio").help,
              "That computer does not let this device put things on its clipboard.");
    // Copied files go where files go.
    EXPECT_FALSE(find(rules::clipboardItems(f), "Send Files Copied in the File Manager to Studio").enabled);
    // The clipboard permission is still refused at this point. The item turns on all the same,
    // which shows that it follows the file facts alone.
    f.hostTakesFiles = true;
    EXPECT_TRUE(find(rules::clipboardItems(f), "Send Files Copied in the File Manager to Studio").enabled);
}

TEST(ViewerRules, ViewAndHostMenusListOnlyWhatApplies) {
    ScreenFacts f = live();
    EXPECT_EQ(titles(rules::viewMenu(f)),
              (std::vector<std::string>{"Stats", "Picture in Picture", "Pointer in Video", "-", "Scale"}));
    // The view menu lists Dock once the host has one, and find() would throw if it did not. The
    // reconnect then greys the item without removing it.
    f.hostHasDock = true;
    f.reconnecting = 1;
    EXPECT_FALSE(find(rules::viewMenu(f), "Dock").enabled);
    // A host with a window bar: its item shows the bar's state and acts only while live.
    ScreenFacts windows = live();
    windows.hostHasWindowBar = true;
    windows.windowBarShown = true;
    EXPECT_TRUE(find(rules::viewMenu(windows), "Window Bar").enabled);
    EXPECT_TRUE(find(rules::viewMenu(windows), "Window Bar").checked);
    EXPECT_TRUE(find(rules::sessionMenu(windows), "Window Bar").enabled);
    windows.reconnecting = 1;
    EXPECT_FALSE(find(rules::viewMenu(windows), "Window Bar").enabled);
    EXPECT_FALSE(find(rules::sessionMenu(windows), "Window Bar").enabled);
    // With the baseline facts the list has no Lock Computer and still opens with a separator. The
    // input settings below it are listed for any live session of this kind.
    EXPECT_EQ(titles(rules::hostMenu(live())),
              (std::vector<std::string>{"-", "Trackpad Gestures", "Capture System Shortcuts", "Hot Corners",
                                        "Always Relative"}));
    ScreenFacts pc = live();
    pc.hostKind = "pc";
    pc.canLockHost = true;
    // The host can lock and this device may ask for it, yet the item is off, because a locked host
    // has nothing left to lock.
    pc.hostLocked = true;
    EXPECT_FALSE(find(rules::hostMenu(pc), "Lock Computer").enabled);
    // A host that cannot lock at all (no session manager there): the item is off, with the reason under it.
    ScreenFacts noLock = live();
    noLock.hostKind = "pc";
    noLock.hostCanLock = false;
    // Both menus must give the reason twice: as the item's help, and as a separate note whose
    // title is that same sentence. That is why the note is looked up by cannotLock().
    for (const auto& menu : {rules::hostMenu(noLock), rules::sessionMenu(noLock)}) {
        EXPECT_FALSE(find(menu, "Lock Computer").enabled);
        EXPECT_EQ(find(menu, "Lock Computer").help, noLock.cannotLock());
        EXPECT_EQ(find(menu, noLock.cannotLock()).kind, Item::Kind::note);
    }
}

TEST(ViewerRules, SessionMenuFollowsTheSessionState) {
    // Item title, then whether it is enabled without a session, while connecting and while live.
    struct Row {
        const char* title;
        bool none, connecting, live;
    };
    // The session menu keeps its items and greys them, where the view menu leaves out what does
    // not apply. Each title here has to exist in all three states, or find() throws. Rows that are
    // false throughout need a fact the baseline does not set, such as a dock, or a scale other
    // than 100 for Actual Size.
    const std::vector<Row> rows{
        {"Disconnect", false, true, true},
        {"Hands Off", false, true, true},
        {"Stats", false, true, true},
        {"Picture in Picture", false, true, true},
        {"Pointer in Video", false, true, true},
        {"Dock", false, false, false},
        {"Window Bar", false, false, false},
        {"Actual Size", false, false, false},
        {"Scale", false, true, true},
        {"Frame Rate", false, false, true},
        {"Data Saver", false, false, true},
        {"Trackpad Gestures", false, true, true},
        {"Always Relative", false, true, true},
        {"Lock or Release the Pointer", false, true, true},
        {"Let Go of Keyboard and Pointer", false, true, true},
        {"Sound", false, false, true},
        {"Clipboard", false, false, true},
        {"Send Files…", false, false, false},
        {"Get Files…", false, false, false},
        {"File List…", false, false, true},
        {"Shortcuts", false, false, true},
        {"Save a Picture", false, false, true},
        {"Apps…", false, false, false},
        {"Terminal", false, false, false},
        {"Lock Computer", false, false, false},
        {"Fill the Window Under the Pointer", false, false, false},
        {"Put Filled Windows Back", false, false, false},
    };
    // Default facts stand for no session at all.
    ScreenFacts none;
    ScreenFacts connecting = live();
    // The connecting column is reached through the reconnect count, with the phase left at
    // connected.
    connecting.reconnecting = 3;
    for (const auto& row : rows) {
        EXPECT_EQ(find(rules::sessionMenu(none), row.title).enabled, row.none) << row.title;
        EXPECT_EQ(find(rules::sessionMenu(connecting), row.title).enabled, row.connecting) << row.title;
        EXPECT_EQ(find(rules::sessionMenu(live()), row.title).enabled, row.live) << row.title;
    }
    // A host that offers this device a terminal: the item opens one.
    ScreenFacts withTerminal = live();
    withTerminal.offersTerminal = true;
    EXPECT_TRUE(find(rules::sessionMenu(withTerminal), "Terminal").enabled);
    withTerminal.reconnecting = 3;
    EXPECT_FALSE(find(rules::sessionMenu(withTerminal), "Terminal").enabled);
    // With no session the item is grey without a reason; during a reconnect the help gives one.
    EXPECT_EQ(find(rules::sessionMenu(none), "Send Files…").help, "");
    EXPECT_EQ(find(rules::sessionMenu(connecting), "Send Files…").help, "Not connected yet.");
    EXPECT_EQ(find(rules::sessionMenu(live()), "Disconnect").shortcut, KeyboardShortcutAction::disconnect);
    ScreenFacts listing = live();
    listing.hostHasAppList = true;
    EXPECT_TRUE(find(rules::sessionMenu(listing), "Apps…").enabled) << "a host that lists its apps";
    // Window fills move the host's windows: offered by the host, with control, and not while only watching.
    struct Fill {
        // The first four fields are the facts put in, the last two what is expected of the two
        // menu items.
        bool fills, atPointer, control, watchOnly, putBack, fillAtPointer;
    };
    // The second row is a host that fills windows but not at the pointer: putting back works,
    // filling under the pointer does not. In the third the host refuses control, in the fourth
    // this side is watching only, and either one turns both items off.
    for (const auto& c :
         {Fill{true, true, true, false, true, true}, Fill{true, false, true, false, true, false},
          Fill{true, true, false, false, false, false}, Fill{true, true, true, true, false, false}}) {
        ScreenFacts filling = live();
        filling.hostFillsWindows = c.fills;
        filling.hostFillsAtPointer = c.atPointer;
        filling.hostAllows.control = c.control;
        filling.watchOnly = c.watchOnly;
        EXPECT_EQ(find(rules::sessionMenu(filling), "Put Filled Windows Back").enabled, c.putBack);
        EXPECT_EQ(find(rules::sessionMenu(filling), "Fill the Window Under the Pointer").enabled,
                  c.fillAtPointer);
    }
    ScreenFacts pc = live();
    pc.hostKind = "pc";
    // Only the item's presence matters here, with a session and without one; find() throws if the
    // title is not there.
    EXPECT_NO_THROW(find(rules::sessionMenu(pc), "Lock Computer"));
    pc.hasSession = false;
    EXPECT_NO_THROW(find(rules::sessionMenu(pc), "Lock Computer"));
}

// A current scale that is not among the usual steps is put in at its place in the order: 110 lands
// between 100 and 125, making eight steps. A scale of 100 is already there and is not listed
// twice.
TEST(ViewerRules, ScaleStepsTakeInTheCurrentScale) {
    EXPECT_EQ(rules::scaleSteps(100), (std::vector<std::int64_t>{50, 75, 100, 125, 150, 175, 200}));
    EXPECT_EQ(rules::scaleSteps(110), (std::vector<std::int64_t>{50, 75, 100, 110, 125, 150, 175, 200}));
    ScreenFacts f = live();
    f.scalePercent = 110;
    const auto menu = rules::sessionMenu(f);
    // The reference points into `menu`, so the list has to stay a named variable for as long as
    // `scale` is used. Index 3 is the fourth step: 50, 75, 100, 110.
    const Item& scale = find(menu, "Scale");
    EXPECT_EQ(scale.children[3].title, "110%");
    EXPECT_TRUE(scale.children[3].checked);
    // Enabled because 110 differs from 100; at the baseline scale the same item is grey.
    EXPECT_TRUE(find(rules::sessionMenu(f), "Actual Size").enabled);
}

TEST(ViewerRules, DataSaverNoteAndLowDataMode) {
    ScreenFacts f = live();
    f.lowDataMode = true;
    auto items = rules::qualityItems(f);
    // Low Data Mode brings the saver into effect without ticking the item. The help says why it is
    // on, a note closes the list and the frame rate can no longer be chosen.
    EXPECT_FALSE(find(items, "Data Saver").checked);
    EXPECT_EQ(find(items, "Data Saver").help, "30 fps, at most 3 Mbps; on because of Low Data Mode");
    EXPECT_EQ(items.back().kind, Item::Kind::note);
    EXPECT_FALSE(find(items, "Frame Rate").enabled);
    f.lowDataMode = false;
    f.sessionDataSaver = true;
    EXPECT_EQ(find(rules::qualityItems(f), "Data Saver").help, "30 fps, at most 3 Mbps; on for this session");
    f.sessionDataSaver = false;
    // With both causes gone the help loses its last clause and the closing note disappears.
    items = rules::qualityItems(f);
    EXPECT_EQ(find(items, "Data Saver").help, "30 fps, at most 3 Mbps");
    EXPECT_NE(items.back().kind, Item::Kind::note);
    EXPECT_FALSE(find(items, "Sharp Text").enabled);
    // Sharp Text needs both ends: this device able to decode 4:4:4 and the host able to send it.
    f.deviceCanSharpText = true;
    f.hostHas444 = true;
    EXPECT_TRUE(find(rules::qualityItems(f), "Sharp Text").enabled);
}

// Sharp Text is checked for what the session streams (the wish until the host described its stream), grey
// only where it could not change the picture, and says why.
TEST(ViewerRules, SharpTextShowsWhatTheSessionStreamsAndWhyItIsGrey) {
    struct Case {
        const char* name;
        bool device, host, dataSaver, wish;
        // Three states: empty means the host has not described its stream yet, so the wish decides
        // the tick. Otherwise this value does, as in the second row, where the wish is true, the
        // stream is false and the item is unticked but can still be chosen.
        std::optional<bool> streams;
        bool enabled, checked;
        const char* help;
    };
    // The table keeps pointers from usual.c_str(), so this string has to outlive it and must not
    // be changed after the table is built.
    const std::string usual = "Small coloured text as sharp as on Studio's own screen: 4:4:4 colour, for "
                              "somewhat more data.";
    const Case cases[] = {
        {"wished, no stream yet", true, true, false, true, std::nullopt, true, true, usual.c_str()},
        {"wished, the host still streams 4:2:0", true, true, false, true, false, true, false, usual.c_str()},
        {"not wished, but the stream is 4:4:4", true, true, false, false, true, true, true, usual.c_str()},
        {"this computer cannot decode it", false, true, false, true, std::nullopt, false, true,
         "This computer cannot decode 4:4:4 pictures, so text comes in 4:2:0 colour."},
        {"the host cannot send it", true, false, false, true, false, false, false,
         "Studio cannot send 4:4:4 pictures, so text comes in 4:2:0 colour."},
        {"data saver holds it", true, true, true, true, false, false, false,
         "Data saver is on: 4:2:0 colour until it is off."},
    };
    for (const auto& c : cases) {
        ScreenFacts f = live();
        f.deviceCanSharpText = c.device;
        f.hostHas444 = c.host;
        f.dataSaver = c.dataSaver;
        f.sharpText = c.wish;
        f.streamsFullColour = c.streams;
        // The quality list and the session menu both carry the item and have to agree on its state
        // and its words.
        for (const auto& items : {rules::qualityItems(f), rules::sessionMenu(f)}) {
            const Item& item = find(items, "Sharp Text");
            EXPECT_EQ(item.enabled, c.enabled) << c.name;
            EXPECT_EQ(item.checked, c.checked) << c.name;
            EXPECT_EQ(item.help, c.help) << c.name;
        }
    }
}

TEST(ViewerRules, SubtitleAndWayWord) {
    ScreenFacts f;
    EXPECT_EQ(rules::windowSubtitle(f), "");
    EXPECT_EQ(rules::windowTitle(f), "Quorvane");
    f = live();
    f.phase = ScreenFacts::Phase::connecting;
    EXPECT_EQ(rules::windowSubtitle(f), "Connecting");
    // The phase is still connecting, so this shows that a reconnect takes precedence in the
    // wording.
    f.reconnecting = 1;
    EXPECT_EQ(rules::windowSubtitle(f), "Reconnecting");
    f = live();
    EXPECT_EQ(rules::windowSubtitle(f), "");
    EXPECT_EQ(rules::windowTitle(f), "Studio");
    f.statsPath = "cable";
    f.hostLocked = true;
    f.watchOnly = true;
    // The parts are joined with commas in a fixed order: the way, the lock, then hands off. The
    // path "cable" is turned into words first.
    EXPECT_EQ(rules::windowSubtitle(f), "over a cable, Locked, Hands Off");
    // The way is recognised inside longer texts such as "Local Network (wifi)". A text that is not
    // recognised, like "cable link", gives an empty string, not the raw text.
    EXPECT_EQ(rules::wayWord("Local Network (wifi)"), "on this network");
    EXPECT_EQ(rules::wayWord("cable link"), "");
    EXPECT_EQ(rules::wayWord("relayed via Tailscale"), "over Tailscale");
    EXPECT_EQ(rules::wayWord(""), "");
}

TEST(ViewerRules, CoverWordsAndButton) {
    ScreenFacts f = live();
    // The cover depends on the picture, not just the phase: the session counts as connected here,
    // and until a picture is there the cover still says Connecting.
    f.hasPicture = false;
    EXPECT_TRUE(rules::coverShown(f));
    EXPECT_EQ(rules::coverWord(f), "Connecting");
    EXPECT_EQ(rules::coverButton(f), "Cancel");
    f.reconnecting = 2;
    EXPECT_EQ(rules::coverWord(f), "Reconnecting");
    EXPECT_EQ(rules::coverButton(f), "Stop Trying");
    // Waiting for the host takes precedence over the reconnect, whose count is still 2.
    f.waitingForHost = true;
    EXPECT_EQ(rules::coverWord(f), "Waiting for it to answer");
    EXPECT_FALSE(rules::coverShown(live()));
}

TEST(ViewerRules, TypingQuestionCountsCharactersAndLines) {
    // A single line gets the count alone, without the sentence about the Return key.
    EXPECT_EQ(rules::typingQuestion(std::string(1500, 'a'), "Mac"), "1500 characters.");
    EXPECT_EQ(rules::typingQuestion("ab\ncd", "Mac"),
              "5 characters in 2 lines. Each line ends with the Return key being pressed on the Mac.");
    // CR LF counts as one character and one line break: 2 + 1 + 2 = 5, the same as with a lone LF.
    EXPECT_EQ(rules::typingQuestion("ab\r\ncd", "computer"),
              "5 characters in 2 lines. Each line ends with the Return key being pressed on the computer.");
    // Characters are counted, not bytes: é takes two bytes in UTF-8 and the line separator U+2028
    // three, yet with x they make 3 characters. The separator also starts a second line.
    EXPECT_EQ(rules::typingQuestion("é\xE2\x80\xA8x", "Mac"),
              "3 characters in 2 lines. Each line ends with the Return key being pressed on the Mac.");
    EXPECT_EQ(rules::typingQuestion("", "Mac"), "0 characters.");
}

TEST(ViewerRules, DropTargetSaysWhyFilesCannotGo) {
    ScreenFacts f = live();
    f.hostTakesFiles = true;
    EXPECT_EQ(rules::dropTargetText(f), "Drop to send to Studio");
    f.hostTakesFiles = false;
    EXPECT_EQ(rules::dropTargetText(f), "Studio cannot take files yet");
    // Both reasons apply now, and the host's refusal is the one shown. "Yet" would mislead where
    // the host has said no.
    f.hostAllows.filesToMac = false;
    EXPECT_EQ(rules::dropTargetText(f), "That computer does not let this device send it files.");
}

TEST(ViewerRules, UpdateAnswer) {
    // A true first argument gives no answer at all. Otherwise an error text decides between the
    // failure message and the one that names the running version.
    EXPECT_FALSE(rules::updateAnswer(true, "", "1.0").has_value());
    EXPECT_EQ(rules::updateAnswer(false, "Could not reach the feed", "1.0")->message,
              "Could not look for a new version");
    auto upToDate = rules::updateAnswer(false, "", "1.2");
    EXPECT_EQ(upToDate->message, "Quorvane is up to date");
    EXPECT_EQ(upToDate->informative, "Quorvane 1.2 is the newest version.");
}
