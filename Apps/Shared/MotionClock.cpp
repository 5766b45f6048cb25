/*
 * Plays one motion curve in real time with a QVariantAnimation whose value runs linearly in
 * seconds, leaving the curve itself to the callback.
 */
#include "Shared/MotionClock.hpp"

#include <QVariantAnimation>

#include <cmath>

namespace quorvane::shared {

QVariantAnimation* startMotionClock(QObject* owner, const motion::Animation& animation,
                                    std::function<void(double)> onTime, std::function<void()> onFinished) {
    auto* clock = new QVariantAnimation(owner);
    clock->setStartValue(0.0);
    clock->setEndValue(motion::duration(animation));
    // Qt counts whole milliseconds; rounding up gives a 0.2504 s curve 251 ms rather than cutting
    // it short.
    clock->setDuration(int(std::ceil(motion::duration(animation) * 1000)));
    QObject::connect(clock, &QVariantAnimation::valueChanged, owner,
                     [onTime = std::move(onTime)](const QVariant& v) { onTime(v.toDouble()); });
    QObject::connect(clock, &QVariantAnimation::finished, owner, std::move(onFinished));
    clock->start();
    return clock;
}

} // namespace quorvane::shared
