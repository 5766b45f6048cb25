/*
 * Applies the brand's colours and faces to widgets and keeps them right when the appearance
 * changes. Each helper gives styled() a function that writes a style sheet, and styled() stores it
 * in a StyleRecipe child of the widget. The appearance follower runs that recipe again, reading
 * the colours afresh, so colours must be looked up inside the function and not before it.
 */
#include "Client/Home/HomeLook.hpp"

#include <QLabel>
#include <QPushButton>

namespace quorvane::client::home::look {

namespace {

// A widget's style-sheet recipe: one per widget, replaced when the widget is styled again, made again at each
// change of the appearance.
class StyleRecipe final : public QObject {
public:
    // Parented to the widget, so the two end together and the raw widget_ pointer stays valid. The
    // object name is how styled() finds the recipe again.
    StyleRecipe(QWidget* widget, std::function<QString()> sheet)
        : QObject(widget), widget_(widget), sheet_(std::move(sheet)) {
        setObjectName("brandStyle");
    }
    // Only the function is swapped: the follower registered for this recipe calls apply(), so it
    // uses the new sheet without a second registration.
    void set(std::function<QString()> sheet) {
        sheet_ = std::move(sheet);
        apply();
    }
    void apply() { widget_->setStyleSheet(sheet_()); }

private:
    QWidget* widget_;
    std::function<QString()> sheet_;
};

} // namespace

void styled(QWidget* widget, std::function<QString()> sheet) {
    // The search is limited to direct children, because a recipe deeper down belongs to a nested
    // widget and must not be overwritten.
    if (auto* recipe = widget->findChild<StyleRecipe*>("brandStyle", Qt::FindDirectChildrenOnly)) {
        recipe->set(std::move(sheet));
        return;
    }
    auto* recipe = new StyleRecipe(widget, std::move(sheet));
    // This also applies the sheet for the first time, so no separate apply() is needed.
    shared::followAppearance(recipe, [recipe] { recipe->apply(); });
}

const Colour& colour(Tone tone) {
    switch (tone) {
    case Tone::good:
        return good;
    case Tone::warn:
        return warn;
    case Tone::accent:
        return accent;
    case Tone::muted:
        return muted;
    }
    // Reached just by a value outside the enumerators; such a tone is drawn muted.
    return muted;
}

// The scale multiplies the style's point size, so a 14 point style at 1.5 asks for 21 points.
QFont inter(Style style, QFont::Weight weight, double scale) {
    return shared::BrandFonts::fontOr("Inter", shared::BrandFonts::points(style) * scale, int(weight));
}

QFont mono(Style style, QFont::Weight weight, double scale) {
    return shared::BrandFonts::fontOr("JetBrains Mono", shared::BrandFonts::points(style) * scale,
                                      int(weight));
}

QLabel* label(const QString& text, const Colour& c, const QFont& f, QWidget* parent, bool wrap) {
    auto* l = new QLabel(parent);
    // Plain text is fixed before the text is set, so a name such as "<b>Mac</b>" shows its
    // brackets instead of being read as markup.
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setFont(f);
    l->setWordWrap(wrap);
    recolour(l, c);
    return l;
}

// The colour is captured by reference and read at each restyling, so it must outlive the label.
// Pass one of the brand constants, never a temporary.
void recolour(QLabel* l, const Colour& c) {
    styled(l, [&c] { return "color: " + css(c) + "; background: transparent;"; });
}

// The "#name" selector keeps the border and fill off the widgets inside the frame. The frame
// therefore needs its object name before this call, as the first sheet is made at once. Both
// colours are held by reference, as in recolour().
void card(QWidget* frame, const Colour& fill, const Colour& border, double fillAlpha, double borderAlpha) {
    styled(frame, [frame, &fill, &border, fillAlpha, borderAlpha] {
        return QString("#%1 { background: %2; border: 1px solid %3; border-radius: 10px; }")
            .arg(frame->objectName(), css(fill, fillAlpha), css(border, borderAlpha));
    });
}

// The disabled look fades the same two colours, the fill more strongly than the text, so the label
// stays readable.
void filled(QPushButton* b) {
    styled(b, [] {
        return QString("QPushButton { background: %1; color: %2; border: none; border-radius: 7px; "
                       "padding: 6px 14px; font-weight: 600; }"
                       "QPushButton:disabled { background: %3; color: %4; }")
            .arg(css(amber), css(amberInk), css(amber, 0.35), css(amberInk, 0.6));
    });
    b->setCursor(Qt::PointingHandCursor);
}

void quiet(QPushButton* b) {
    styled(b, [] {
        return QString("QPushButton { background: transparent; color: %1; border: 1px solid %2; "
                       "border-radius: 7px; padding: 6px 14px; }"
                       "QPushButton:disabled { color: %3; border-color: %4; }")
            .arg(css(cream), css(line), css(muted, 0.5), css(line, 0.5));
    });
    b->setCursor(Qt::PointingHandCursor);
}

void plain(QPushButton* b) {
    styled(b, [] {
        return QString("QPushButton { background: transparent; color: %1; border: none; padding: 4px; }"
                       "QPushButton:disabled { color: %2; }")
            .arg(css(accent), css(muted, 0.5));
    });
    b->setCursor(Qt::PointingHandCursor);
}

// Returns finished text with the colours of this moment. To follow the appearance, call it inside
// a function given to styled().
QString scrollBars(const Colour& track) {
    // Every part is given: a style sheet that styles a scroll bar only in part draws the rest (its arrow
    // buttons) as bare white boxes.
    return QString("QScrollBar:vertical { background: %1; width: 10px; margin: 0; border: none; }"
                   "QScrollBar::handle:vertical { background: %2; min-height: 28px; margin: 2px; "
                   "border-radius: 3px; }"
                   "QScrollBar::handle:vertical:hover { background: %3; }"
                   "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; "
                   "background: none; }"
                   "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
        .arg(css(track), css(muted, 0.45), css(muted, 0.7));
}

} // namespace quorvane::client::home::look
