/*
 * Describes a shortcut or a piece of text that can be triggered, and turns it into input events,
 * key labels and JSON. An action comes from one of the three makers, from fromJson() or from the
 * ready lists, which are chosen by host kind. Where both are set, a key code goes before a
 * character, in the events as in the labels. The ids tie the parts together: systemAction(),
 * common() and the first pins match on them, so an id must change in those places at once.
 * QuickPins reorders pinned ids while leaving hidden ones in place.
 */
#include "QuorvaneKit/Input/QuickAction.hpp"

#include "Platform/Text.hpp"
#include "QuorvaneKit/Base/Json.hpp"

#include <algorithm>

namespace quorvane {

namespace {

using Modifiers = InputEvent::KeyModifiers;

bool startsWith(std::string_view text, std::string_view prefix) {
    // substr stops at the end of the text, so a text shorter than the prefix simply compares
    // unequal.
    return text.substr(0, prefix.size()) == prefix;
}

bool oneCharacter(const std::optional<std::string>& c) {
    // Counts characters, not bytes, since one character can take several bytes in UTF-8. An absent
    // character fails too.
    return c && platform::Text::characterCount(*c) == 1;
}

} // namespace

std::string_view toString(QuickAction::Kind kind) {
    return kind == QuickAction::Kind::text ? "text" : "shortcut";
}

// The words are those toString() gives. An unknown word answers false and leaves `kind` untouched.
bool parse(std::string_view text, QuickAction::Kind& kind) {
    if (text == "shortcut")
        kind = QuickAction::Kind::shortcut;
    else if (text == "text")
        kind = QuickAction::Kind::text;
    else
        return false;
    return true;
}

QuickAction QuickAction::withCharacter(std::string id, std::string name, Modifiers modifiers,
                                       std::string character) {
    QuickAction a;
    a.id = std::move(id);
    a.name = std::move(name);
    // The flags are kept as raw bits, the form toJson() writes; events() and the labels wrap them
    // in Modifiers again.
    a.modifiers = modifiers.rawValue;
    a.character = std::move(character);
    return a;
}

QuickAction QuickAction::withKey(std::string id, std::string name, Modifiers modifiers, std::uint16_t key) {
    QuickAction a;
    a.id = std::move(id);
    a.name = std::move(name);
    a.modifiers = modifiers.rawValue;
    a.keyCode = key;
    return a;
}

QuickAction QuickAction::typing(std::string id, std::string name, std::string text) {
    QuickAction a;
    a.id = std::move(id);
    a.name = std::move(name);
    a.kind = Kind::text;
    a.text = std::move(text);
    return a;
}

bool QuickAction::isCommon() const {
    // True for the PC list as well, whose ids begin with "common.pc.".
    return startsWith(id, "common.");
}

bool QuickAction::isCommonForPC() const {
    return startsWith(id, CommonShortcuts::pcPrefix);
}

bool QuickAction::isUsable() const {
    // A name of nothing but spaces and tabs counts as empty.
    const auto first = name.find_first_not_of(" \t");
    if (first == std::string::npos) return false;
    if (kind == Kind::text) return text && !text->empty();
    // With a key code set the character is not looked at, in line with events().
    return keyCode.has_value() || oneCharacter(character);
}

std::optional<SystemAction> QuickAction::systemAction() const {
    // The id alone decides. A shortcut with the same keys under another id gives none and has to
    // go out as key events.
    if (id == "common.missionControl") return SystemAction::missionControl;
    if (id == "common.appWindows") return SystemAction::appWindows;
    if (id == "common.spaceLeft") return SystemAction::spaceLeft;
    if (id == "common.spaceRight") return SystemAction::spaceRight;
    if (id == "common.showDesktop") return SystemAction::showDesktop;
    // A Linux host does these itself where it can (the keys differ between desktops).
    if (id == "common.pc.workspaceLeft") return SystemAction::spaceLeft;
    if (id == "common.pc.workspaceRight") return SystemAction::spaceRight;
    if (id == "common.pc.showDesktop") return SystemAction::showDesktop;
    return std::nullopt;
}

std::vector<InputEvent> QuickAction::events() const {
    if (kind == Kind::text) return InputEvent::typingEvents(text.value_or(""));
    const Modifiers m(modifiers);
    // Press and release go out as a pair with the same modifiers, so the key does not stay down.
    if (keyCode) return {InputEvent::key(*keyCode, true, m), InputEvent::key(*keyCode, false, m)};
    if (!oneCharacter(character)) return {};
    // Shift travels in the modifiers, so the letter itself is sent in lower case: "Z" with shift
    // and command goes out as "z" with both flags.
    if (!m.isEmpty()) return {InputEvent::character(platform::Text::lowercased(*character), m)};
    // Without modifiers the character is plain text and keeps its case.
    return {InputEvent::text(*character)};
}

std::string QuickAction::keysLabel(const KindText& hostKind) const {
    if (kind == Kind::text) return "";
    // An action from the PC list is labelled in words whatever the host is.
    if (isCommonForPC() || HostKind::isPC(hostKind)) return linuxKeysLabel();
    const Modifiers m(modifiers);
    std::string out;
    // The order of the signs is fixed here, not by the bits: option and command with code 53 give
    // "⌥⌘⎋".
    if (m.contains(Modifiers::control)) out += "⌃";
    if (m.contains(Modifiers::option)) out += "⌥";
    if (m.contains(Modifiers::shift)) out += "⇧";
    if (m.contains(Modifiers::command)) out += "⌘";
    if (keyCode) {
        const auto& keys = QuickKeys::named();
        const auto row =
            std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.code == *keyCode; });
        // A code without a row in the table still gets a label: control with code 200 reads "⌃key
        // 200".
        return out + (row != keys.end() ? row->symbol : "key " + std::to_string(*keyCode));
    }
    return out + (character ? platform::Text::uppercased(*character) : "");
}

