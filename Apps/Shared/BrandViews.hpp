#pragma once

#include "Shared/Brand.hpp"

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>

#include <optional>
#include <string>

namespace quorvane::shared {

// The product's word mark: the logo and "qu/orvane" (the slash in the accent colour), with an optional
// suffix. Read by assistive technologies as one name.
class Wordmark final : public QWidget {
public:
    explicit Wordmark(double size, std::optional<std::string> suffix = std::nullopt,
                      QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QString accessibleText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont textFont() const;
    const double size_;
    const std::optional<std::string> suffix_;
};

// The logo alone, filled with the mark colour.
class BrandMark final : public QWidget {
public:
    explicit BrandMark(QWidget* parent = nullptr) : QWidget(parent) {
        followAppearance(this, [this] { update(); });
    }
    QSize sizeHint() const override { return {73, 61}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A plain-text label in a brand colour, resolved against the appearance of whatever it is drawn on.
class BrandLabel final : public QLabel {
public:
    BrandLabel(const QString& text, BrandColour colour, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    BrandColour colour_;
};

// A small upper-case, letter-spaced label.
QLabel* makeEyebrow(const std::string& text, QWidget* parent = nullptr);
// A section heading: an accent slash and the title.
QWidget* makeSectionTitle(const std::string& text, QWidget* parent = nullptr);

enum class ControlSize { mini, small, regular, large, extraLarge };

// The brand's three button looks: filled (`fill`/`ink`), quiet (outlined in the accent colour) and plain
// (text only, warn-coloured when destructive).
class BrandButton final : public QAbstractButton {
public:
    enum class Style { filled, quiet, plain };
    struct Metrics {
        TextStyle text;
        int horizontal;
        int vertical;
        int shadow;
    };

    BrandButton(const QString& title, Style style, QWidget* parent = nullptr);
    void setColours(BrandColour fill, BrandColour ink);
    void setControlSize(ControlSize size);
    void setDestructive(bool on) { destructive_ = on; }
    // Large text: the label grows by this factor (1 by default), and the button with it.
    void setTextScale(double scale);
    QSize sizeHint() const override;

    static Metrics metrics(Style style, ControlSize size);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont labelFont() const;
    const Style style_;
    BrandColour fill_ = Brand::amber;
    BrandColour ink_ = Brand::amberInk;
    ControlSize size_ = ControlSize::regular;
    bool destructive_ = false;
    double textScale_ = 1;
};

} // namespace quorvane::shared
