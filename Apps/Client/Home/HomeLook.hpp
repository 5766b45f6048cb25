#pragma once

// The home screen draws the brand in its dark appearance: the brand's colours and faces, and the home
// screen's own style-sheet helpers for labels and cards.

#include "Client/Home/HomeRules.hpp"
#include "Shared/Brand.hpp"

#include <QColor>
#include <QFont>
#include <QString>

class QWidget;
class QLabel;
class QPushButton;

namespace quorvane::client::home::look {

inline QColor dark(const shared::BrandColour& colour) {
    return colour.in(shared::Appearance::dark);
}

inline const QColor night = dark(shared::Brand::night);
inline const QColor surface = dark(shared::Brand::surface);
inline const QColor cream = dark(shared::Brand::cream);
inline const QColor muted = dark(shared::Brand::muted);
inline const QColor line = dark(shared::Brand::line);
inline const QColor accent = dark(shared::Brand::accent);
inline const QColor warn = dark(shared::Brand::warn);
inline const QColor good = dark(shared::Brand::good);
inline const QColor amber = dark(shared::Brand::amber);
inline const QColor amberInk = dark(shared::Brand::amberInk);

QColor colour(Tone tone);
using shared::css;

using Style = shared::TextStyle;
// The brand face at a text style's size (times `scale`), or the system face of that style (monospaced for
// "JetBrains Mono").
QFont inter(Style style, QFont::Weight weight = QFont::Normal, double scale = 1);
QFont mono(Style style, QFont::Weight weight = QFont::Medium, double scale = 1);

// A label in a colour and face, wrapping unless told otherwise; peer text stays plain text.
QLabel* label(const QString& text, const QColor& colour, const QFont& font, QWidget* parent = nullptr,
              bool wrap = true);
// The card look: a rounded rectangle of radius 10 filled and outlined (style sheet on a named frame).
QString cardStyle(const QString& objectName, const QColor& fill, const QColor& border, double fillAlpha = 1,
                  double borderAlpha = 1);
// Style-sheet button looks for plain push buttons: filled amber, quiet outlined, plain text.
void filled(QPushButton* button);
void quiet(QPushButton* button);
void plain(QPushButton* button);

} // namespace quorvane::client::home::look
