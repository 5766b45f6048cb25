/*
 * Turns the facts about a session into the words and menu items that the views show. The functions
 * keep no state and read only their arguments, so the same facts give the same result. Small
 * builders make single items, the part menus (files, view, input, quality, clipboard) put them
 * together, and the toolbar and the session menu reuse those parts. The two differ in how they
 * treat what is unavailable: the host part of the toolbar leaves out apps or a terminal that the
 * host does not offer, while the session menu lists them greyed.
 */
#include "Client/Views/ViewerRules.hpp"

#include "QuorvaneKit/Net/DirectLink.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <set>

namespace quorvane::client::rules {

namespace {

using Kind = DevicePermissions::Kind;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes of UTF-8 text above 0x7F would be where char is signed.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string refusal(const ScreenFacts& facts, Kind kind) {
    return DeviceRules::sentence(kind, facts.hostKind);
}

// The base of the other builders: they call it and then set the kind and the fields of their own.
Item command(Command id, std::string title, bool enabled, std::string help = {}) {
    Item item;
    item.command = id;
    item.title = std::move(title);
    item.enabled = enabled;
    item.help = std::move(help);
    return item;
}

Item check(Command id, std::string title, bool checked, bool enabled, std::string help = {}) {
    Item item = command(id, std::move(title), enabled, std::move(help));
    item.kind = Item::Kind::check;
    item.checked = checked;
    return item;
}

// The enabled flag covers the submenu's own entry only. The children keep the flags they were
// built with, so a caller that wants them grey as well has to call disable().
Item submenu(Command id, std::string title, bool enabled, std::vector<Item> children) {
    Item item = command(id, std::move(title), enabled);
    item.kind = Item::Kind::submenu;
    item.children = std::move(children);
    return item;
}

// The choices of one group share a command and differ by value, which says what was picked. They
// are built enabled, so only the submenu around them or disable() greys them.
Item choice(Command id, std::string title, std::int64_t value, bool checked) {
    Item item = command(id, std::move(title), true);
    item.kind = Item::Kind::choice;
    item.value = value;
    item.checked = checked;
    return item;
}

Item withShortcut(Item item, KeyboardShortcutAction action) {
    item.shortcut = action;
    return item;
}

// One step is ticked whatever the scale is, because scaleSteps adds the current value to the usual
// ones.
Item scalePicker(const ScreenFacts& facts, bool enabled) {
    std::vector<Item> steps;
    for (auto step : scaleSteps(facts.scalePercent))
        steps.push_back(choice(Command::scale, fmt::format("{}%", step), step, step == facts.scalePercent));
    return submenu(Command::scale, "Scale", enabled, std::move(steps));
}

// Disables an item and everything under it.
void disable(Item& item) {
    item.enabled = false;
    for (auto& child : item.children)
        disable(child);
}

// The files commands' help in the menu bar: the refusal while live, a note before the session is up.
std::string filesHelp(const ScreenFacts& facts, Kind kind) {
    // While live, an empty help means that the host allows the transfer. Without a session there
    // is no host to give a reason for, so the help stays empty too.
    if (facts.live()) return facts.hostAllows[kind] ? std::string() : refusal(facts, kind);
    if (facts.hasSession) return "Not connected yet.";
    return {};
}

} // namespace

// The set sorts the steps and drops a duplicate: 110 gives 50, 75, 100, 110, 125, 150, 175, 200,
// while 100 gives just the seven usual ones.
std::vector<std::int64_t> scaleSteps(std::int64_t current) {
    std::set<std::int64_t> steps{50, 75, 100, 125, 150, 175, 200};
    steps.insert(current);
    return {steps.begin(), steps.end()};
}

// The path is put in lower case first, so the constants it is compared with have to be lower case
// to match. An unknown path gives an empty word, which the subtitle leaves out.
std::string wayWord(const std::string& statsPath) {
    const std::string path = lower(statsPath);
    // rfind with position 0 is a prefix test: the local network path may carry more text after it.
    // The cable path must match whole, and "tailscale" may stand anywhere.
    if (path.rfind(ReachPath::localNetwork, 0) == 0) return "on this network";
    if (path == ReachPath::cable) return "over a cable";
    if (path.find("tailscale") != std::string::npos) return "over Tailscale";
    return {};
}

// While connected it joins only the parts that apply, so a locked host on a cable gives "over a
// cable, Locked". It is empty when none applies.
std::string windowSubtitle(const ScreenFacts& facts) {
    if (!facts.hasSession) return {};
    if (facts.connected()) {
        std::vector<std::string> parts;
        if (auto way = wayWord(facts.statsPath); !way.empty()) parts.push_back(way);
        if (facts.hostLocked) parts.push_back("Locked");
        if (facts.watchOnly) parts.push_back("Hands Off");
        return fmt::format("{}", fmt::join(parts, ", "));
    }
    return facts.reconnecting ? "Reconnecting" : "Connecting";
}

std::string windowTitle(const ScreenFacts& facts) {
    return facts.hasSession ? facts.hostName : "Quorvane";
}

// Waiting for the host's answer goes before the other two words, even during a reconnect.
std::string coverWord(const ScreenFacts& facts) {
    if (facts.waitingForHost) return "Waiting for it to answer";
    return facts.reconnecting ? "Reconnecting" : "Connecting";
}

std::string coverButton(const ScreenFacts& facts) {
    return facts.reconnecting ? "Stop Trying" : "Cancel";
}

// The cover stays until there is both a connection and a picture, so a connected session without
// its first picture is still covered.
bool coverShown(const ScreenFacts& facts) {
    return !(facts.connected() && facts.hasPicture);
}

// The screen's limit reads 60 when its refresh rate is not known.
std::string qualityHelp(const ScreenFacts& facts) {
    if (facts.dataSaverOn()) return "Data saver is on: 30 pictures a second, whatever is chosen here.";
    return fmt::format(
        "How many pictures a second to ask the {} for (this screen shows {} at most), sharp text, "
        "and how much data the picture may use.",
        facts.hostWord(), facts.screenFPS.value_or(60));
}

// The semicolon is more than punctuation: qualityItems looks for it to decide whether to show this
// text as a note. Keep it out of the base text and in each added reason.
std::string dataSaverHelp(const ScreenFacts& facts) {
    std::string text = "30 fps, at most 3 Mbps";
    // Low Data Mode is named first, whatever the other switches say. The session reason appears
    // only when the user's own setting is off, since that setting alone would explain it.
    if (facts.lowDataMode)
        text += "; on because of Low Data Mode";
    else if (facts.sessionDataSaver && !facts.dataSaver)
        text += "; on for this session";
    return text;
}

// Counts characters and lines in one pass over the UTF-8 bytes. "a\r\nb" gives 3 characters in 2
// lines: the pair counts as one character and one break. A break at the end counts as well, so
// "ab\n" has 2 lines and gets the longer sentence about the Return key.
std::string typingQuestion(const std::string& text, const std::string& hostWord) {
    // Characters as a person counts them: a CR LF pair is one; other code points count one each.
    std::size_t characters = 0;
    std::size_t lines = 1;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the code point: 0xC3 starts two bytes, 0xE2 three,
        // 0xF0 four. A byte that cannot start one counts as a single unit, so the loop moves on
        // with malformed text too.
        std::size_t length = c < 0x80           ? 1
                             : (c >> 5) == 0x6  ? 2
                             : (c >> 4) == 0xE  ? 3
                             : (c >> 3) == 0x1E ? 4
                                                : 1;
        // A sequence cut off by the end of the text is taken byte by byte, which keeps the view
        // below within the string.
        if (i + length > text.size()) length = 1;
        const std::string_view unit(text.data() + i, length);
        // Besides LF and CR, these are vertical tab, form feed and the Unicode breaks U+0085,
        // U+2028 and U+2029.
        bool lineBreak = unit == "\n" || unit == "\v" || unit == "\f" || unit == "\r" || unit == "\xC2\x85" ||
                         unit == "\xE2\x80\xA8" || unit == "\xE2\x80\xA9";
        // Comes after the line break test, which needs the unit to be "\r" alone. The longer
        // length then skips the "\n", so it is not counted as a second break.
        if (unit == "\r" && i + 1 < text.size() && text[i + 1] == '\n') length = 2;
        // Combining marks join the character before them.
        const bool combining = length == 2 && c == 0xCC   ? true
                               : length == 2 && c == 0xCD ? static_cast<unsigned char>(text[i + 1]) < 0xB0
                                                          : false;
        // A mark at the very start has no character to join, so it counts as one.
        if (!combining || characters == 0) ++characters;
        if (lineBreak) ++lines;
        i += length;
    }
    if (lines < 2) return fmt::format("{} characters.", characters);
    return fmt::format(
        "{} characters in {} lines. Each line ends with the Return key being pressed on the {}.", characters,
        lines, hostWord);
}

