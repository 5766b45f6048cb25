#pragma once

// The brand colours and faces the home screen draws with (the dark appearance), kept here until the
// shared brand look is available to the viewer's screens.

#include "Client/Home/HomeRules.hpp"

#include <QColor>
#include <QFont>
#include <QString>

class QWidget;
class QLabel;
class QPushButton;

namespace quorvane::client::home::look {

inline const QColor night{0x0C, 0x12, 0x26};
inline const QColor surface{0x12, 0x1A, 0x33};
inline const QColor cream{0xF3, 0xEA, 0xD9};
inline const QColor muted{0xB9, 0xBF, 0xD3};
inline const QColor line{0x26, 0x35, 0x5C};
inline const QColor accent{0xFF, 0xB5, 0x47};
inline const QColor warn{0xFF, 0x8A, 0x65};
inline const QColor good{0x7D, 0xD8, 0x9A};
inline const QColor amber{0xFF, 0xB5, 0x47};
inline const QColor amberInk{0x1A, 0x14, 0x06};

QColor colour(Tone tone);
QString css(const QColor& colour, double alpha = 1);

// Text style sizes in points.
enum class Style { title3, body, callout, caption, caption2 };
double points(Style style);
// The brand face, or the system face of that style (monospaced for "JetBrains Mono").
QFont font(const char* family, Style style, QFont::Weight weight = QFont::Normal);
QFont inter(Style style, QFont::Weight weight = QFont::Normal);
QFont mono(Style style, QFont::Weight weight = QFont::Medium);

// A label in a colour and face, wrapping unless told otherwise; peer text stays plain text.
QLabel* label(const QString& text, const QColor& colour, const QFont& font, QWidget* parent = nullptr,
              bool wrap = true);
// The card look: a rounded rectangle of radius 10 filled and outlined (style sheet on a named frame).
QString cardStyle(const QString& objectName, const QColor& fill, const QColor& border, double fillAlpha = 1,
                  double borderAlpha = 1);
// The button looks: filled amber, quiet outlined, plain text.
void filled(QPushButton* button);
void quiet(QPushButton* button);
void plain(QPushButton* button);

} // namespace quorvane::client::home::look
