/*
 * Decides whether a device may carry out an act on a host, and converts the switches, acts and
 * verdicts to and from text. A verdict looks up which switches the act needs, then how the act
 * behaves while the host is locked, and last whether clipboard sharing is on; the first obstacle
 * found is the answer. The name tables are indexed by enum value and serve printing, parsing and,
 * for the switches, the JSON keys and word lists too. Nothing is kept between calls.
 */
#include "QuorvaneKit/Protocol/Permissions.hpp"

#include "QuorvaneKit/Base/Json.hpp"

#include <algorithm>

namespace quorvane {

namespace {

// The position of each name is the value of its Kind, so both must change together. These words
// are also the JSON keys, and two swapped entries would still compile while giving stored switches
// each other's meaning.
constexpr std::array<std::string_view, 7> kindNames{
    "control", "clipboardFromMac", "clipboardToMac", "filesToMac", "filesFromMac", "sound", "terminal"};

// The same tie to DeviceAct holds here. A new act needs its name at the matching place and a
// larger array size.
constexpr std::array<std::string_view, 24> actNames{
    "input",          "systemAction", "dockAction",         "dockList",       "ownDock",
    "apps",           "lockMac",      "clipboardFromMac",   "clipboardToMac", "filesConnection",
    "filesToMac",     "filesFromMac", "terminalConnection", "startShell",     "sound",
    "secondDisplay",  "windowFrame",  "windowList",         "windowAction",   "appMenus",
    "gameController", "privacyMode",  "endOfSession",       "presence"};

constexpr std::array<std::string_view, 4> verdictNames{"allowed", "notAllowed", "locked", "switchedOff"};

// Matches the exact spelling, including case. When no name fits, out keeps the value it had, so
// callers must look at the result before using it.
template <class E, std::size_t N>
bool parseName(const std::array<std::string_view, N>& names, std::string_view text, E& out) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text) {
            out = static_cast<E>(i);
            return true;
        }
    }
    return false;
}

} // namespace

// The lookup is bounds checked: a value cast from outside the enum throws instead of reading past
// the table.
std::string_view toString(DevicePermissions::Kind kind) {
    return kindNames.at(static_cast<std::size_t>(kind));
}
bool parse(std::string_view text, DevicePermissions::Kind& out) {
    return parseName(kindNames, text, out);
}
std::string_view toString(DeviceAct act) {
    return actNames.at(static_cast<std::size_t>(act));
}
bool parse(std::string_view text, DeviceAct& out) {
    return parseName(actNames, text, out);
}
std::string_view toString(DeviceVerdict verdict) {
    return verdictNames.at(static_cast<std::size_t>(verdict));
}
bool parse(std::string_view text, DeviceVerdict& out) {
    return parseName(verdictNames, text, out);
}

// Seven bools in a row convert silently if two are swapped, so the order of arguments has to be
// that of Kind.
DevicePermissions::DevicePermissions(bool control, bool clipboardFromMac, bool clipboardToMac,
                                     bool filesToMac, bool filesFromMac, bool sound, bool terminal)
    : control(control), clipboardFromMac(clipboardFromMac), clipboardToMac(clipboardToMac),
      filesToMac(filesToMac), filesFromMac(filesFromMac), sound(sound), terminal(terminal) {}

DevicePermissions DevicePermissions::all(bool on) {
    return {on, on, on, on, on, on, on};
}

const DevicePermissions DevicePermissions::everything = DevicePermissions::all(true);
// The one switch left on is the sixth, sound: a device that only watches can still hear the host.
const DevicePermissions DevicePermissions::watchOnly{false, false, false, false, false, true, false};

// There is no default case, so a compiler can warn when a new Kind is missing here. Terminal
// leaves the switch and shares the final return, which gives every path a result.
bool& DevicePermissions::operator[](Kind kind) {
    switch (kind) {
    case Kind::control:
        return control;
    case Kind::clipboardFromMac:
        return clipboardFromMac;
    case Kind::clipboardToMac:
        return clipboardToMac;
    case Kind::filesToMac:
        return filesToMac;
    case Kind::filesFromMac:
        return filesFromMac;
    case Kind::sound:
        return sound;
    case Kind::terminal:
        break;
    }
    return terminal;
}

bool DevicePermissions::operator[](Kind kind) const {
    // Casting away const lets both operators share one switch. It changes nothing, as the
    // reference is only read and the bool is returned by value.
    return const_cast<DevicePermissions&>(*this)[kind];
}

std::vector<DevicePermissions::Kind> DevicePermissions::withheld() const {
    std::vector<Kind> out;
    for (Kind k : allCases)
        if (!(*this)[k]) out.push_back(k);
    return out;
}

bool DevicePermissions::covers(const DevicePermissions& other) const {
    // Looks for a switch that is on in other and off here. Equal sets therefore cover each other,
    // and everything covers watchOnly but not the reverse.
    return std::none_of(allCases.begin(), allCases.end(), [&](Kind k) { return other[k] && !(*this)[k]; });
}