// Three cases in order: the host takes files now, it allows them but cannot take them yet, or it
// does not allow them and the refusal says why.
std::string dropTargetText(const ScreenFacts& facts) {
    if (facts.hostTakesFiles) return "Drop to send to " + facts.hostName;
    if (facts.hostAllows.filesToMac) return facts.hostName + " cannot take files yet";
    return refusal(facts, Kind::filesToMac);
}

// Whether the host can transfer now sets the enabled flag, while its permission sets the help. An
// item can therefore be grey without a help text, when the host allows the transfer but cannot do
// it at the moment.
std::vector<Item> filesMenu(const ScreenFacts& facts) {
    return {
        command(Command::sendFiles, "Send Files…", facts.hostTakesFiles,
                facts.hostAllows.filesToMac ? std::string() : refusal(facts, Kind::filesToMac)),
        command(Command::getFiles, "Get Files…", facts.hostGivesFiles,
                facts.hostAllows.filesFromMac ? std::string() : refusal(facts, Kind::filesFromMac)),
        Item::rule(),
        command(Command::fileList, "File List…", true),
    };
}

std::vector<Item> viewMenu(const ScreenFacts& facts) {
    std::vector<Item> items{
        check(Command::stats, "Stats", facts.showStats, true),
        check(Command::pictureInPicture, "Picture in Picture", facts.pictureInPicture, true),
        check(Command::pointerInVideo, "Pointer in Video", facts.cursorInVideo, true),
    };
    // A host without a Dock gets no item at all, and one with a Dock has it greyed until the
    // session is live. The window bar follows the same rule.
    if (facts.hostHasDock) items.push_back(check(Command::dock, "Dock", facts.dockShown, facts.live()));
    if (facts.hostHasWindowBar)
        items.push_back(check(Command::windowBar, "Window Bar", facts.windowBarShown, facts.live()));
    items.push_back(Item::rule());
    items.push_back(scalePicker(facts, true));
    return items;
}

