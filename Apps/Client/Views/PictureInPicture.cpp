/*
 * Floats the session's picture in a window of its own and blanks the session view meanwhile.
 * Showing creates a new panel; closing, by the owner or the user, goes through the panel's close
 * event, which resets the state, brings the view's picture back and reports the change. The
 * destructor takes a separate path that reports nothing.
 */
#include "Client/Views/PictureInPicture.hpp"

#include "Client/Views/ViewerView.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QResizeEvent>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace quorvane::client {

class PictureInPicture::Panel final : public QWidget {
public:
    Panel(PictureInPicture& owner, std::shared_ptr<PictureScreen> screen, bool allowGPU)
        : QWidget(nullptr,
                  Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowCloseButtonHint | Qt::WindowTitleHint),
          owner_(owner) {
        setWindowTitle("Quorvane picture");
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAutoFillBackground(true);
        QPalette p = palette();
        p.setColor(QPalette::Window, Qt::black);
        setPalette(p);
        setMinimumSize(200, 120);
        // The surface's widget is this window's child, but the member is destroyed before the
        // QWidget base deletes its children, so it is freed once.
        surface_ = makePictureSurface(std::move(screen), this, allowGPU);
    }
    PictureSurface& surface() { return *surface_; }
    void detach() { detached_ = true; }

protected:
    void resizeEvent(QResizeEvent*) override { surface_->widget()->setGeometry(rect()); }
    void closeEvent(QCloseEvent* event) override {
        // A detached panel closes without calling back into an owner that is being destroyed.
        if (!detached_) owner_.closed();
        event->accept();
    }

private:
    PictureInPicture& owner_;
    std::unique_ptr<PictureSurface> surface_;
    bool detached_ = false;
};

PictureInPicture::PictureInPicture(std::shared_ptr<PictureScreen> screen, ViewerView* home, Log log,
                                   bool allowGPU)
    : screen_(std::move(screen)), home_(home), log_(std::move(log)), allowGPU_(allowGPU) {}

// The panel is deleted directly, as its own deletion on close waits for the event loop. Detaching
// leaves active_ set, so the view still gets its picture back below.
PictureInPicture::~PictureInPicture() {
    if (panel_) {
        static_cast<Panel*>(panel_.data())->detach();
        panel_->close();
        delete panel_.data();
    }
    if (active_ && home_) home_->setPictureShown(true);
}

void PictureInPicture::setStreamSize(QSize size) {
    // An empty size is refused because both height calculations divide by the width.
    if (size.width() <= 0 || size.height() <= 0 || size == aspect_) return;
    aspect_ = size;
    if (!panel_) return;
    // Width and top edge stay; the height follows the new aspect.
    const QRect frame = panel_->geometry();
    // Uses the panel's present width, which the user may have changed: 1920x1080 at 420 wide gives
    // 236.
    const int h = int(std::lround(double(size.height()) * frame.width() / size.width()));
    panel_->setGeometry(frame.x(), frame.y(), frame.width(), h);
}

void PictureInPicture::show() {
    if (active_) return;
    // The default 16:10 gives 262.5, rounded to 263.
    const int h = int(std::lround(double(aspect_.height()) * width / aspect_.width()));
    auto* panel = new Panel(*this, screen_, allowGPU_);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    QScreen* screen = nullptr;
    if (home_ && home_->window() && home_->window()->windowHandle())
        screen = home_->window()->windowHandle()->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect visible = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
    // QRect's right() is the last column inside, hence the 1: on a screen from 0 to 1919 the panel
    // starts at 1480.
    QRect frame(visible.right() + 1 - width - margin, visible.top() + margin, width, h);
    // The top-right corner, but never over the viewer's own menu bar and toolbar: below them instead.
    if (home_ && home_->isVisible()) {
        const QRect window = home_->window()->frameGeometry();
        // The strip from the window's top down to the row above the session view.
        const QRect bars(window.topLeft(), QPoint(window.right(), home_->mapToGlobal(QPoint(0, 0)).y() - 1));
        // With the bars ending at row 109 the panel moves to 130, unless that would push it past
        // the screen's bottom margin.
        if (frame.intersects(bars))
            frame.moveTop(std::min(bars.bottom() + 1 + margin, visible.bottom() + 1 - h - margin));
    }
    panel->setGeometry(frame);
    panel_ = panel;
    if (home_) home_->setPictureShown(false);
    panel->show();
    panel->raise();
    active_ = true;
    log_(fmt::format("picture in picture: started, {}x{} points", panel->width(), panel->height()));
    if (onChange) onChange(true);
}

// Changes no state itself; that happens in closed(), reached through the close event.
void PictureInPicture::close() {
    if (panel_) panel_->close();
}

void PictureInPicture::closed() {
    if (!active_) return;
    // State is cleared before the callback, so onChange may call show() again. The old panel
    // deletes itself later.
    active_ = false;
    panel_.clear();
    if (home_) home_->setPictureShown(true);
    log_("picture in picture: stopped");
    if (onChange) onChange(false);
}

} // namespace quorvane::client
