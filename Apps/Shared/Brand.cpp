/*
 * Keeps the appearance now shown and the callbacks that follow it, and supplies the colours,
 * palette, fonts, mark and card drawn in that look. An owner registers through followAppearance,
 * which applies the look at once; setCurrentAppearance later runs the callbacks of the owners
 * still alive. Each colour is a dark and light pair that is resolved by an Appearance, and the
 * palette is built from those pairs. Fonts are looked up by family, with a system font as the
 * fallback. The appearance and the follower list are shared without a lock, so calls that touch
 * them belong on one thread.
 */
#include "Shared/Brand.hpp"

#include <QFontDatabase>
#include <QFontInfo>
#include <QPainter>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvane::shared {

Appearance appearanceOf(const QPalette& palette) {
    // Lightness runs from 0 to 255, so a window background below the midpoint counts as dark.
    return palette.color(QPalette::Window).lightness() < 128 ? Appearance::dark : Appearance::light;
}

namespace {

struct Follower {
    // Turns null when the object is destroyed, which is how a dead owner's callback is recognised,
    // skipped and later dropped.
    QPointer<QObject> owner;
    std::function<void()> apply;
};

Appearance shownAppearance = Appearance::dark;

std::vector<Follower>& followers() {
    static std::vector<Follower> all;
    return all;
}

} // namespace

Appearance currentAppearance() {
    return shownAppearance;
}

void setCurrentAppearance(Appearance appearance) {
    if (appearance == shownAppearance) return;
    // Stored before any callback runs, so that a callback asking currentAppearance gets the new
    // value.
    shownAppearance = appearance;
    auto& all = followers();
    std::erase_if(all, [](const Follower& f) { return !f.owner; });
    // A follower may add others (a screen rebuilt in its new colours): those run as they are added.
    const auto now = all;
    // Looping over a copy keeps the iteration valid when a callback registers followers and the
    // real list grows or is pruned. The owner is checked again here because an earlier callback
    // may have deleted it.
    for (const auto& follower : now)
        if (follower.owner) follower.apply();
}

void followAppearance(QObject* owner, std::function<void()> apply) {
    // Runs before the follower is stored, so the owner has the current look without waiting for a
    // change.
    apply();
    auto& all = followers();
    std::erase_if(all, [](const Follower& f) { return !f.owner; });
    all.push_back({owner, std::move(apply)});
}

QColor BrandColour::in(Appearance appearance) const {
    // fromRgb ignores any alpha in the number and gives an opaque colour; the opacity is set
    // separately from `alpha`.
    QColor colour = QColor::fromRgb(appearance == Appearance::dark ? dark : light);
    colour.setAlphaF(float(alpha));
    return colour;
}

const BrandColour Brand::night{0x0C1226, 0xF7F1E4};
const BrandColour Brand::surface{0x121A33, 0xFFFAF0};
const BrandColour Brand::cream{0xF3EAD9, 0x0C1226};
const BrandColour Brand::muted{0xB9BFD3, 0x55607C};
const BrandColour Brand::line{0x26355C, 0xDCCFB5};
const BrandColour Brand::accent{0xFFB547, 0x965400};
const BrandColour Brand::mark{0xFFB547, 0xE08A00};
const BrandColour Brand::warn{0xFF8A65, 0xC0432A};
const BrandColour Brand::good{0x7DD89A, 0x1C8448};
const BrandColour Brand::amber{0xFFB547, 0xFFB547};
const BrandColour Brand::amberInk{0x1A1406, 0x1A1406};
const BrandColour Brand::ghost{0xFFB547, 0x965400, 0.38};

QPalette Brand::palette(Appearance appearance) {
    QPalette p;
    const QColor background = night.in(appearance);
    const QColor text = cream.in(appearance);
    p.setColor(QPalette::Window, background);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, surface.in(appearance));
    p.setColor(QPalette::AlternateBase, background);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, surface.in(appearance));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, accent.in(appearance));
    p.setColor(QPalette::HighlightedText, amberInk.in(appearance));
    p.setColor(QPalette::ToolTipBase, surface.in(appearance));
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, muted.in(appearance));
    p.setColor(QPalette::Link, accent.in(appearance));
    QColor disabled = text;
    disabled.setAlphaF(0.4f);
    // setColor without a group writes all groups, so these disabled colours must come after the
    // general ones or they would be overwritten.
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
    p.setColor(QPalette::Disabled, QPalette::Text, disabled);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    return p;
}