// Looks only at the host's control permission. Whether there is a session is for the caller to
// check, as sessionMenu does.
std::vector<Item> inputItems(const ScreenFacts& facts) {
    const bool control = facts.hostAllows.control;
    return {
        check(Command::trackpadGestures, "Trackpad Gestures", facts.sendTrackpadGestures, control),
        check(Command::captureShortcuts, "Capture System Shortcuts", facts.captureSystemShortcuts, control),
        check(Command::hotCorners, "Hot Corners", facts.hotCorners, control),
        check(Command::alwaysRelative, "Always Relative", facts.pointerAlwaysRelative, control,
              "A click on the picture locks the pointer there, for games and 3D apps."),
    };
}

namespace {
// A host that cannot lock: the item, off, and the reason under it.
std::vector<Item> lockWithReason(const ScreenFacts& facts) {
    // The reason stands twice: as the lock item's help and as a note under it that can be read
    // without pointing at the item.
    Item note = command(Command::none, facts.cannotLock(), false);
    note.kind = Item::Kind::note;
    return {command(Command::lockHost, "Lock " + facts.hostTitle(), false, facts.cannotLock()),
            std::move(note)};
}
} // namespace

std::vector<Item> hostMenu(const ScreenFacts& facts) {
    std::vector<Item> items;
    if (facts.hostHasAppList) items.push_back(command(Command::apps, "Apps…", true));
    if (facts.offersTerminal) items.push_back(command(Command::terminal, "Terminal", true));
    // Lock has three outcomes: an item that greys once the host is locked, a greyed item with the
    // reason when a live host cannot lock, and no item otherwise, for example before the session
    // is live.
    if (facts.canLockHost)
        items.push_back(command(Command::lockHost, "Lock " + facts.hostTitle(), !facts.hostLocked));
    else if (facts.live() && !facts.hostCanLock)
        for (auto& item : lockWithReason(facts))
            items.push_back(std::move(item));
    items.push_back(Item::rule());
    for (auto& item : inputItems(facts))
        items.push_back(std::move(item));
    return items;
}

