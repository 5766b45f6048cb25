#pragma once

#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QPalette>
#include <QRectF>
#include <QString>

#include <functional>
#include <optional>
#include <string_view>

class QObject;
class QPainter;

namespace quorvane::shared {

enum class Appearance { dark, light };

// The appearance a palette shows: dark when its window colour is darker than mid grey.
Appearance appearanceOf(const QPalette& palette);

// The appearance the brand's screens are drawn in now: the desktop's colour scheme, dark unless it asks for
// light. Main thread only.
Appearance currentAppearance();
// Tells every follower when it changes.
void setCurrentAppearance(Appearance appearance);
// Runs `apply` now and again after every change of the appearance, for as long as `owner` lives.
void followAppearance(QObject* owner, std::function<void()> apply);

// A brand colour: one value for the dark appearance and one for the light.
struct BrandColour {
    QRgb dark = 0;
    QRgb light = 0;
    double alpha = 1;
    QColor in(Appearance appearance) const;
    QColor in(const QPalette& palette) const { return in(appearanceOf(palette)); }
    // In the current appearance.
    QColor now() const { return in(currentAppearance()); }
};

// The names describe the dark appearance: `cream` is the text colour, navy in the light appearance.
struct Brand {
    static const BrandColour night;
    static const BrandColour surface;
    static const BrandColour cream;
    static const BrandColour muted;
    static const BrandColour line;
    static const BrandColour accent;
    static const BrandColour mark;
    static const BrandColour warn;
    static const BrandColour good;
    // These do not follow the appearance (ghost follows it through accent).
    static const BrandColour amber;
    static const BrandColour amberInk;
    static const BrandColour ghost;

    // A palette for a screen in the brand look.
    static QPalette palette(Appearance appearance);
};

enum class TextStyle {
    largeTitle,
    title,
    title2,
    title3,
    headline,
    subheadline,
    body,
    callout,
    footnote,
    caption,
    caption2
};

enum class FontWeight { ultraLight, thin, light, regular, medium, semibold, bold, heavy, black };

struct BrandFonts {
    // The brand families, found among the system's fonts (Debian's fonts-inter and fonts-jetbrains-mono) or
    // registered from those packages' files once per process. Always true.
    static bool registered();
    static double points(TextStyle style);
    static int number(FontWeight weight);
    // The brand face, or none when the family is not installed.
    static std::optional<QFont> font(std::string_view family, double size, int weight);
    // The brand face or the system font of that size and weight (monospaced for "JetBrains Mono").
    static QFont fontOr(std::string_view family, double size, int weight);
};

// The logo's two outlines fitted into a rectangle, centred, keeping its proportions.
QPainterPath brandMarkPath(const QRectF& rect);

// A colour as a style sheet writes it, with its own alpha times `alpha`.
QString css(const QColor& colour, double alpha = 1);

// A rounded card (radius 10) filled with `fill` and outlined 1 point wide in `line`.
void paintBrandCard(QPainter& painter, const QRectF& rect, const QColor& fill, const QColor& line);

} // namespace quorvane::shared
