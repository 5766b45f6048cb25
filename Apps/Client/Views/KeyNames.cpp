#include "Client/Views/KeyNames.hpp"

#include <QApplication>
#include <QStringList>
#include <QStyleOptionMenuItem>

#include <algorithm>
#include <vector>

namespace quorvane::client {

namespace {

// Qt's key text with each "Meta" part named Super; the separators stay as Qt wrote them.
QString renamed(const QString& text) {
    QStringList parts = text.split('+');
    for (auto& part : parts)
        if (part == "Meta") part = "Super";
    return parts.join('+');
}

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
    return glyph;
}

} // namespace

QString hostShortcutText(const std::string& sent) {
    QString rest = QString::fromStdString(sent);
    std::vector<const Modifier*> held;
    for (bool found = true; found;) {
        found = false;
        for (const auto& modifier : modifiers)
            if (rest.startsWith(modifier.glyph)) {
                held.push_back(&modifier);
                rest = rest.mid(modifier.glyph.size());
                found = true;
            }
    }
    if (rest.isEmpty()) return QString::fromStdString(sent);
    std::sort(held.begin(), held.end(),
              [](const Modifier* a, const Modifier* b) { return a->order < b->order; });
    QStringList parts;
    for (const auto* modifier : held)
        parts << modifier->name;
    parts << keyName(rest);
    return parts.join('+');
}

QString keysText(const QKeySequence& keys) {
    return renamed(keys.toString(QKeySequence::NativeText));
}

QString keysText(const QString& portable) {
    return keysText(QKeySequence::fromString(portable, QKeySequence::PortableText));
}

QString KeyNameStyle::menuItemText(const QString& text) {
    const auto tab = text.indexOf('\t');
    if (tab < 0) return text;
    return text.left(tab + 1) + renamed(text.mid(tab + 1));
}

void KeyNameStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                               const QWidget* widget) const {
    if (element == CE_MenuItem)
        if (const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option)) {
            const QString text = menuItemText(item->text);
            if (text != item->text) {
                QStyleOptionMenuItem shown(*item);
                shown.text = text;
                const auto keys = text.mid(text.indexOf('\t') + 1);
                shown.reservedShortcutWidth =
                    std::max(shown.reservedShortcutWidth, item->fontMetrics.horizontalAdvance(keys));
                return QProxyStyle::drawControl(element, &shown, painter, widget);
            }
        }
    QProxyStyle::drawControl(element, option, painter, widget);
}

QSize KeyNameStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                     const QWidget* widget) const {
    QSize out = QProxyStyle::sizeFromContents(type, option, size, widget);
    if (type == CT_MenuItem)
        if (const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option)) {
            const auto tab = item->text.indexOf('\t');
            if (tab >= 0) {
                // The menu measured Qt's words for the key column; the desktop's may be longer.
                const auto& metrics = item->fontMetrics;
                const int more = metrics.horizontalAdvance(renamed(item->text.mid(tab + 1))) -
                                 metrics.horizontalAdvance(item->text.mid(tab + 1));
                if (more > 0) out.rwidth() += more;
            }
        }
    return out;
}

void nameKeysAsTheDesktopDoes() {
    if (dynamic_cast<KeyNameStyle*>(QApplication::style())) return;
    // The proxy takes the application's style as its base (null: the default one).
    QApplication::setStyle(new KeyNameStyle(QApplication::style()->name()));
}

} // namespace quorvane::client