// What the stream really carries wins over the setting when it is known. With the setting on and a
// stream that reports no full colour, the tick is off. Until the stream reports, the setting
// counts, unless data saver is on.
bool sharpTextShown(const ScreenFacts& facts) {
    return facts.streamsFullColour.value_or(facts.sharpText && !facts.dataSaverOn());
}

// Gives the first obstacle that applies, from this computer to the host to data saver. The host's
// lack is named only within a session.
std::string sharpTextHelp(const ScreenFacts& facts) {
    if (!facts.deviceCanSharpText)
        return "This computer cannot decode 4:4:4 pictures, so text comes in 4:2:0 colour.";
    if (facts.hasSession && !facts.hostHas444)
        return facts.menuHostName() + " cannot send 4:4:4 pictures, so text comes in 4:2:0 colour.";
    if (facts.dataSaverOn()) return "Data saver is on: 4:2:0 colour until it is off.";
    return "Small coloured text as sharp as on " + facts.menuHostName() +
           "'s own screen: 4:4:4 colour, for somewhat more data.";
}

std::vector<Item> qualityItems(const ScreenFacts& facts) {
    // Grey where it could not change the picture: data saver holds the colour at 4:2:0 as it holds the frame
    // rate.
    const bool sharpOK =
        facts.deviceCanSharpText && facts.hasSession && facts.hostHas444 && !facts.dataSaverOn();
    // Governs the two bitrate submenus only; the frame rate depends on data saver instead.
    const bool qualityOK = facts.hasSession && facts.hostHasQuality;
    std::vector<Item> rates;
    // A frame rate outside this list leaves all three choices unticked.
    for (std::int64_t fps : {30, 60, 120})
        rates.push_back(choice(Command::frameRate, fmt::format("{} fps", fps), fps, facts.frameRate == fps));
    std::vector<Item> limits;
    for (auto [value, title] :
         std::initializer_list<std::pair<std::int64_t, const char*>>{{0, "Automatic (up to 40 Mbps)"},
                                                                     {20, "20 Mbps"},
                                                                     {10, "10 Mbps"},
                                                                     {5, "5 Mbps"},
                                                                     {3, "3 Mbps"}})
        limits.push_back(choice(Command::bitrateLimit, title, value, facts.bitrateLimit == value));
    // The yes-or-no setting travels as a value, 0 for smooth and 1 for sharp, so exactly one of
    // the two is ticked.
    std::vector<Item> favour{
        choice(Command::favourSharp, "Keep it smooth (hold the frame rate)", 0, !facts.favourSharp),
        choice(Command::favourSharp, "Keep it sharp (halve the frame rate)", 1, facts.favourSharp),
    };
    const std::string saverHelp = dataSaverHelp(facts);
    // Data Saver stays enabled so that it can be turned off while it greys the frame rate. Its
    // tick follows the user's setting or the session's, not Low Data Mode, which the note below
    // names instead.
    std::vector<Item> items{
        submenu(Command::frameRate, "Frame Rate", !facts.dataSaverOn(), std::move(rates)),
        check(Command::sharpText, "Sharp Text", sharpTextShown(facts), sharpOK, sharpTextHelp(facts)),
        Item::rule(),
        submenu(Command::bitrateLimit, "Bitrate Limit", qualityOK, std::move(limits)),
        submenu(Command::favourSharp, "When Bitrate Is Short", qualityOK, std::move(favour)),
        check(Command::dataSaver, "Data Saver", facts.dataSaver || facts.sessionDataSaver, true, saverHelp),
    };
    // The base text has no semicolon, so the note shows only when there is a reason to give, such
    // as "on for this session".
    if (saverHelp.find(';') != std::string::npos) {
        Item note = command(Command::none, saverHelp, false);
        note.kind = Item::Kind::note;
        items.push_back(std::move(note));
    }
    return items;
}

