#pragma once

#include "Shared/Motion.hpp"

#include <functional>

class QObject;
class QVariantAnimation;

namespace quorvane::shared {

// Starts the clock of one animation, owned by `owner`: `onTime` gets the seconds since the start on every
// frame, `onFinished` runs once at the end.
QVariantAnimation* startMotionClock(QObject* owner, const motion::Animation& animation,
                                    std::function<void(double)> onTime, std::function<void()> onFinished);

} // namespace quorvane::shared