bool BrandFonts::registered() {
    // The static makes the registration run once per process, on first use. The result is true
    // even if no face was found, so font() checks for the family itself.
    static const bool done = [] {
        // Fontconfig lists the faces of Debian's fonts-inter and fonts-jetbrains-mono already; a process with
        // a private font configuration registers the packages' files itself. Manrope has no package.
        const std::pair<const char*, const char*> families[] = {
            {"Inter", "/usr/share/fonts/opentype/inter"},
            {"JetBrains Mono", "/usr/share/fonts/truetype/jetbrains-mono"},
        };
        const QStringList known = QFontDatabase::families();
        for (const auto& [family, folder] : families) {
            if (known.contains(family)) continue;
            std::error_code error;
            // With the error code, a missing folder gives an empty loop instead of an exception.
            for (const auto& entry : std::filesystem::directory_iterator(folder, error))
                QFontDatabase::addApplicationFont(QString::fromStdString(entry.path().string()));
        }
        return true;
    }();
    return done;
}

double BrandFonts::points(TextStyle style) {
    switch (style) {
    case TextStyle::largeTitle:
        return 26;
    case TextStyle::title:
        return 22;
    case TextStyle::title2:
        return 17;
    case TextStyle::title3:
        return 15;
    case TextStyle::headline:
        return 13;
    case TextStyle::subheadline:
        return 11;
    case TextStyle::body:
        return 13;
    case TextStyle::callout:
        return 12;
    case TextStyle::footnote:
        return 10;
    case TextStyle::caption:
        return 10;
    case TextStyle::caption2:
        return 10;
    }
    return 13;
}

int BrandFonts::number(FontWeight weight) {
    switch (weight) {
    case FontWeight::ultraLight:
    case FontWeight::thin:
    case FontWeight::light:
        return 300;
    case FontWeight::medium:
        return 500;
    case FontWeight::semibold:
        return 600;
    case FontWeight::bold:
        return 700;
    case FontWeight::heavy:
    case FontWeight::black:
        return 800;
    case FontWeight::regular:
        return 400;
    }
    return 400;
}

std::optional<QFont> BrandFonts::font(std::string_view family, double size, int weight) {
    registered();
    const QString name = QString::fromUtf8(family.data(), qsizetype(family.size()));
    if (!QFontDatabase::families().contains(name)) return std::nullopt;
    QFont font(name);
    font.setPointSizeF(size);
    font.setWeight(QFont::Weight(std::clamp(weight, 100, 900)));
    // Qt silently substitutes a near match for a font it cannot supply. QFontInfo names the face
    // really used, so a substitute is refused here and fontOr picks the fallback.
    if (QFontInfo(font).family() != name) return std::nullopt;
    return font;
}

QFont BrandFonts::fontOr(std::string_view family, double size, int weight) {
    if (auto font = BrandFonts::font(family, size, weight)) return *font;
    QFont font = family == "JetBrains Mono" ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont();
    font.setPointSizeF(size);
    font.setWeight(QFont::Weight(std::clamp(weight, 100, 900)));
    return font;
}

