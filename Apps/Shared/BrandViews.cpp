/*
 * Paints the brand's logo, word mark, labels and buttons. Colours are looked up for the current
 * appearance at paint time, so a change of appearance needs only the repaint that the widgets
 * register through followAppearance. Sizes come from the same fonts and margins the painting uses,
 * so a sizeHint and its paintEvent have to change together. The two make functions assemble
 * ready-styled labels under the parent passed in.
 */
#include "Shared/BrandViews.hpp"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>

namespace quorvane::shared {

Wordmark::Wordmark(double size, std::optional<std::string> suffix, QWidget* parent)
    : QWidget(parent), size_(size), suffix_(std::move(suffix)) {
    setAccessibleName(accessibleText());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    followAppearance(this, [this] { update(); });
}

QString Wordmark::accessibleText() const {
    return suffix_ ? QString::fromStdString("Quorvane " + *suffix_) : QString("Quorvane");
}

QFont Wordmark::textFont() const {
    return BrandFonts::fontOr("JetBrains Mono", size_, BrandFonts::number(FontWeight::semibold));
}

// Adds up what paintEvent lays out from left to right: a mark 1.3 times the size, a gap of half
// the size, then the text. At size 20 that is 26 + 10 plus the text's advance. The 2 extra pixels
// leave room for the mark's offset of 1 and the same on the right.
QSize Wordmark::sizeHint() const {
    QFontMetricsF metrics(textFont());
    QString text = "qu/orvane";
    if (suffix_) text += " " + QString::fromStdString(*suffix_);
    const double width = size_ * 1.3 + size_ * 0.5 + metrics.horizontalAdvance(text);
    const double height = std::max(size_ * 1.1, metrics.height());
    return QSize(int(std::ceil(width)) + 2, int(std::ceil(height)) + 2);
}

void Wordmark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto appearance = currentAppearance();
    const double middle = height() / 2.0;
    const QRectF markBox(1, middle - size_ * 0.55, size_ * 1.3, size_ * 1.1);
    painter.fillPath(brandMarkPath(markBox), Brand::mark.in(appearance));

    const QFont font = textFont();
    painter.setFont(font);
    QFontMetricsF metrics(font);
    double x = markBox.right() + size_ * 0.5;
    // Half of ascent minus descent below the middle, which centres the text's box on the logo.
    // With a middle of 12, an ascent of 15 and a descent of 5 the baseline is 17 and the text
    // spans 2 to 22.
    const double baseline = middle + (metrics.ascent() - metrics.descent()) / 2;
    // Moves x on by the text's advance, so the calls must run in reading order and together spell
    // the string sizeHint measures.
    auto run = [&](const QString& text, const QColor& colour) {
        painter.setPen(colour);
        painter.drawText(QPointF(x, baseline), text);
        x += metrics.horizontalAdvance(text);
    };
    run("qu", Brand::cream.in(appearance));
    run("/", Brand::accent.in(appearance));
    run("orvane", Brand::cream.in(appearance));
    if (suffix_) run(" " + QString::fromStdString(*suffix_), Brand::muted.in(appearance));
}

void BrandMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(brandMarkPath(QRectF(rect())), Brand::mark.now());
}

BrandLabel::BrandLabel(const QString& text, BrandColour colour, QWidget* parent)
    : QLabel(text, parent), colour_(colour) {
    setTextFormat(Qt::PlainText);
    followAppearance(this, [this] { update(); });
}

// QLabel draws its text in the palette's WindowText, so that entry has to hold the wanted colour
// before the base class paints. It is set only when it differs, so a repaint in an unchanged
// appearance sends no palette change.
void BrandLabel::paintEvent(QPaintEvent* event) {
    const QColor wanted = colour_.now();
    if (palette().color(QPalette::WindowText) != wanted) {
        QPalette p = palette();
        p.setColor(QPalette::WindowText, wanted);
        setPalette(p);
    }
    QLabel::paintEvent(event);
}

QLabel* makeEyebrow(const std::string& text, QWidget* parent) {
    auto* label = new BrandLabel(QString::fromStdString(text).toUpper(), Brand::muted, parent);
    QFont font = BrandFonts::fontOr("JetBrains Mono", BrandFonts::points(TextStyle::caption),
                                    BrandFonts::number(FontWeight::medium));
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    label->setFont(font);
    label->setAccessibleName(QString::fromStdString(text));
    return label;
}

QWidget* makeSectionTitle(const std::string& text, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    const double size = BrandFonts::points(TextStyle::title3);
    auto* slash = new BrandLabel("/", Brand::accent, box);
    slash->setFont(BrandFonts::fontOr("JetBrains Mono", size, BrandFonts::number(FontWeight::semibold)));
    auto* title = new BrandLabel(QString::fromStdString(text), Brand::cream, box);
    QFont font = BrandFonts::fontOr("Manrope", size, 800);
    // font() is empty when Manrope is not installed; the system font that fontOr gave instead is
    // then raised from 800 to Black (900).
    if (!BrandFonts::font("Manrope", size, 800)) font.setWeight(QFont::Black);
    font.setLetterSpacing(QFont::AbsoluteSpacing, -0.3);
    title->setFont(font);
    // The slash and the title use different families, so they are lined up by baseline.
    row->addWidget(slash, 0, Qt::AlignBaseline);
    row->addWidget(title, 0, Qt::AlignBaseline);
    row->addStretch();
    box->setAccessibleName(QString::fromStdString(text));
    return box;
}

