/*
 * Plays a change of a view by painting stored pictures over it. start() ends a cover already
 * running there and makes a new one, whose clock calls setTime() as it advances. That turns
 * seconds into value_, from which paintEvent() derives each layer's opacity and scale. finish(),
 * reached from the clock's end or from a caller, sets done_; from then on setTime(), finish() and
 * over() ignore the cover until Qt deletes it.
 */
#include "Shared/MotionCover.hpp"

#include "Shared/MotionClock.hpp"

#include <QEvent>
#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace quorvane::shared {

namespace {
constexpr const char* coverName = "motionCover";
}

MotionCover* MotionCover::start(QWidget* view, motion::Animation animation, std::vector<Layer> layers,
                                std::optional<QColor> background) {
    // A clock of zero length could end inside the constructor, before clock_ is set for finish()
    // to stop.
    if (!view || animation.curve == motion::Curve::none || motion::duration(animation) <= 0) return nullptr;
    if (auto* running = over(view)) running->finish();
    return new MotionCover(view, animation, std::move(layers), background);
}

MotionCover* MotionCover::over(QWidget* view) {
    if (!view) return nullptr;
    // No meta-object of its own: found by its type, not by Qt's cast.
    for (QObject* child : view->children())
        if (auto* cover = dynamic_cast<MotionCover*>(child); cover && !cover->done_) return cover;
    return nullptr;
}

MotionCover::MotionCover(QWidget* view, motion::Animation animation, std::vector<Layer> layers,
                         std::optional<QColor> background)
    : QWidget(view), animation_(animation), layers_(std::move(layers)), background_(background) {
    setObjectName(coverName);
    setGeometry(view->rect());
    view->installEventFilter(this);
    raise();
    show();
    clock_ = startMotionClock(
        this, animation_, [this](double seconds) { setTime(seconds); }, [this] { finish(); });
}

void MotionCover::setTime(double seconds) {
    if (done_) return;
    value_ = motion::progress(animation_, seconds);
    update();
}

void MotionCover::finish() {
    if (done_) return;
    // Set before the clock is stopped, so that a finished signal from stop() cannot run this
    // twice.
    done_ = true;
    value_ = 1;
    clock_->stop();
    hide();
    // This may run inside the clock's own signal, so deletion waits for the event loop.
    deleteLater();
}

double MotionCover::opacityOf(const Layer& layer) const {
    return std::clamp(layer.fromOpacity + (layer.toOpacity - layer.fromOpacity) * value_, 0.0, 1.0);
}

double MotionCover::scaleOf(const Layer& layer) const {
    // Not clamped, unlike opacity, so a spring overshoots: from 1 to 1.2 at value 1.05 gives 1.21.
    return layer.fromScale + (layer.toScale - layer.fromScale) * value_;
}

bool MotionCover::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parent() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    // New children of the view would be drawn above the cover.
    if (watched == parent() && event->type() == QEvent::ChildAdded) raise();
    return false;
}

void MotionCover::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (background_) painter.fillRect(rect(), *background_);
    const QRectF area(rect());
    for (const auto& layer : layers_) {
        if (layer.picture.isNull()) continue;
        painter.save();
        painter.setOpacity(opacityOf(layer));
        const double scale = scaleOf(layer);
        // Scaling about this point keeps the anchor still: (0.5, 0.5) of a 400x300 view stays at
        // (200, 150).
        const QPointF at(area.width() * layer.anchor.x(), area.height() * layer.anchor.y());
        painter.translate(at);
        painter.scale(scale, scale);
        painter.translate(-at);
        // The size in logical units: 800x600 pixels at ratio 2 draw as 400x300.
        const QSizeF size = QSizeF(layer.picture.size()) / layer.picture.devicePixelRatio();
        painter.drawPixmap(QRectF(QPointF(0, 0), size), layer.picture, QRectF(layer.picture.rect()));
        painter.restore();
    }
}

} // namespace quorvane::shared