std::string QuickAction::linuxKeysLabel() const {
    if (kind == Kind::text) return "";
    const Modifiers m(modifiers);
    std::vector<std::string> parts;
    // Command is shown as Super. Control and option with the character "t" give "Ctrl+Alt+T".
    if (m.contains(Modifiers::control)) parts.push_back("Ctrl");
    if (m.contains(Modifiers::option)) parts.push_back("Alt");
    if (m.contains(Modifiers::shift)) parts.push_back("Shift");
    if (m.contains(Modifiers::command)) parts.push_back("Super");
    if (keyCode)
        parts.push_back(QuickKeys::linuxName(*keyCode));
    else
        parts.push_back(character ? platform::Text::uppercased(*character) : "");
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i)
        out += (i ? "+" : "") + parts[i];
    return out;
}

json::Value QuickAction::toJson() const {
    // The field names must stay the same as in fromJson(), or stored actions can no longer be read
    // back.
    return json::ObjectWriter()
        .set("id", id)
        .set("name", name)
        .set("kind", kind)
        .set("modifiers", modifiers)
        .set("character", character)
        .set("keyCode", keyCode)
        .set("text", text)
        .done();
}

QuickAction QuickAction::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    QuickAction a;
    a.id = r.required<std::string>("id");
    a.name = r.required<std::string>("name");
    a.kind = r.required<Kind>("kind");
    a.modifiers = r.required<std::uint8_t>("modifiers");
    // These three are optional because an action fills just what its kind needs: a typed text has
    // no key code, and a shortcut has no text.
    a.character = r.optional<std::string>("character");
    a.keyCode = r.optional<std::uint16_t>("keyCode");
    a.text = r.optional<std::string>("text");
    return a;
}

const std::vector<QuickKeys::Named>& QuickKeys::named() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<Named> keys = [] {
        // Each row is name, symbol, code: keysLabel() shows the symbol, linuxName() the name.
        // U+FE0E after the return arrow asks for the plain text form of the sign instead of the
        // emoji.
        std::vector<Named> out{{"Return", "\u21A9\uFE0E", 36},
                               {"Tab", "⇥", 48},
                               {"Space", "Space", 49},
                               {"Delete", "⌫", 51},
                               {"Forward Delete", "⌦", 117},
                               {"Escape", "⎋", 53},
                               {"Left", "←", 123},
                               {"Right", "→", 124},
                               {"Up", "↑", 126},
                               {"Down", "↓", 125},
                               {"Home", "↖", 115},
                               {"End", "↘", 119},
                               {"Page Up", "⇞", 116},
                               {"Page Down", "⇟", 121}};
        // The codes do not run in order, so the place in the array gives the number: f[0] is 122
        // for F1 and f[10] is 103 for F11.
        const std::uint16_t f[] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};
        for (int i = 0; i < 12; ++i)
            out.push_back({"F" + std::to_string(i + 1), "F" + std::to_string(i + 1), f[i]});
        return out;
    }();
    return keys;
}

