#pragma once

#include "Client/Session/PictureScreen.hpp"
#include "Client/Views/PictureSurface.hpp"
#include "Client/Views/TouchDrag.hpp"
#include "QuorvaneKit/Desktop/KeyboardShortcuts.hpp"
#include "QuorvaneKit/Desktop/PointerLockRule.hpp"
#include "QuorvaneKit/Desktop/TrackpadSwipes.hpp"
#include "QuorvaneKit/Protocol/Cursor.hpp"
#include "QuorvaneKit/Protocol/InputEvent.hpp"

#include <QCursor>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QTouchEvent>
#include <QWidget>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace quorvane::client {

// The session window's picture: shows the session's screen fitted to the picture's aspect and turns the
// local keyboard, mouse, wheel and gestures into the host's input vocabulary. Key codes on the wire are Mac
// key positions; the modifier keys travel as key events of their own. Main thread only.
class ViewerView final : public QWidget {
public:
    using Log = std::function<void(std::string_view)>;

    ViewerView(std::shared_ptr<PictureScreen> screen, Log log, QWidget* parent = nullptr,
               bool allowGPU = true);
    ~ViewerView() override;

    // Set by the owner.
    std::function<void(const InputEvent&)> onInput;
    std::function<void(SystemAction)> onSystemAction;
    std::function<void(KeyboardShortcutAction)> onShortcut;
    std::function<void(bool)> onVisibility;
    KeyboardShortcuts shortcuts;

    void setStreamSize(QSize size);
    QSize streamSize() const { return streamSize_; }
    void setDrawsPointer(bool on);
    void setReverseScroll(bool on) { reverseScroll_ = on; }
    // How long a finger rests on a touch screen before it drags.
    void setHoldToDrag(double seconds) { touchDrag_.setHold(seconds); }
    double holdToDrag() const { return double(touchDrag_.holdMillis()) / 1000; }
    void setWatchOnly(bool on);
    bool watchOnly() const { return watchOnly_; }
    void setDesktopPoints(QSizeF size) { desktopPoints_ = size; }
    void setSendsGestures(bool on) { sendsGestures_ = on; }
    void setMayControl(bool on);
    void setSessionLive(bool on);
    void setAlwaysRelative(bool on);
    // Picture in picture takes the picture away; the view shows black meanwhile.
    void setPictureShown(bool shown);

    void hostPointer(const CursorPosition& position);
    void hostShape(const CursorShape& shape);
    void hostHeldPointer(bool held);
    // A keyboard grab, so that the desktop's own shortcuts reach the host. Answers whether it is on as asked.
    bool setSystemShortcutCapture(bool on);
    void dim(bool on);
    void togglePointerLock();
    // The let-go command: releases the pointer and every held key.
    void letGo(const std::string& reason);

    QRectF videoRect() const { return videoRect_; }
    PictureSurface& surface() { return *surface_; }
    bool pointerLocked() const { return engaged_; }
    const PointerLockRule& lockRule() const { return lockRule_; }
    const std::set<std::uint16_t>& keysDown() const { return keysDown_; }
    std::size_t cursorCount() const { return cursors_.size(); }
    static constexpr std::size_t mostCursors = 64;
    static constexpr int largestCursorSide = 256;
    static constexpr std::size_t largestCursorBytes = 1 << 20;
    static std::string noticeText(const KeyboardShortcuts& shortcuts);

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void layoutPicture();
    void send(const InputEvent& event);
    bool place(QMouseEvent* event);
    bool placeAt(QPointF at);
    void touchScreen(const QTouchEvent* event);
    void touch(const TouchDrag::Steps& steps);
    void press(QMouseEvent* event, int button, bool down);
    int clickCount(QMouseEvent* event);
    std::optional<std::uint16_t> macCode(const QKeyEvent* event) const;
    void keyDown(QKeyEvent* event);
    void keyUp(QKeyEvent* event);
    void run(KeyboardShortcutAction action);
    void letGoOfKeys(const std::string& reason);
    bool canLockPointer(bool overPicture) const;
    void apply(std::optional<PointerLockRule::Change> change, const std::string& why);
    void showLockNotice();
    void refreshCursor();
    void updateHostPointer();
    QPoint pictureCentreGlobal() const;

    std::shared_ptr<PictureScreen> screen_;
    const Log log_;
    std::unique_ptr<PictureSurface> surface_;
    QLabel* hostPointerLabel_ = nullptr;
    QPointer<QLabel> lockNotice_;
    QSize streamSize_;
    QRectF videoRect_;
    bool dimmed_ = false;
    bool drawsPointer_ = true;
    bool reverseScroll_ = false;
    TouchDrag touchDrag_;
    QTimer touchHold_;
    std::int64_t touchBegan_ = 0;
    bool touchPressed_ = false;
    bool watchOnly_ = false;
    QSizeF desktopPoints_;
    bool sendsGestures_ = true;
    bool mayControl_ = true;
    bool sessionLive_ = true;
    bool captureOn_ = false;
    std::map<std::uint32_t, QCursor> cursors_;
    std::map<std::uint32_t, std::pair<QImage, CursorShape>> pointerImages_;
    std::deque<std::uint32_t> cursorOrder_;
    std::uint32_t shapeID_ = 0;
    std::optional<CursorPosition> hostAt_;
    TrackpadSwipeRecognizer swipes_;
    std::set<std::uint16_t> keysDown_;
    std::set<std::uint16_t> shortcutKeysDown_;
    PointerLockRule lockRule_;
    bool engaged_ = false;
    bool lockNoticeShown_ = false;
    bool gesturing_ = false;
    // Click counting: the previous press of the same button, where and when.
    QElapsedTimer clickClock_;
    int lastClickButton_ = -1;
    qint64 lastClickAt_ = 0;
    QPointF lastClickPlace_;
    int clicks_ = 0;
};

} // namespace quorvane::client