std::vector<Item> clipboardItems(const ScreenFacts& facts) {
    const auto& allows = facts.hostAllows;
    const std::string word = facts.menuHostName();
    // Takes the enabled flag and the help from the same permission, so an item greyed here always
    // comes with its refusal. Typing the clipboard asks for control, because it presses keys on
    // the host.
    auto guarded = [&](Command id, std::string title, Kind kind) {
        return command(id, std::move(title), allows[kind],
                       allows[kind] ? std::string() : refusal(facts, kind));
    };
    // Automatic sharing is offered when either direction is allowed, while each manual command
    // needs its own direction.
    return {
        check(Command::clipboardAuto, "Share Automatically", facts.clipboardAuto,
              allows.clipboardToMac || allows.clipboardFromMac),
        guarded(Command::sendClipboard, "Send Clipboard to " + word, Kind::clipboardToMac),
        guarded(Command::getClipboard, "Get Clipboard from " + word, Kind::clipboardFromMac),
        guarded(Command::typeClipboard, "Type Clipboard on " + word, Kind::control),
        Item::rule(),
        command(Command::sendCopiedFiles, "Send Files Copied in the File Manager to " + word,
                facts.hostTakesFiles, allows.filesToMac ? std::string() : refusal(facts, Kind::filesToMac)),
    };
}

