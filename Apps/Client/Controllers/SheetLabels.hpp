#pragma once

// The plain-text labels the controller and quick-action sheets share: a bold heading and a wrapped, muted
// note.

#include <QFont>
#include <QLabel>
#include <QPalette>

namespace quorvane::client {

inline QLabel* header(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
    return label;
}

inline QLabel* note(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

} // namespace quorvane::client
