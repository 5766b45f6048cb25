/*
 * Turns a shortcut written in glyphs into names joined by plus signs. Leading modifier glyphs are
 * stripped one by one and collected, the rest is looked up as a single key, and the modifiers are
 * put in the desktop's order before joining.
 */
#include "Client/Features/WindowBar/HostShortcutText.hpp"

#include <QStringList>

#include <algorithm>
#include <utility>
#include <vector>

namespace quorvane::client {

namespace {

// The modifiers' glyphs in the order the host writes them, with the desktop's names in the order it writes
// them (the logo key first, as Qt does).
struct Modifier {
    QString glyph, name;
    int order;
};
const Modifier modifiers[] = {{QString::fromUtf8("\U0001F310\uFE0E"), "Fn", 4},
                              {QString::fromUtf8("\u2303"), "Ctrl", 1},
                              {QString::fromUtf8("\u2325"), "Alt", 2},
                              {QString::fromUtf8("\u21E7"), "Shift", 3},
                              {QString::fromUtf8("\u2318"), "Super", 0}};

QString keyName(const QString& glyph) {
    static const std::pair<const char*, const char*> names[] = {
        {"\u21E5", "Tab"},          {"\u21E4", "Tab"},       {"\u2324", "Enter"},    {"\u2326", "Del"},
        {"\u21A9\uFE0E", "Return"}, {"\u232B", "Backspace"}, {"\u238B", "Esc"},      {"\u2327", "Clear"},
        {"\u21DE", "PgUp"},         {"\u21DF", "PgDown"},    {"\u21EA", "CapsLock"}, {"\u2190", "Left"},
        {"\u2192", "Right"},        {"\u2191", "Up"},        {"\u2193", "Down"},     {"\u2196", "Home"},
        {"\u2198", "End"},          {"?\u20DD", "Help"},     {"\u23CF", "Eject"},
    };
    for (const auto& [sent, name] : names)
        if (glyph == QString::fromUtf8(sent)) return name;
    // A key without an entry, such as a letter, is its own name.
    return glyph;
}

} // namespace

QString hostShortcutText(const std::string& sent) {
    QString rest = QString::fromStdString(sent);
    std::vector<const Modifier*> held;
    // Passes repeat until one strips nothing, so the glyphs may come in any order: "⇧⌃S" loses
    // Shift in the first pass and Ctrl in the second.
    for (bool found = true; found;) {
        found = false;
        for (const auto& modifier : modifiers)
            if (rest.startsWith(modifier.glyph)) {
                held.push_back(&modifier);
                rest = rest.mid(modifier.glyph.size());
                found = true;
            }
    }
    // With no key left after the modifiers, or with empty text, the input is returned as it came.
    if (rest.isEmpty()) return QString::fromStdString(sent);
    // "⇧⌘S" collects Shift (3) and Super (0), which sort to "Super+Shift+S".
    std::sort(held.begin(), held.end(),
              [](const Modifier* a, const Modifier* b) { return a->order < b->order; });
    QStringList parts;
    for (const auto* modifier : held)
        parts << modifier->name;
    parts << keyName(rest);
    return parts.join('+');
}

} // namespace quorvane::client
