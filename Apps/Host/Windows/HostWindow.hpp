#pragma once

// The frame of every window the host opens itself, the pieces its windows share, and the bridge that tells
// them the model changed (once per turn of the event loop, however many changes came in it).

#include "Host/App/HostModel.hpp"

#include <QLabel>
#include <QPoint>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLayout;
class QVBoxLayout;
class QPushButton;

namespace quorvane::host::windows {

class ModelBridge {
public:
    explicit ModelBridge(std::shared_ptr<HostModel> model);
    // `refresh` runs on the main thread after the changes of one turn.
    void onChange(std::function<void()> refresh) { refreshers_.push_back(std::move(refresh)); }
    HostModel& model() const { return *model_; }
    const std::shared_ptr<HostModel>& shared() const { return model_; }

private:
    void flush();

    std::shared_ptr<HostModel> model_;
    std::vector<std::function<void()>> refreshers_;
    std::shared_ptr<bool> pending_ = std::make_shared<bool>(false);
};

// Escape closes it when `escapeCloses` allows; Ctrl+W always closes it.
class HostWindow : public QWidget {
public:
    explicit HostWindow(const QString& title);
    std::function<bool()> escapeCloses = [] { return true; };
    // The default action, for Return; none: Return goes on.
    std::function<void()> returnDoes;
    // Runs when the window closes, whatever closed it.
    std::function<void()> onClose;
    // Where a window that was not showing opens, for its size; none: in the middle of the screen.
    std::function<QPoint(QSize)> placement;
    // Shows it; a window that was not showing is placed, at the size its content asks for unless `fit` is
    // false. With `activate` it comes to the front with the keyboard; without, it shows and leaves the focus
    // where it is.
    void present(bool fit = true, bool activate = true);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    bool event(QEvent* event) override;
    // The size a placement is asked for: the window's frame, or until it has one, the window with room for
    // a title bar above it.
    QSize placedSize() const;
    // Fits the window to the screens as they are now, before it is placed again after they changed (a
    // window sized for the screen it opened on); the frame's own does nothing.
    virtual void fitToScreens() {}
    // Shown, and the answer of the window manager that frames it to the showing not in yet: it fits and
    // places the window then.
    bool awaitingAnswer() const;
    static bool windowManagerFrames();

private:
    void placeAgainWithFrame();
    // The window manager's answer to a showing is in: the window is fitted and placed again.
    void answered();
    // A display added, taken away or resized, or a panel moved, once for all the changes of one turn of the
    // event loop: a shown window with a placement that no longer lies whole in one screen's free area moves
    // to the primary screen's (where the panel and the desktop go), as far from its corners as it was from
    // those of the area it was in, fitted to it.
    void screensChanged();
    void followScreens();
    bool screensChanging_ = false;
    // The free area of the screen the window last lay whole in.
    QRect area_;
    // Where the window's frame was when it last followed the screens, and the area it followed from.
    std::optional<QPoint> leftFrom_;
    QRect leftArea_;
    // Where it went when it last followed them.
    std::optional<QPoint> followedTo_;
    // When the screens last changed while it was shown, and whether a window manager's move across two of
    // them since asks it to follow them again.
    std::chrono::steady_clock::time_point screensChangedAt_{};
    bool movedBack_ = false;
    // Whether the frame is back where it was left from: within a title bar's height or so, since a window
    // manager may put back the window's own corner where the frame's was, or the other way round.
    bool putBackAt(const QPoint& frameCorner) const;
    // The times it was put back there and followed again (a window manager that keeps putting it back is
    // left to it after a few).
    int putBack_ = 0;
    // Placed before the window manager's frame was known: placed again, frame and all, once it is.
    bool placeWithFrame_ = false;
    // Shown, and the window manager's answer to the showing not in yet.
    bool answerAwaited_ = false;
};

// Small pieces in the windows' look.
QLabel* text(const std::string& words, int pointDelta = 0, bool bold = false);
QLabel* caption(const std::string& words, const char* colour = nullptr);
// Gives a widget's words one of the windows' colours ("#c62828"), lighter where the desktop's palette is dark
// so that they read there too, and again whenever the palette changes.
void ink(QWidget* widget, const char* colour);
QPushButton* button(const std::string& title, std::function<void()> action, QWidget* parent = nullptr);
QWidget* divider();
// Removes and deletes every item of a layout.
void clear(QLayout* layout);

// Writes what a widget shows to a PNG (tests and the picture folder).
bool renderToPng(QWidget* widget, const std::string& path);

} // namespace quorvane::host::windows
