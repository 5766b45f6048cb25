#pragma once

#include "Shared/Motion.hpp"

#include <QColor>
#include <QPixmap>
#include <QPointF>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QVariantAnimation;

namespace quorvane::shared {

// Pictures of a view before and after a change, drawn over it while the change animates: each layer fades
// and grows between two values along one curve. It covers the whole view, takes its clicks while it runs and
// removes itself at the end.
class MotionCover final : public QWidget {
public:
    struct Layer {
        QPixmap picture;
        double fromOpacity = 1;
        double toOpacity = 1;
        double fromScale = 1;
        double toScale = 1;
        // Where the picture grows from, as a unit point of the view.
        QPointF anchor{0.5, 0.5};
    };

    // Starts at once over `view` (raised above its children); nothing is made for a curve of none.
    static MotionCover* start(QWidget* view, motion::Animation animation, std::vector<Layer> layers,
                              std::optional<QColor> background = std::nullopt);
    // The cover that runs over `view`, if any.
    static MotionCover* over(QWidget* view);

    // Moves the animation to this many seconds after its start (the animation's clock does it by itself).
    void setTime(double seconds);
    double value() const { return value_; }
    const motion::Animation& animation() const { return animation_; }
    const std::vector<Layer>& layers() const { return layers_; }
    // Jumps to the end and goes.
    void finish();

    // A layer's opacity and scale at the current value.
    double opacityOf(const Layer& layer) const;
    double scaleOf(const Layer& layer) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    MotionCover(QWidget* view, motion::Animation animation, std::vector<Layer> layers,
                std::optional<QColor> background);

    motion::Animation animation_;
    std::vector<Layer> layers_;
    std::optional<QColor> background_;
    QVariantAnimation* clock_ = nullptr;
    double value_ = 0;
    bool done_ = false;
};

} // namespace quorvane::shared