std::string QuickKeys::linuxName(std::uint16_t code) {
    // These names have to come before the table, which would call 51 "Delete" and 117 "Forward
    // Delete"; here they are "Backspace" and "Delete". Code 55 has no row there and would read
    // "key 55".
    switch (code) {
    case 55:
        return "Super";
    case 36:
        return "Enter";
    case 51:
        return "Backspace";
    case 53:
        return "Esc";
    case 116:
        return "PgUp";
    case 117:
        return "Delete";
    case 121:
        return "PgDn";
    default:
        break;
    }
    for (const auto& k : named())
        if (k.code == code) return k.name;
    return "key " + std::to_string(code);
}

const std::vector<QuickAction>& CommonShortcuts::all() {
    static const std::vector<QuickAction> list = [] {
        const Modifiers cmd = Modifiers::command, ctl = Modifiers::control, opt = Modifiers::option,
                        sh = Modifiers::shift;
        using Q = QuickAction;
        // The key codes are those of QuickKeys::named(), so 103 is F11 and 49 is Space. The id is
        // what other code looks for; the name is free to change.
        return std::vector<QuickAction>{
            Q::withKey("common.missionControl", "Mission Control", ctl, 126),
            Q::withKey("common.appWindows", "This app's windows", ctl, 125),
            Q::withKey("common.spaceLeft", "Desktop to the left", ctl, 123),
            Q::withKey("common.spaceRight", "Desktop to the right", ctl, 124),
            Q::withKey("common.spotlight", "Spotlight", cmd, 49),
            Q::withKey("common.switchApp", "Switch app", cmd, 48),
            Q::withCharacter("common.switchWindow", "Next window of this app", cmd, "`"),
            Q::withKey("common.showDesktop", "Show the desktop", {}, 103),
            Q::withKey("common.forceQuit", "Force Quit\u2026", opt | cmd, 53),
            Q::withCharacter("common.screenshotArea", "Screenshot of an area", sh | cmd, "4"),
            Q::withCharacter("common.screenshotTools", "Screenshot tools", sh | cmd, "5"),
            Q::withKey("common.emoji", "Emoji and symbols", ctl | cmd, 49),
            Q::withCharacter("common.fullScreen", "Full screen on or off", ctl | cmd, "f"),
            Q::withCharacter("common.closeWindow", "Close window", cmd, "w"),
            Q::withCharacter("common.quitApp", "Quit app", cmd, "q"),
            Q::withCharacter("common.hideApp", "Hide app", cmd, "h"),
            Q::withCharacter("common.minimise", "Minimise window", cmd, "m"),
            Q::withCharacter("common.newTab", "New tab", cmd, "t"),
            Q::withCharacter("common.find", "Find", cmd, "f"),
            Q::withCharacter("common.save", "Save", cmd, "s"),
            Q::withCharacter("common.undo", "Undo", cmd, "z"),
            Q::withCharacter("common.redo", "Redo", sh | cmd, "z"),
            Q::withCharacter("common.selectAll", "Select all", cmd, "a"),
            Q::withCharacter("common.copy", "Copy", cmd, "c"),
            Q::withCharacter("common.cut", "Cut", cmd, "x"),
            Q::withCharacter("common.paste", "Paste", cmd, "v")};
    }();
    return list;
}

// A "pc" host is a Linux desktop here (the wire has no other word for one): its shortcuts are the ones the
// common Linux desktops share. The Command bit is the Super key there.
const std::vector<QuickAction>& CommonShortcuts::pc() {
    static const std::vector<QuickAction> list = [] {
        const Modifiers ctl = Modifiers::control, opt = Modifiers::option, sh = Modifiers::shift,
                        sup = Modifiers::command;
        using Q = QuickAction;
        // Code 55 without modifiers is the Super key pressed alone, which is why linuxName() knows
        // it. Close window is option with 118, shown as "Alt+F4".
        return std::vector<QuickAction>{
            Q::withKey("common.pc.activities", "Activities or applications menu", {}, 55),
            Q::withKey("common.pc.switchApp", "Switch windows", opt, 48),
            Q::withKey("common.pc.closeWindow", "Close window", opt, 118),
            Q::withCharacter("common.pc.lockScreen", "Lock the screen", sup, "l"),
            Q::withKey("common.pc.workspaceLeft", "Workspace to the left", ctl | opt, 123),
            Q::withKey("common.pc.workspaceRight", "Workspace to the right", ctl | opt, 124),
            Q::withCharacter("common.pc.showDesktop", "Show the desktop", sup, "d"),
            Q::withCharacter("common.pc.terminal", "Open a terminal", ctl | opt, "t"),
            Q::withCharacter("common.pc.closeTab", "Close tab", ctl, "w"),
            Q::withCharacter("common.pc.newTab", "New tab", ctl, "t"),
            Q::withKey("common.pc.refresh", "Refresh", {}, 96),
            Q::withKey("common.pc.rename", "Rename", {}, 120),
            Q::withKey("common.pc.fullScreen", "Full screen on or off", {}, 103),
            Q::withCharacter("common.pc.find", "Find", ctl, "f"),
            Q::withCharacter("common.pc.save", "Save", ctl, "s"),
            Q::withCharacter("common.pc.undo", "Undo", ctl, "z"),
            Q::withCharacter("common.pc.redo", "Redo", ctl | sh, "z"),
            Q::withCharacter("common.pc.selectAll", "Select all", ctl, "a"),
            Q::withCharacter("common.pc.copy", "Copy", ctl, "c"),
            Q::withCharacter("common.pc.cut", "Cut", ctl, "x"),
            Q::withCharacter("common.pc.paste", "Paste", ctl, "v")};
    }();
    return list;
}