namespace {

// Appends a corner at `corner` toward `toward` with radius `r`: a straight line to the first tangent point,
// then the arc of the circle tangent to both lines.
void corner(QPainterPath& path, QPointF corner, QPointF toward, double r) {
    const QPointF from = path.currentPosition();
    auto unit = [](QPointF v) {
        const double length = std::hypot(v.x(), v.y());
        return length > 0 ? v / length : QPointF();
    };
    const QPointF u1 = unit(from - corner);
    const QPointF u2 = unit(toward - corner);
    // Rounding can push the product just past 1, where acos would return NaN.
    const double cosine = std::clamp(u1.x() * u2.x() + u1.y() * u2.y(), -1.0, 1.0);
    const double angle = std::acos(cosine);
    // With the two lines folded together or in one straight line no arc fits: the tangent distance
    // has no bound, or the bisector has no direction. The path then simply runs to the corner.
    if (angle < 1e-9 || std::abs(angle - M_PI) < 1e-9) {
        path.lineTo(corner);
        return;
    }
    // At a right angle tan(45°) is 1, so the arc starts and ends `r` away from the corner, and its
    // centre lies about 1.41 `r` along the bisector.
    const double along = r / std::tan(angle / 2);
    const QPointF t1 = corner + u1 * along;
    const QPointF t2 = corner + u2 * along;
    const QPointF centre = corner + unit(u1 + u2) * (r / std::sin(angle / 2));
    path.lineTo(t1);
    // Qt's angles are counter-clockwise with y pointing down.
    const double start = std::atan2(-(t1.y() - centre.y()), t1.x() - centre.x()) * 180 / M_PI;
    const double end = std::atan2(-(t2.y() - centre.y()), t2.x() - centre.x()) * 180 / M_PI;
    double sweep = end - start;
    // Brought into -180 to 180 so that the arc takes the short way round. At the mark's top left
    // corner the start is 90° and the end may come out as -180°: the sweep of -270° becomes 90°.
    while (sweep > 180)
        sweep -= 360;
    while (sweep < -180)
        sweep += 360;
    path.arcTo(QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r), start, sweep);
}

} // namespace

QPainterPath brandMarkPath(const QRectF& rect) {
    // The mark's coordinates are centred on (512, 512) in a 728 by 612 box. The smaller ratio
    // keeps its proportions and fits it inside `rect`, centred: a 364 by 306 rectangle gives a
    // scale of 0.5.
    const double s = std::min(rect.width() / 728.0, rect.height() / 612.0);
    const QPointF mid = rect.center();
    auto p = [&](double x, double y) { return QPointF(mid.x() + s * (x - 512), mid.y() + s * (y - 512)); };
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    path.moveTo(p(543.52, 206.1));
    path.lineTo(p(276.03, 206.1));
    corner(path, p(176.03, 206.1), p(176.03, 306.1), 100 * s);
    path.lineTo(p(176.03, 626.1));
    corner(path, p(176.03, 726.1), p(276.03, 726.1), 100 * s);
    path.lineTo(p(384.54, 726.1));
    path.closeSubpath();

    // The second shape is a band 60 units wide, open on the left, whose slanted ends run parallel
    // to the first shape's slanted edge.
    path.moveTo(p(591.46, 297.9));
    path.lineTo(p(747.97, 297.9));
    corner(path, p(847.97, 297.9), p(847.97, 397.9), 100 * s);
    path.lineTo(p(847.97, 717.9));
    corner(path, p(847.97, 817.9), p(747.97, 817.9), 100 * s);
    path.lineTo(p(432.48, 817.9));
    path.lineTo(p(450.82, 757.9));
    path.lineTo(p(747.97, 757.9));
    // The inner radius is the outer 100 less the band's 60, which gives both arcs the same centre
    // and the band an even width round the corner.
    corner(path, p(787.97, 757.9), p(787.97, 717.9), 40 * s);
    path.lineTo(p(787.97, 397.9));
    corner(path, p(787.97, 357.9), p(747.97, 357.9), 40 * s);
    path.lineTo(p(573.11, 357.9));
    path.closeSubpath();
    return path;
}

QString css(const QColor& colour, double alpha) {
    return QString("rgba(%1, %2, %3, %4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.alphaF() * alpha);
}

void paintBrandCard(QPainter& painter, const QRectF& rect, const QColor& fill, const QColor& line) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // A pen one unit wide straddles its path. Moved in by half a unit, the line of a card from 0
    // to 100 covers 0 to 1 and 99 to 100, so it stays inside `rect` and sharp on whole pixels.
    const QRectF shape = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(shape, 10, 10);
    painter.fillPath(path, fill);
    QPen pen(line, 1);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    painter.setPen(pen);
    painter.drawPath(path);
    painter.restore();
}

} // namespace quorvane::shared