std::optional<DevicePermissions> DevicePermissions::fromList(std::string_view list) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    // Runs one step past the end so that the last word is closed too; the size test comes first
    // and keeps list[i] in range. In "control, sound" the space right after the comma finds no
    // letters since start and adds no word.
    for (std::size_t i = 0; i <= list.size(); ++i) {
        if (i == list.size() || list[i] == ',' || list[i] == ' ') {
            if (i > start) words.push_back(list.substr(start, i - start));
            start = i + 1;
        }
    }
    // The two shorthands count only when they stand alone. In "watch, control" the first word is
    // looked up as a switch name, is not found, and the whole list is refused.
    if (words.size() == 1 && words[0] == "watch") return watchOnly;
    if (words.size() == 1 && words[0] == "everything") return everything;
    // Starts with every switch off, so an empty list gives a device with nothing allowed, which is
    // not the same as the failure for an unknown word. A repeated word does no harm.
    auto out = all(false);
    for (auto word : words) {
        Kind kind;
        if (!parse(word, kind)) return std::nullopt;
        out[kind] = true;
    }
    return out;
}

json::Value DevicePermissions::toJson() const {
    json::ObjectWriter w;
    for (Kind k : allCases)
        w.set(kindNames[static_cast<std::size_t>(k)].data(), (*this)[k]);
    return w.done();
}

DevicePermissions DevicePermissions::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    DevicePermissions out;
    for (Kind k : allCases)
        out[k] = r.optional<bool>(toString(k), true);
    return out;
}

std::vector<DevicePermissions::Kind> DeviceRules::needs(DeviceAct act) {
    using K = DevicePermissions::Kind;
    switch (act) {
    case DeviceAct::clipboardFromMac:
        return {K::clipboardFromMac};
    case DeviceAct::clipboardToMac:
        return {K::clipboardToMac};
    case DeviceAct::filesConnection:
        // Either direction is enough to open the connection, while the acts filesToMac and
        // filesFromMac each ask for their own switch.
        return {K::filesToMac, K::filesFromMac};
    case DeviceAct::filesToMac:
        return {K::filesToMac};
    case DeviceAct::filesFromMac:
        return {K::filesFromMac};
    case DeviceAct::terminalConnection:
    case DeviceAct::startShell:
        return {K::terminal};
    case DeviceAct::sound:
        return {K::sound};
    case DeviceAct::windowFrame:
    case DeviceAct::presence:
        return {};
    default:
        // An act not listed above needs control, so a newly added one is refused to devices that
        // only watch until it gets a case of its own.
        return {K::control};
    }
}

// Related acts can differ here: a terminal connection may be opened while locked but a shell may
// not be started, and files may be sent to the host but not fetched from it.
DeviceRules::WhenLocked DeviceRules::whenLocked(DeviceAct act) {
    switch (act) {
    case DeviceAct::input:
    case DeviceAct::dockAction:
        return WhenLocked::ifClientMayUnlock;
    case DeviceAct::dockList:
    case DeviceAct::ownDock:
    case DeviceAct::lockMac:
    case DeviceAct::filesConnection:
    case DeviceAct::filesToMac:
    case DeviceAct::terminalConnection:
    case DeviceAct::sound:
    case DeviceAct::privacyMode:
    case DeviceAct::endOfSession:
        return WhenLocked::allowed;
    default:
        // Acts without a case are refused while locked, even those that need no switch, such as
        // windowFrame and presence.
        return WhenLocked::never;
    }
}

DeviceVerdict DeviceRules::verdict(DeviceAct act, const DevicePermissions& permissions,
                                   const MacConditions& mac) {
    const auto needed = needs(act);
    // Checked before the lock, so a device without the switch gets notAllowed whether or not the
    // host is locked. With several switches in the list, one that is on is enough.
    if (!needed.empty() &&
        std::none_of(needed.begin(), needed.end(), [&](DevicePermissions::Kind k) { return permissions[k]; }))
        return DeviceVerdict::notAllowed;
    if (mac.locked) {
        switch (whenLocked(act)) {
        case WhenLocked::never:
            return DeviceVerdict::locked;
        case WhenLocked::ifClientMayUnlock:
            // Input with control on gives locked on a locked host, or allowed when the client may
            // unlock it.
            return mac.clientMayUnlock ? DeviceVerdict::allowed : DeviceVerdict::locked;
        case WhenLocked::allowed:
            break;
        }
    }
    // Both clipboard acts are refused while locked, so switchedOff is given only on an unlocked
    // host.
    if ((act == DeviceAct::clipboardFromMac || act == DeviceAct::clipboardToMac) && !mac.shareClipboard)
        return DeviceVerdict::switchedOff;
    return DeviceVerdict::allowed;
}

std::string DeviceRules::sentence(DevicePermissions::Kind kind, const KindText& hostKind) {
    using K = DevicePermissions::Kind;
    // Each ending starts with a space because it is joined directly to the subject.
    std::string_view ending;
    switch (kind) {
    case K::control:
        ending = " lets this device watch only.";
        break;
    case K::clipboardFromMac:
        ending = " does not let this device get its clipboard.";
        break;
    case K::clipboardToMac:
        ending = " does not let this device put things on its clipboard.";
        break;
    case K::filesToMac:
        ending = " does not let this device send it files.";
        break;
    case K::filesFromMac:
        ending = " does not let this device get its files.";
        break;
    case K::sound:
        ending = " does not let this device hear its sound.";
        break;
    case K::terminal:
        ending = " does not let this device open a terminal.";
        break;
    }
    return HostKind::subject(hostKind) + std::string(ending);
}

} // namespace quorvane