// Submenus that need a live session are greyed at their own entry only; their children keep the
// flags from the part menus. Disconnect and View stay enabled without a live session.
std::vector<Item> toolbar(const ScreenFacts& facts) {
    const bool live = facts.live();
    const std::string word = facts.hostWord();
    std::vector<Item> items;
    // The keys of the two shortcuts are added to their help as they are set (the toolbar reads them).
    items.push_back(withShortcut(
        command(Command::disconnect, "Disconnect", true, "End the session and go back to the list."),
        KeyboardShortcutAction::disconnect));

    // Needs the control permission besides a live session, since shortcuts and text are typed on
    // the host.
    Item shortcuts = submenu(Command::shortcuts, "Shortcuts", live && facts.hostAllows.control,
                             {command(Command::editShortcuts, "Edit Shortcuts and Text…", true)});
    shortcuts.symbol = "command";
    shortcuts.help = "Send a shortcut to the " + word + ", or type a saved piece of text there.";
    items.push_back(std::move(shortcuts));

    // The submenu's own command is none: the children carry the commands.
    Item clipboard = submenu(Command::none, "Clipboard", live, clipboardItems(facts));
    clipboard.symbol = "doc.on.clipboard";
    clipboard.help = "Copy and paste between this computer and the other " + word + ".";
    items.push_back(std::move(clipboard));

    Item files = submenu(Command::none, "Files", live, filesMenu(facts));
    files.symbol = "arrow.up.arrow.down.circle";
    files.help =
        "Send files to the " + word +
        " (they go into its Downloads, in a folder called Quorvane; files can also be dragged onto this "
        "window), pick files there to bring here, and every file sent or fetched.";
    items.push_back(std::move(files));

    Item picture = withShortcut(command(Command::savePicture, "Save a Picture", live,
                                        "Save the " + word + "'s screen as it is now to Pictures/Quorvane."),
                                KeyboardShortcutAction::savePicture);
    picture.symbol = "camera";
    items.push_back(std::move(picture));

    // Stays enabled while live even if the host refuses sound; the help then gives the refusal.
    Item sound =
        command(Command::soundPopover, "Sound", live,
                facts.hostAllows.sound ? "Play the " + word + "'s sound on this computer, and how loud."
                                       : refusal(facts, Kind::sound));
    // The crossed-out speaker stands both for sound turned off and for sound that is on but cannot
    // play.
    sound.symbol = facts.soundOn && !facts.soundCannotPlay ? "speaker.wave.2.fill" : "speaker.slash.fill";
    items.push_back(std::move(sound));

    // Open without a live session, because viewMenu greys the Dock and the window bar by itself
    // and the other entries remain usable.
    Item view = submenu(Command::none, "View", true, viewMenu(facts));
    view.symbol = "eye";
    view.help =
        "The connection's figures over the picture, picture in picture, where the pointer is drawn, the " +
        word + "'s Dock, and the scale.";
    items.push_back(std::move(view));

    Item quality = submenu(Command::none, "Quality", live, qualityItems(facts));
    quality.symbol = "dial.medium";
    quality.help = qualityHelp(facts);
    items.push_back(std::move(quality));

    Item host = submenu(Command::none, facts.hostTitle(), live, hostMenu(facts));
    host.symbol = "desktopcomputer";
    host.help = "The other " + word +
                "'s apps, a terminal, locking it, and which of this computer's gestures and "
                "shortcuts reach it.";
    items.push_back(std::move(host));

    if (facts.debugControls) {
        std::vector<Item> drops;
        // The value 0 turns dropping off, so it gets wording of its own instead of "Drop 0%".
        for (std::int64_t value : {0, 1, 2, 5, 10, 20})
            drops.push_back(choice(Command::dropPercent,
                                   value == 0 ? "Drop: off" : fmt::format("Drop {}%", value), value,
                                   std::int64_t(facts.dropPercent) == value));
        items.push_back(submenu(Command::dropPercent, "Debug: drop packets", true, std::move(drops)));
    }
    return items;
}

