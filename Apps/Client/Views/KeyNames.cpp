/*
 * Makes key names read Super where Qt writes Meta, in plain strings and in drawn menus. keysText
 * serves strings, while KeyNameStyle changes the part of a menu item's text after the tab as it is
 * measured and painted, leaving the action's own text alone. Measuring and drawing must rename
 * alike, or the longer word would not fit its column.
 */
#include "Client/Views/KeyNames.hpp"

#include <QApplication>
#include <QStringList>
#include <QStyleOptionMenuItem>

#include <algorithm>

namespace quorvane::client {

namespace {

// Qt's key text with each "Meta" part named Super; the separators stay as Qt wrote them.
QString renamed(const QString& text) {
    // Only whole parts are renamed: "Ctrl+Meta+A" becomes "Ctrl+Super+A". A plus key survives, as
    // "Ctrl++" splits into "Ctrl" and two empty parts and joins back the same.
    QStringList parts = text.split('+');
    for (auto& part : parts)
        if (part == "Meta") part = "Super";
    return parts.join('+');
}

} // namespace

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
                // The option passed in is const, so a copy carries the new text and a shortcut
                // column at least as wide as the renamed keys.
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
                // Only the difference is added, because the size already includes Qt's wording: 36
                // pixels against 30 widens the item by 6, and a shorter name leaves it unchanged.
                const int more = metrics.horizontalAdvance(renamed(item->text.mid(tab + 1))) -
                                 metrics.horizontalAdvance(item->text.mid(tab + 1));
                if (more > 0) out.rwidth() += more;
            }
        }
    return out;
}

// A second call changes nothing, as the cast finds the proxy already installed. The base is given
// by name, not by pointer, because setStyle can delete the style it replaces.
void nameKeysAsTheDesktopDoes() {
    if (dynamic_cast<KeyNameStyle*>(QApplication::style())) return;
    // The proxy takes the application's style as its base (null: the default one).
    QApplication::setStyle(new KeyNameStyle(QApplication::style()->name()));
}

} // namespace quorvane::client
