#include "Client/Home/HomeLook.hpp"

#include <QLabel>
#include <QPushButton>

namespace quorvane::client::home::look {

QColor colour(Tone tone) {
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
    return muted;
}

QFont inter(Style style, QFont::Weight weight, double scale) {
    return shared::BrandFonts::fontOr("Inter", shared::BrandFonts::points(style) * scale, int(weight));
}

QFont mono(Style style, QFont::Weight weight, double scale) {
    return shared::BrandFonts::fontOr("JetBrains Mono", shared::BrandFonts::points(style) * scale,
                                      int(weight));
}

QLabel* label(const QString& text, const QColor& c, const QFont& f, QWidget* parent, bool wrap) {
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setFont(f);
    l->setWordWrap(wrap);
    l->setStyleSheet("color: " + css(c) + "; background: transparent;");
    return l;
}

QString cardStyle(const QString& name, const QColor& fill, const QColor& border, double fillAlpha,
                  double borderAlpha) {
    return QString("#%1 { background: %2; border: 1px solid %3; border-radius: 10px; }")
        .arg(name, css(fill, fillAlpha), css(border, borderAlpha));
}

void filled(QPushButton* b) {
    b->setStyleSheet(QString("QPushButton { background: %1; color: %2; border: none; border-radius: 7px; "
                             "padding: 6px 14px; font-weight: 600; }"
                             "QPushButton:disabled { background: %3; color: %4; }")
                         .arg(css(amber), css(amberInk), css(amber, 0.35), css(amberInk, 0.6)));
    b->setCursor(Qt::PointingHandCursor);
}

void quiet(QPushButton* b) {
    b->setStyleSheet(QString("QPushButton { background: transparent; color: %1; border: 1px solid %2; "
                             "border-radius: 7px; padding: 6px 14px; }"
                             "QPushButton:disabled { color: %3; border-color: %4; }")
                         .arg(css(cream), css(line), css(muted, 0.5), css(line, 0.5)));
    b->setCursor(Qt::PointingHandCursor);
}

void plain(QPushButton* b) {
    b->setStyleSheet(QString("QPushButton { background: transparent; color: %1; border: none; padding: 4px; }"
                             "QPushButton:disabled { color: %2; }")
                         .arg(css(accent), css(muted, 0.5)));
    b->setCursor(Qt::PointingHandCursor);
}

} // namespace quorvane::client::home::look