// Items depend on two levels: "has" asks only for a session, even one still connecting, and "live"
// for one that is up. When you add an item, pick the level by whether it needs the host to answer.
std::vector<Item> sessionMenu(const ScreenFacts& facts) {
    const bool has = facts.hasSession;
    const bool live = facts.live();
    const auto& allows = facts.hostAllows;
    std::vector<Item> items;
    items.push_back(
        withShortcut(command(Command::disconnect, "Disconnect", has), KeyboardShortcutAction::disconnect));
    items.push_back(Item::rule());
    items.push_back(withShortcut(check(Command::handsOff, "Hands Off", facts.watchOnly, has),
                                 KeyboardShortcutAction::handsOff));
    items.push_back(
        withShortcut(check(Command::stats, "Stats", facts.showStats, has), KeyboardShortcutAction::stats));
    items.push_back(check(Command::pictureInPicture, "Picture in Picture", facts.pictureInPicture, has));
    items.push_back(check(Command::pointerInVideo, "Pointer in Video", facts.cursorInVideo, has));
    // Listed even when the host has no Dock, only greyed, unlike in viewMenu.
    items.push_back(check(Command::dock, "Dock", facts.dockShown, live && facts.hostHasDock));
    items.push_back(
        check(Command::windowBar, "Window Bar", facts.windowBarShown, live && facts.hostHasWindowBar));
    // Grey at 100 percent, with the reason as help. Without a session it is grey too, but the help
    // stays empty.
    items.push_back(
        command(Command::actualSize, "Actual Size", has && facts.scalePercent != 100,
                has && facts.scalePercent == 100 ? "The picture is at its actual size already." : ""));
    Item scale = scalePicker(facts, has);
    // The picker greys only its own entry and choices are built enabled, so the steps need this
    // second pass.
    if (!has) disable(scale);
    items.push_back(std::move(scale));
    items.push_back(Item::rule());
    // Each item is a copy that can be changed before it moves into the list. Disabling it also
    // greys Data Saver, which qualityItems always leaves enabled.
    for (auto item : qualityItems(facts)) {
        if (!live) disable(item);
        items.push_back(std::move(item));
    }
    items.push_back(Item::rule());
    // Needs only a session, not a live one, so these settings can be changed during a reconnect if
    // the host's permissions allow control.
    for (auto item : inputItems(facts)) {
        if (!has) disable(item);
        items.push_back(std::move(item));
    }
    items.push_back(withShortcut(command(Command::pointerLock, "Lock or Release the Pointer", has),
                                 KeyboardShortcutAction::pointerLock));
    items.push_back(withShortcut(command(Command::letGo, "Let Go of Keyboard and Pointer", has),
                                 KeyboardShortcutAction::letGo));
    // A plain on and off switch here, where the toolbar's item opens the sound popover.
    items.push_back(check(Command::sound, "Sound", facts.soundOn, live && allows.sound));
    items.push_back(Item::rule());
    Item clipboard = submenu(Command::none, "Clipboard", live, clipboardItems(facts));
    // Greys the children as well, since the permissions alone may have left them enabled.
    if (!live) disable(clipboard);
    items.push_back(std::move(clipboard));
    items.push_back(command(Command::sendFiles, "Send Files…", live && facts.hostTakesFiles,
                            filesHelp(facts, Kind::filesToMac)));
    items.push_back(command(Command::getFiles, "Get Files…", live && facts.hostGivesFiles,
                            filesHelp(facts, Kind::filesFromMac)));
    items.push_back(command(Command::fileList, "File List…", live));
    Item shortcuts = submenu(Command::shortcuts, "Shortcuts", live && allows.control,
                             {command(Command::editShortcuts, "Edit Shortcuts and Text…", true)});
    // Tests the finished flag, so the child is greyed both without a live session and without the
    // control permission.
    if (!shortcuts.enabled) disable(shortcuts);
    items.push_back(std::move(shortcuts));
    items.push_back(withShortcut(command(Command::savePicture, "Save a Picture", live),
                                 KeyboardShortcutAction::savePicture));
    items.push_back(Item::rule());
    items.push_back(command(Command::apps, "Apps…", live && facts.hostHasAppList));
    items.push_back(command(Command::terminal, "Terminal", live && facts.offersTerminal));
    // Filling moves the host's windows: not while only watching, nor without control.
    const bool mayMove = live && !facts.watchOnly && allows.control;
    // The two commands rest on separate abilities of the host: filling at the pointer for this
    // one, filling windows in general for putting them back.
    items.push_back(command(Command::fillWindow, "Fill the Window Under the Pointer",
                            mayMove && facts.hostFillsAtPointer));
    items.push_back(
        command(Command::putBackWindows, "Put Filled Windows Back", mayMove && facts.hostFillsWindows));
    // A live host that cannot lock ends the menu here with the greyed item and its reason. Lock
    // therefore has to stay last: an item added after this block would be missing for such hosts.
    if (live && !facts.hostCanLock) {
        for (auto& item : lockWithReason(facts))
            items.push_back(std::move(item));
        return items;
    }
    // Also reached before the session is live, when the item is listed but greyed.
    items.push_back(command(Command::lockHost, "Lock " + facts.hostTitle(),
                            live && facts.canLockHost && !facts.hostLocked));
    return items;
}

// Nothing comes back when there is an offer, as there is then no answer to word. Otherwise the
// note's opening words decide: one that starts with "Could not" counts as a failed look, and each
// other note, an empty one included, as up to date. Rewording that note where it is made changes
// the answer here.
std::optional<UpdateAnswer> updateAnswer(bool hasOffer, const std::string& note, const std::string& running) {
    if (hasOffer) return std::nullopt;
    if (note.rfind("Could not", 0) == 0)
        return UpdateAnswer{"Could not look for a new version",
                            "Quorvane could not reach quorvane.app. Try again later."};
    return UpdateAnswer{"Quorvane is up to date", "Quorvane " + running + " is the newest version."};
}

} // namespace quorvane::client::rules
