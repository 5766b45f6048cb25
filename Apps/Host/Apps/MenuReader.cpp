/*
 * Answers a device's questions about the front app's menus and presses the items it picks.
 * Messages come in through take(), hop to the queue, and there pass the permission check and a
 * check that the app meant is still in front before the menus are touched. Nothing about a menu is
 * kept between messages: an item is named by its path from the menu bar, which is looked up afresh
 * each time. A change in the app between ask and press is therefore found at the press.
 */
#include "Host/Apps/MenuReader.hpp"

#include "Platform/Text.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"

#include <fmt/format.h>

#include <cctype>
#include <map>
#include <string>

namespace quorvane::host {

namespace {

// Key names of the toolkits as the characters that stand for those keys in a menu's shortcut text.
std::optional<std::string> keyCharacter(const std::string& key) {
    // Several names share one character because toolkits spell the same key differently:
    // "Page_Up", "PgUp" and "Prior" all give 0xF72C. KP_Enter has a code of its own, 3, apart from
    // Return's 13.
    static const std::map<std::string, char32_t> named{
        {"Return", 13},     {"Enter", 13},         {"KP_Enter", 3},     {"Tab", 9},
        {"Escape", 27},     {"Esc", 27},           {"space", 32},       {"Space", 32},
        {"BackSpace", 127}, {"Backspace", 127},    {"Delete", 0xF728},  {"Del", 0xF728},
        {"Up", 0xF700},     {"Down", 0xF701},      {"Left", 0xF702},    {"Right", 0xF703},
        {"Home", 0xF729},   {"End", 0xF72B},       {"Page_Up", 0xF72C}, {"PgUp", 0xF72C},
        {"Prior", 0xF72C},  {"Page_Down", 0xF72D}, {"PgDown", 0xF72D},  {"Next", 0xF72D},
        {"Help", 0xF746},   {"Clear", 0xF739},     {"plus", U'+'},      {"minus", U'-'},
        {"equal", U'='},    {"comma", U','},       {"period", U'.'},    {"slash", U'/'},
    };
    std::u32string scalar;
    if (const auto it = named.find(key); it != named.end()) {
        // Assigning a single character replaces the whole string, so scalar[0] below is valid on
        // both paths that reach it.
        scalar = it->second;
    } else if (key.size() >= 2 && key.size() <= 3 && (key[0] == 'F' || key[0] == 'f') &&
               std::isdigit(static_cast<unsigned char>(key[1]))) {
        // At most two characters follow the F, so the number cannot overflow. "F5" gives 0xF703 +
        // 5 = 0xF708; "F0" and "F36" and above give no shortcut.
        const int n = std::stoi(key.substr(1));
        if (n < 1 || n > 35) return std::nullopt;
        scalar = char32_t(0xF703 + n);
    } else {
        // Any other name is passed on unchanged, so a plain letter such as "s" stands for itself.
        return key;
    }
    return platform::Text::utf8(scalar[0]);
}

} // namespace

std::shared_ptr<MenuReader> MenuReader::make(Parts parts) {
    return std::shared_ptr<MenuReader>(new MenuReader(std::move(parts)));
}

bool MenuReader::take(const ControlMessage& message) {
    return takeByKind(
        message, [this](const MenuAsk& asked) { ask(asked); },
        [this](const MenuPress& asked) { press(asked); });
}

void MenuReader::log(const std::string& line) const {
    if (p_.log)
        p_.log(line);
    else
        qlog(line);
}

std::optional<std::string> MenuReader::shortcutText(const platform::AppMenuEntry& entry) {
    // An entry without a key, or with a function key out of range, shows no shortcut at all rather
    // than its modifiers alone.
    if (!entry.key) return std::nullopt;
    const auto character = keyCharacter(*entry.key);
    if (!character) return std::nullopt;
    // The Super key is this desktop's Command key; without it the text says so.
    const std::int64_t bits =
        (entry.shift ? MenuShortcut::shiftBit : 0) | (entry.alt ? MenuShortcut::optionBit : 0) |
        (entry.control ? MenuShortcut::controlBit : 0) | (entry.super ? 0 : MenuShortcut::noCommandBit);
    // The last bit is set when Super is absent: Ctrl+S becomes controlBit with noCommandBit, while
    // Super+S has neither.
    return MenuShortcut::format(character, bits, std::nullopt, std::nullopt);
}

MenuItem MenuReader::item(const platform::AppMenuEntry& entry) {
    if (entry.separator) return MenuItem{"", false, std::nullopt, std::nullopt, false, true};
    return MenuItem{entry.title,   entry.enabled,
                    entry.mark,    entry.submenu ? std::nullopt : shortcutText(entry),
                    entry.submenu, false};
}

void MenuReader::ask(const MenuAsk& ask) {
    // The message is copied into the task since the caller's reference may not outlive this call.
    // The reader is held weakly, so a task that runs after the session let go of it does nothing.
    p_.queue->async([weak = weak_from_this(), ask] {
        if (auto self = weak.lock()) self->answer(ask);
    });
}

void MenuReader::press(const MenuPress& press) {
    p_.queue->async([weak = weak_from_this(), press] {
        if (auto self = weak.lock()) self->perform(press);
    });
}

std::optional<std::string> MenuReader::refusal() {
    // Without a verdict callback the device is refused.
    const auto verdict = p_.verdict ? p_.verdict(DeviceAct::appMenus) : DeviceVerdict::notAllowed;
    if (verdict == DeviceVerdict::allowed) return std::nullopt;
    return verdict == DeviceVerdict::locked ? "this computer is locked"
                                            : "this device may not control this computer";
}

void MenuReader::answer(const MenuAsk& ask) {
    const auto depth = ask.path.size();
    // The reply starts as "not found" with the ask's seq and path already in it, so each early
    // return can send it as it stands.
    MenuItems reply{ask.seq, false, "", 0, ask.path, {}};
    // Captures the reply by reference: refusals after the front app is known also carry its name
    // and pid.
    const auto notFound = [&](const std::string& reason) {
        log(fmt::format("menus: ask at depth {}: {}; answered not found", depth, reason));
        if (p_.send) p_.send(ControlMessage(reply));
    };
    if (const auto refused = refusal()) return notFound(*refused);
    const auto front = p_.frontApp ? p_.frontApp() : std::nullopt;
    // An ask without a pid takes whatever app is in front; one with a pid is answered only while
    // that app still is.
    if (!front || (ask.pid && *ask.pid != front->pid))
        return notFound(ask.pid ? fmt::format("app {} is no longer in front", *ask.pid)
                                : std::string("no app in front (or only Quorvane Host)"));
    reply.app = front->name.empty() ? "App" : front->name;
    reply.pid = front->pid;
    std::vector<std::int64_t> path(ask.path.begin(), ask.path.end());
    const auto level = p_.menus ? p_.menus->read(front->pid, path) : platform::AppMenuLevel{};
    if (!level.menuBar)
        return notFound(fmt::format("app {} has no menu bar the accessibility bus can see", front->pid));
    if (!level.found)
        return notFound(fmt::format("the path no longer leads to a menu in app {}", front->pid));
    // Entries past maxItems are dropped from the end, so positions in the reply still match those
    // in the menu.
    for (std::size_t i = 0; i < level.entries.size() && i < MenuItems::maxItems; ++i)
        reply.items.push_back(item(level.entries[i]));
    reply.found = true;
    log(fmt::format("menus: app {}, depth {}: {} items", front->pid, depth, reply.items.size()));
    if (p_.send) p_.send(ControlMessage(std::move(reply)));
}

void MenuReader::perform(const MenuPress& press) {
    const auto depth = press.path.size();
    if (const auto refused = refusal()) return log("menus: press refused: " + *refused);
    const auto front = p_.frontApp ? p_.frontApp() : std::nullopt;
    if (press.path.empty() || !front || front->pid != press.pid)
        return log(fmt::format("menus: press at depth {}: app {} is no longer in front; nothing done", depth,
                               press.pid));
    const std::vector<std::int64_t> path(press.path.begin(), press.path.end());
    // The title the device saw goes along with the path, because a menu may have changed since it
    // was read: the same position can now hold another item, which comes back as otherTitle.
    const auto outcome =
        p_.menus ? p_.menus->press(press.pid, path, press.title) : platform::MenuPressOutcome::noMenuBar;
    switch (outcome) {
    case platform::MenuPressOutcome::noMenuBar:
    case platform::MenuPressOutcome::noMenu:
        return log(
            fmt::format("menus: press at depth {}: the path no longer leads to a menu; nothing done", depth));
    case platform::MenuPressOutcome::noItem:
        return log(fmt::format("menus: press at depth {}: no such item now; nothing done", depth));
    case platform::MenuPressOutcome::otherTitle:
        return log(fmt::format("menus: press at depth {}: the item there has another title now; nothing done",
                               depth));
    case platform::MenuPressOutcome::pressed:
        return log(fmt::format("menus: item pressed in app {} at depth {} (done)", press.pid, depth));
    case platform::MenuPressOutcome::failed:
        return log(
            fmt::format("menus: item pressed in app {} at depth {} (the app refused it)", press.pid, depth));
    }
}

} // namespace quorvane::host
