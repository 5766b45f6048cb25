#include "Client/Home/HomeLook.hpp"

#include <QFontDatabase>
#include <QFontInfo>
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

QString css(const QColor& c, double alpha) {
    return QString("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

double points(Style style) {
    switch (style) {
    case Style::title3:
        return 15;
    case Style::body:
        return 13;
    case Style::callout:
        return 12;
    case Style::caption:
        return 10;
    case Style::caption2:
        return 10;
    }
    return 13;
}

QFont font(const char* family, Style style, QFont::Weight weight) {
    const bool monospaced = QString(family) == "JetBrains Mono";
    QFont f(family);
    if (QFontInfo(f).family() != QString(family))
        f = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont)
                       : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    f.setPointSizeF(points(style));
    f.setWeight(weight);
    return f;
}

QFont inter(Style style, QFont::Weight weight) {
    return font("Inter", style, weight);
}

QFont mono(Style style, QFont::Weight weight) {
    return font("JetBrains Mono", style, weight);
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
