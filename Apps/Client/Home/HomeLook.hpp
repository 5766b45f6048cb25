#pragma once

// The home screen and the sheets it opens draw the brand in the desktop's appearance (dark unless it asks for
// light): the brand's colours and faces, and the home screen's own style-sheet helpers for labels and cards,
// which draw again when the appearance changes.

#include "Client/Home/HomeRules.hpp"
#include "Shared/Brand.hpp"

#include <QColor>
#include <QFont>
#include <QString>

#include <functional>

class QWidget;
class QLabel;
class QPushButton;

namespace quorvane::client::home::look {

using Colour = shared::BrandColour;
inline const Colour& night = shared::Brand::night;
inline const Colour& surface = shared::Brand::surface;
inline const Colour& cream = shared::Brand::cream;
inline const Colour& muted = shared::Brand::muted;
inline const Colour& line = shared::Brand::line;
inline const Colour& accent = shared::Brand::accent;
inline const Colour& warn = shared::Brand::warn;
inline const Colour& good = shared::Brand::good;
inline const Colour& amber = shared::Brand::amber;
inline const Colour& amberInk = shared::Brand::amberInk;

const Colour& colour(Tone tone);
using shared::css;
// A brand colour in the appearance now, as a style sheet writes it.
inline QString css(const Colour& colour, double alpha = 1) {
    return shared::css(colour.now(), alpha);
}
// `sheet` made now, and again whenever the appearance changes, as `widget`'s style sheet.
void styled(QWidget* widget, std::function<QString()> sheet);
// `apply` now and again whenever the appearance changes, for as long as `widget` lives.
using shared::followAppearance;

using Style = shared::TextStyle;
// The brand face at a text style's size (times `scale`), or the system face of that style (monospaced for
// "JetBrains Mono").
QFont inter(Style style, QFont::Weight weight = QFont::Normal, double scale = 1);
QFont mono(Style style, QFont::Weight weight = QFont::Medium, double scale = 1);

// A label in a colour and face, wrapping unless told otherwise; peer text stays plain text.
QLabel* label(const QString& text, const Colour& colour, const QFont& font, QWidget* parent = nullptr,
              bool wrap = true);
// A label's colour changed (as for a status's tone).
void recolour(QLabel* label, const Colour& colour);
// The card look: a rounded rectangle of radius 10 filled and outlined (style sheet on a named frame), kept
// in the appearance.
void card(QWidget* frame, const Colour& fill, const Colour& border, double fillAlpha = 1,
          double borderAlpha = 1);
// Style-sheet button looks for plain push buttons: filled amber, quiet outlined, plain text.
void filled(QPushButton* button);
void quiet(QPushButton* button);
void plain(QPushButton* button);
// A style sheet's rules for a vertical scroll bar on `track`: a slim rounded handle, no arrow buttons.
QString scrollBars(const Colour& track);

} // namespace quorvane::client::home::look
