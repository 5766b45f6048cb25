#pragma once

#include <QKeySequence>
#include <QProxyStyle>
#include <QString>

namespace quorvane::client {

// Qt names the logo key "Meta" in the key text it shows; this desktop's keyboards, its settings and the
// viewer's Shortcuts menu call it Super. The text of `keys` as the desktop writes keys ("Super+Ctrl+S").
QString keysText(const QKeySequence& keys);
// The same for Qt's portable text ("Meta+Ctrl+S").
QString keysText(const QString& portable);

// Menus draw an action's key equivalent from Qt's own text; this style has them draw the desktop's words,
// with room for the longer name.
class KeyNameStyle final : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget = nullptr) const override;

    // A menu item's text ("Stats\tMeta+Ctrl+S") with its key part in the desktop's words.
    static QString menuItemText(const QString& text);
};

// The application's style wrapped in KeyNameStyle (once; again is harmless).
void nameKeysAsTheDesktopDoes();

} // namespace quorvane::client