BrandButton::BrandButton(const QString& title, Style style, QWidget* parent)
    : QAbstractButton(parent), style_(style) {
    setText(title);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    followAppearance(this, [this] { update(); });
}

void BrandButton::setColours(BrandColour fill, BrandColour ink) {
    fill_ = fill;
    ink_ = ink;
    update();
}

void BrandButton::setControlSize(ControlSize size) {
    size_ = size;
    updateGeometry();
    update();
}

// Only filled buttons have a large form: a quiet one at large or extraLarge gets the regular
// numbers. The glow width, last in each row, is used by filled buttons alone.
BrandButton::Metrics BrandButton::metrics(Style style, ControlSize size) {
    const bool compact = size == ControlSize::mini || size == ControlSize::small;
    const bool large =
        style == Style::filled && (size == ControlSize::large || size == ControlSize::extraLarge);
    if (compact) return {TextStyle::footnote, 10, 5, 6};
    if (large) return {TextStyle::body, 20, 13, 10};
    return {TextStyle::subheadline, 14, 8, 6};
}

void BrandButton::setTextScale(double scale) {
    // The negated test turns away NaN along with zero and negative factors.
    if (!(scale > 0) || scale == textScale_) return;
    textScale_ = scale;
    updateGeometry();
    update();
}

QFont BrandButton::labelFont() const {
    if (style_ == Style::plain) {
        QFont plain = font();
        // pointSizeF() is -1 for a font sized in pixels, which therefore keeps its size.
        if (textScale_ != 1 && plain.pointSizeF() > 0) plain.setPointSizeF(plain.pointSizeF() * textScale_);
        return plain;
    }
    const auto m = metrics(style_, size_);
    return BrandFonts::fontOr("Inter", BrandFonts::points(m.text) * textScale_,
                              BrandFonts::number(FontWeight::semibold));
}

QSize BrandButton::sizeHint() const {
    QFontMetricsF fm(labelFont());
    if (style_ == Style::plain)
        return QSize(int(std::ceil(fm.horizontalAdvance(text()))) + 2, int(fm.height()) + 2);
    const auto m = metrics(style_, size_);
    // Only a filled button reserves room for the glow, on all four sides. With a label 60 wide at
    // regular size it asks for 60 + 28 + 12 = 100, a quiet one for 88.
    const int shadow = style_ == Style::filled ? m.shadow : 0;
    return QSize(int(std::ceil(fm.horizontalAdvance(text()))) + 2 * m.horizontal + 2 * shadow,
                 int(std::ceil(fm.height())) + 2 * m.vertical + 2 * shadow);
}

void BrandButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto appearance = currentAppearance();
    painter.setOpacity(isEnabled() ? 1.0 : 0.4);
    painter.setFont(labelFont());
    if (style_ == Style::plain) {
        if (isDown()) painter.setOpacity(0.6);
        painter.setPen((destructive_ ? Brand::warn : Brand::accent).in(appearance));
        painter.drawText(rect(), Qt::AlignCenter, text());
        return;
    }
    const auto m = metrics(style_, size_);
    const int inset = style_ == Style::filled ? m.shadow : 0;
    // The extra half pixel centres the quiet style's 1 wide outline on a pixel, so that it does
    // not blur over two.
    const QRectF shape = QRectF(rect()).adjusted(inset + 0.5, inset + 0.5, -inset - 0.5, -inset - 0.5);
    QPainterPath path;
    path.addRoundedRect(shape, 8, 8);
    if (style_ == Style::filled) {
        if (isEnabled()) {
            // A soft glow of the fill colour around the shape.
            for (int ring = m.shadow; ring > 0; --ring) {
                QColor glow = fill_.in(appearance);
                // The halos overlap, so the glow is strongest at the shape and weakens outward.
                // With a shadow of 6 each layer has alpha 0.058: one covers the outer edge, and
                // all six add up to about 0.30 next to the shape.
                glow.setAlphaF(float(0.35 / m.shadow));
                QPainterPath halo;
                halo.addRoundedRect(shape.adjusted(-ring, -ring, ring, ring), 8 + ring, 8 + ring);
                painter.fillPath(halo, glow);
            }
        }
        QColor fill = fill_.in(appearance);
        if (isDown()) fill.setAlphaF(0.8f);
        painter.fillPath(path, fill);
        painter.setPen(ink_.in(appearance));
    } else {
        QColor back = Brand::accent.in(appearance);
        back.setAlphaF(isDown() ? 0.18f : 0.0001f);
        painter.fillPath(path, back);
        QColor edge = Brand::accent.in(appearance);
        edge.setAlphaF(0.7f);
        painter.setPen(QPen(edge, 1));
        painter.drawPath(path);
        painter.setPen(Brand::accent.in(appearance));
    }
    painter.drawText(shape, Qt::AlignCenter, text());
}

} // namespace quorvane::shared