const std::vector<std::string>& CommonShortcuts::pinnedAtFirst() {
    // Each id must be one of those in all(), since common() finds nothing for an unknown one.
    static const std::vector<std::string> ids{"common.missionControl", "common.spotlight", "common.switchApp",
                                              "common.appWindows", "common.screenshotTools"};
    return ids;
}

const std::vector<std::string>& CommonShortcuts::pinnedAtFirstForPC() {
    // The counterpart for pc(), with ids from that list.
    static const std::vector<std::string> ids{"common.pc.activities", "common.pc.switchApp",
                                              "common.pc.closeWindow", "common.pc.lockScreen",
                                              "common.pc.workspaceRight"};
    return ids;
}

const std::vector<QuickAction>& CommonShortcuts::all(const KindText& hostKind) {
    return HostKind::isPC(hostKind) ? pc() : all();
}

const std::vector<std::string>& CommonShortcuts::pinnedAtFirst(const KindText& hostKind) {
    return HostKind::isPC(hostKind) ? pinnedAtFirstForPC() : pinnedAtFirst();
}

std::optional<QuickAction> CommonShortcuts::common(const std::string& id, const KindText& hostKind) {
    // Searches just the list of this host kind, so "common.copy" gives none for a PC, where the id
    // is "common.pc.copy". The result is a copy the caller may change.
    for (const auto& a : all(hostKind))
        if (a.id == id) return a;
    return std::nullopt;
}

// Moves the visible ids at `offsets` to `destination`, both counted among the visible ones, while
// hidden ids keep their index. With A, b, C, D and b hidden, moving offset 0 to 3 takes A out of
// A, C, D and puts it back after D. The result C, D, A fills places 0, 2 and 3, which gives C, b,
// D, A.
std::vector<std::string> QuickPins::moving(const std::vector<std::string>& ids,
                                           const std::function<bool(const std::string&)>& shown,
                                           const std::set<std::size_t>& offsets, std::size_t destination) {
    std::vector<std::size_t> places;
    std::vector<std::string> visible;
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (shown(ids[i])) {
            places.push_back(i);
            visible.push_back(ids[i]);
        }
    std::vector<std::string> moved;
    std::size_t before = 0;
    std::vector<bool> taken(visible.size(), false);
    // The set yields each offset once and in rising order, so the moved ids keep their order among
    // themselves.
    for (const auto offset : offsets) {
        // An offset past the visible ids would read outside the vector, so it is skipped.
        if (offset >= visible.size()) continue;
        moved.push_back(visible[offset]);
        taken[offset] = true;
        // `destination` refers to the list before anything is taken out, so each id taken from
        // ahead of it shifts the target down by one.
        if (offset < destination) ++before;
    }
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < visible.size(); ++i)
        if (!taken[i]) rest.push_back(visible[i]);
    // A destination past the end is held to the end of the remaining ids, as inserting beyond it
    // is undefined.
    const std::size_t at = std::min(destination >= before ? destination - before : 0, rest.size());
    rest.insert(rest.begin() + std::ptrdiff_t(at), moved.begin(), moved.end());
    std::vector<std::string> out = ids;
    // The moved ids are back in `rest`, so it is as long as `places` and each visible place gets
    // exactly one id.
    for (std::size_t i = 0; i < places.size(); ++i)
        out[places[i]] = rest[i];
    return out;
}

} // namespace quorvane
