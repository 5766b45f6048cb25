/*
 * Shows or hides a widget by fading its opacity. Fade::run makes a Fade as a child of the widget,
 * a motion clock feeds it the elapsed time, and finish() drops the effect and sets the final
 * visibility. At most one unfinished Fade is meant to exist per widget, which run() ensures by
 * looking for one with of() first.
 */
#include "Shared/Fade.hpp"

#include "Shared/MotionClock.hpp"

#include <QGraphicsOpacityEffect>
#include <QVariantAnimation>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace quorvane::shared {

namespace {
constexpr const char* fadeName = "fade";
}

Fade* Fade::of(QWidget* widget) {
    if (!widget) return nullptr;
    for (QObject* child : widget->children())
        if (auto* fade = dynamic_cast<Fade*>(child); fade && !fade->done_) return fade;
    return nullptr;
}

Fade* Fade::run(QWidget* widget, bool show, motion::Animation animation) {
    if (!widget) return nullptr;
    double from = show ? 0 : 1;
    if (auto* running = of(widget)) {
        if (running->show_ == show) return running;
        from = running->opacity_;
        // deleteLater() leaves the old fade among the children for a while, so done_ makes of()
        // skip it and setTime() leave its replaced effect alone.
        running->done_ = true;
        running->clock_->stop();
        running->deleteLater();
    } else if (!widget->isHidden() == show) {
        return nullptr;
    }
    if (animation.curve == motion::Curve::none || motion::duration(animation) <= 0 ||
        !widget->parentWidget() || !widget->parentWidget()->isVisible()) {
        widget->setGraphicsEffect(nullptr);
        widget->setVisible(show);
        return nullptr;
    }
    return new Fade(widget, show, from, animation);
}

Fade::Fade(QWidget* widget, bool show, double from, motion::Animation animation)
    : QObject(widget), widget_(widget), show_(show), from_(from), animation_(animation), opacity_(from) {
    setObjectName(fadeName);
    effect_ = new QGraphicsOpacityEffect(widget);
    effect_->setOpacity(from);
    // The widget owns the effect from here on.
    widget->setGraphicsEffect(effect_);
    // Shown only after the effect is in place, so a fade-in does not flash at full opacity.
    widget->setVisible(true);
    clock_ = startMotionClock(
        this, animation_, [this](double seconds) { setTime(seconds); }, [this] { finish(); });
}

void Fade::setTime(double seconds) {
    if (done_) return;
    const double to = show_ ? 1 : 0;
    // A reversed fade starts from the opacity reached: from 0.6 towards 0, progress 0.5 gives 0.3.
    // The clamp absorbs progress outside 0 to 1.
    opacity_ = std::clamp(from_ + (to - from_) * motion::progress(animation_, seconds), 0.0, 1.0);
    effect_->setOpacity(opacity_);
}

void Fade::finish() {
    if (done_) return;
    done_ = true;
    clock_->stop();
    opacity_ = show_ ? 1 : 0;
    // Drawing without the effect is cheaper, and a hidden widget needs none.
    widget_->setGraphicsEffect(nullptr);
    widget_->setVisible(show_);
    deleteLater();
}

} // namespace quorvane::shared
