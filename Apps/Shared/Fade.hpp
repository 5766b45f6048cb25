#pragma once

#include "Shared/Motion.hpp"

#include <QObject>

class QGraphicsOpacityEffect;
class QVariantAnimation;
class QWidget;

namespace quorvane::shared {

// Shows or hides a widget by fading it along a curve; a widget faded out is hidden at the end. A new fade
// of the same widget takes over from where the running one stands.
class Fade final : public QObject {
public:
    // Without a curve the widget is shown or hidden at once and no fade is made.
    static Fade* run(QWidget* widget, bool show, motion::Animation animation);
    // The fade that runs on `widget`, if any.
    static Fade* of(QWidget* widget);

    // Moves the fade to this many seconds after its start (its own clock does it by itself).
    void setTime(double seconds);
    double opacity() const { return opacity_; }
    bool showing() const { return show_; }
    // Jumps to the end and goes.
    void finish();

private:
    Fade(QWidget* widget, bool show, double from, motion::Animation animation);

    QWidget* widget_;
    const bool show_;
    const double from_;
    const motion::Animation animation_;
    QGraphicsOpacityEffect* effect_ = nullptr;
    QVariantAnimation* clock_ = nullptr;
    double opacity_ = 0;
    bool done_ = false;
};

} // namespace quorvane::shared
