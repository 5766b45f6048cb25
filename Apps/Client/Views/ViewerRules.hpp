#pragma once

#include "QuorvaneKit/Desktop/KeyboardShortcuts.hpp"
#include "QuorvaneKit/Protocol/Kinds.hpp"
#include "QuorvaneKit/Protocol/Permissions.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::client {

// Everything the window's toolbar, menus, cover and subtitle read, gathered from the model in one value so
// that the rules below are plain functions of it.
struct ScreenFacts {
    enum class Phase { connecting, connected, ended };

    bool hasSession = false;
    std::optional<Phase> phase;
    std::optional<int> reconnecting;
    bool waitingForHost = false;
    std::optional<std::string> waitingReason;
    bool hasPicture = false;
    std::string hostName;
    KindText hostKind;
    DevicePermissions hostAllows;
    std::string statsPath;
    bool hostLocked = false;
    bool watchOnly = false;

    // What the host offers (each false where this viewer does not have the feature yet).
    bool hostTakesFiles = false;
    bool hostGivesFiles = false;
    bool hostHasDock = false;
    bool hostHasAppList = false;
    // The host fills its windows to this view when asked, and the one under its pointer.
    bool hostFillsWindows = false;
    bool hostFillsAtPointer = false;
    bool hostHasWindowBar = false;
    bool canLockHost = false;
    // The host can lock its screen at all (it offers host actions; one without a session manager cannot).
    bool hostCanLock = false;
    bool offersTerminal = false;
    bool hostHas444 = false;
    bool hostHasQuality = false;
    bool deviceCanSharpText = false;

    // Settings the items show and change.
    bool soundOn = true;
    // The host's sound cannot play on this computer (no sound server).
    bool soundCannotPlay = false;
    bool showStats = false;
    bool pictureInPicture = false;
    bool cursorInVideo = false;
    bool dockShown = false;
    bool windowBarShown = false;
    std::int64_t scalePercent = 100;
    std::int64_t frameRate = 60;
    // Sharp text as the user wants it, and what the session streams (nothing before the host said).
    bool sharpText = false;
    std::optional<bool> streamsFullColour;
    std::int64_t bitrateLimit = 0;
    bool favourSharp = false;
    bool dataSaver = false;
    bool sessionDataSaver = false;
    bool lowDataMode = false;
    bool sendTrackpadGestures = true;
    bool captureSystemShortcuts = false;
    bool hotCorners = false;
    bool pointerAlwaysRelative = false;
    bool clipboardAuto = true;
    // The highest refresh rate of the main screen; none without a screen.
    std::optional<int> screenFPS;
    bool debugControls = false;
    double dropPercent = 0;

    bool connected() const { return phase == Phase::connected; }
    bool live() const { return hasSession && connected() && !reconnecting; }
    bool dataSaverOn() const { return dataSaver || sessionDataSaver || lowDataMode; }
    // "computer" or "Mac" by the host's kind, and the same for a title ("Computer").
    std::string hostWord() const { return HostKind::word(hostKind); }
    std::string hostTitle() const { return HostKind::title(hostKind); }
    // The session's host name, or the host word without a session.
    std::string menuHostName() const { return hasSession ? hostName : hostTitle(); }
    // Why the host's Lock item is off when the host cannot lock at all.
    std::string cannotLock() const {
        return HostKind::subject(hostKind) + " cannot lock its screen: no session manager runs there.";
    }
};

// What choosing an item does; one command per item of the toolbar and the menus.
enum class Command {
    none,
    disconnect,
    handsOff,
    stats,
    pictureInPicture,
    pointerInVideo,
    dock,
    windowBar,
    actualSize,
    scale,
    frameRate,
    sharpText,
    bitrateLimit,
    favourSharp,
    dataSaver,
    trackpadGestures,
    captureShortcuts,
    hotCorners,
    alwaysRelative,
    pointerLock,
    letGo,
    sound,
    clipboardAuto,
    sendClipboard,
    getClipboard,
    typeClipboard,
    sendCopiedFiles,
    sendFiles,
    getFiles,
    fileList,
    shortcuts,
    editShortcuts,
    savePicture,
    apps,
    terminal,
    lockHost,
    fillWindow,
    putBackWindows,
    soundPopover,
    dropPercent,
};

// One menu entry or toolbar control as the rules decide it.
struct Item {
    enum class Kind { command, check, submenu, choice, rule, note };
    Kind kind = Kind::command;
    Command command = Command::none;
    std::string title;
    std::string symbol;
    bool enabled = true;
    bool checked = false;
    std::string help;
    // A choice's value (scale percent, frame rate, bitrate, favour-sharp as 0/1, drop percent).
    std::int64_t value = 0;
    // The local shortcut bound to this item, when it has one.
    std::optional<KeyboardShortcutAction> shortcut;
    std::vector<Item> children;

    static Item rule() {
        Item item;
        item.kind = Kind::rule;
        return item;
    }
};

namespace rules {

std::vector<std::int64_t> scaleSteps(std::int64_t current);
std::string wayWord(const std::string& statsPath);
std::string windowSubtitle(const ScreenFacts& facts);
std::string windowTitle(const ScreenFacts& facts);

// The connecting cover: the word under the host's name and its button.
std::string coverWord(const ScreenFacts& facts);
std::string coverButton(const ScreenFacts& facts);
// The cover shows until the connected session has its first picture.
bool coverShown(const ScreenFacts& facts);

std::string qualityHelp(const ScreenFacts& facts);
// Sharp Text: checked for what the session really streams (the wish before the host described its stream),
// and why it is off or grey.
bool sharpTextShown(const ScreenFacts& facts);
std::string sharpTextHelp(const ScreenFacts& facts);
std::string dataSaverHelp(const ScreenFacts& facts);
// The message of the typing confirmation for a text.
std::string typingQuestion(const std::string& text, const std::string& hostWord);
std::string dropTargetText(const ScreenFacts& facts);

// The toolbar: "Disconnect" first, then the group (the debug picker only with the debug default).
std::vector<Item> toolbar(const ScreenFacts& facts);
std::vector<Item> filesMenu(const ScreenFacts& facts);
std::vector<Item> viewMenu(const ScreenFacts& facts);
std::vector<Item> hostMenu(const ScreenFacts& facts);
std::vector<Item> qualityItems(const ScreenFacts& facts);
std::vector<Item> inputItems(const ScreenFacts& facts);
std::vector<Item> clipboardItems(const ScreenFacts& facts);
// The menu bar's "Session" menu.
std::vector<Item> sessionMenu(const ScreenFacts& facts);

// The answer to an update check the user asked for; none when a new version is on offer.
struct UpdateAnswer {
    std::string message;
    std::string informative;
};
std::optional<UpdateAnswer> updateAnswer(bool hasOffer, const std::string& note, const std::string& running);

} // namespace rules

} // namespace quorvane::client
