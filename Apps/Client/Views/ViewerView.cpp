/*
 * Fits the host's picture into the widget and turns local mouse, touch, wheel and key events into
 * input events, which leave through send. Positions go out as fractions of videoRect_, which
 * layoutPicture works out, until the pointer is locked; from then on moves go out as distances
 * from the picture's centre. Whether to lock is asked of lockRule_, and its answer is carried out
 * in apply, which keeps engaged_, the mouse grab and the cursor in step. keysDown_ holds what the
 * host believes is pressed, so that losing focus or being hidden can release it there. The host's
 * cursor shapes and positions come the other way and are drawn here.
 */
#include "Client/Views/ViewerView.hpp"

#include "Client/Views/KeyTable.hpp"
#include "Client/Views/ShortcutStore.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QTouchEvent>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace quorvane::client {

namespace {

// A key code as used on the wire. It lies inside the range tested by isModifierKey, yet is handled
// apart from the modifiers because a toggle has no lasting held state to pass on.
constexpr std::uint16_t capsLock = 57;

// The PNG's own width and height, read from its header, so that an image is judged before it is decoded.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pngSize(const Bytes& png) {
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // A PNG starts with 8 signature bytes, then the header chunk's 4-byte length and 4-byte type,
    // so the width lies at 16 and the height at 20. The 24 bytes asked for here are what keeps
    // both reads within the data.
    if (png.size() < 24 || !std::equal(signature, signature + 8, png.begin())) return std::nullopt;
    // PNG numbers have the highest byte first: 00 00 01 00 reads as 256.
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(png[at]) << 24) | (std::uint32_t(png[at + 1]) << 16) |
               (std::uint32_t(png[at + 2]) << 8) | png[at + 3];
    };
    return std::make_pair(be32(16), be32(20));
}

// Codes 54 to 63 without Caps Lock. keyDown sends these as plain presses and never looks them up
// as shortcuts of their own.
bool isModifierKey(std::uint16_t code) {
    return code >= 54 && code <= 63 && code != capsLock;
}

} // namespace

ViewerView::ViewerView(std::shared_ptr<PictureScreen> screen, Log log, QWidget* parent, bool allowGPU)
    : QWidget(parent), screen_(std::move(screen)), log_(std::move(log)) {
    // The black fill is what shows around the fitted picture when the view's shape differs from
    // the stream's.
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::black);
    setPalette(p);
    setFocusPolicy(Qt::StrongFocus);
    // Without tracking, Qt reports moves only while a button is held, and the host's pointer would
    // not follow a plain hover.
    setMouseTracking(true);
    setAttribute(Qt::WA_AcceptTouchEvents);
    surface_ = makePictureSurface(screen_, this, allowGPU);
    hostPointerLabel_ = new QLabel(this);
    // The label is drawn above the picture, so it must let mouse events through to this view.
    hostPointerLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    hostPointerLabel_->hide();
    clickClock_.start();
    touchHold_.setSingleShot(true);
    // The hold is reported on the clock of the touch events, not the timer's: a touch that began
    // at 5000 with a hold of 400 ms is reported as held at 5400, however late the timer fires.
    connect(&touchHold_, &QTimer::timeout, this,
            [this] { touch(touchDrag_.held(touchBegan_ + touchDrag_.holdMillis())); });
    // Comes last because it uses both surface_ and hostPointerLabel_. With no stream size yet, the
    // picture takes the whole view.
    layoutPicture();
}

// Ends the keyboard and mouse grabs directly. The mouse does not go through apply, which would
// also log and update the cursor and notice of a view that is going away.
ViewerView::~ViewerView() {
    setSystemShortcutCapture(false);
    if (engaged_) {
        engaged_ = false;
        releaseMouse();
    }
}

// ---- Picture placement ----

void ViewerView::setStreamSize(QSize size) {
    streamSize_ = size;
    layoutPicture();
}

void ViewerView::resizeEvent(QResizeEvent*) {
    layoutPicture();
}

// Sets videoRect_, on which pointer positions, the parked centre and the drawn host pointer all
// depend, so it has to run after each change of the view's or the stream's size.
void ViewerView::layoutPicture() {
    const QRectF bounds = rect();
    if (streamSize_.width() > 0 && streamSize_.height() > 0 && bounds.width() > 0 && bounds.height() > 0) {
        // On whole pixels: a place rounded outwards would be a row or column larger than the picture and
        // every picture would be rescaled by that one pixel.
        const QSizeF fitted = QSizeF(streamSize_).scaled(bounds.size(), Qt::KeepAspectRatio);
        // A 1920x1080 stream in a 1000x700 view fits as 1000x562.5 and becomes 1000x563. Its top
        // is 350 - 281.5 = 68.5, rounded to 69, so videoRect_ is 1000x563 at (0, 69).
        const QSize whole(qRound(fitted.width()), qRound(fitted.height()));
        videoRect_ = QRectF(QRect(QPoint(qRound(bounds.center().x() - whole.width() / 2.0),
                                         qRound(bounds.center().y() - whole.height() / 2.0)),
                                  whole));
    } else {
        videoRect_ = bounds;
    }
    surface_->widget()->setGeometry(videoRect_.toRect());
    // The drawn host pointer is placed and scaled from videoRect_, so it has to follow the new
    // layout.
    refreshCursor();
    updateHostPointer();
}

void ViewerView::setPictureShown(bool shown) {
    surface_->setShown(shown);
}

void ViewerView::dim(bool on) {
    if (dimmed_ == on) return;
    dimmed_ = on;
    surface_->setOpacity(on ? 0.45 : 1.0);
}

// ---- Sending ----

void ViewerView::send(const InputEvent& event) {
    if (onInput) onInput(event);
}

// Sends where the pointer is and answers whether a press there counts as on the picture. A locked
// pointer always counts, since it is parked at the centre.
bool ViewerView::place(QMouseEvent* event) {
    if (engaged_) {
        // Relative moves: how far the mouse went from the parked centre, which it is then put back to.
        const QPoint centre = pictureCentreGlobal();
        const QPointF delta = event->globalPosition() - QPointF(centre);
        // A move event that reports the parked centre itself measures zero and sends nothing, so
        // putting the pointer back does not echo to the host as a move the other way.
        if (delta.x() != 0 || delta.y() != 0) {
            send(InputEvent::pointerMove(float(delta.x()), float(delta.y())));
            QCursor::setPos(centre);
        }
        return true;
    }
    return placeAt(event->position());
}

// Sends a place in the view as fractions of the picture, from 0 to 1 on each axis. Outside the
// picture it sends nothing and answers false.
bool ViewerView::placeAt(QPointF at) {
    // One unit of slack around the picture lets its outermost edge be reached. A point one unit
    // left of it passes and is then clamped to x = 0.
    if (videoRect_.width() <= 0 || !videoRect_.adjusted(-1, -1, 1, 1).contains(at)) return false;
    const double x = std::clamp((at.x() - videoRect_.left()) / videoRect_.width(), 0.0, 1.0);
    const double y = std::clamp((at.y() - videoRect_.top()) / videoRect_.height(), 0.0, 1.0);
    send(InputEvent::pointerAbsolute(float(x), float(y)));
    return true;
}

void ViewerView::mouseMoveEvent(QMouseEvent* event) {
    place(event);
}

// Counts presses in a row. Each is compared with the press just before it, not with the first of
// the row, so the button, the distance of at most 4 units on each axis and the time must hold from
// one press to the next. Only presses may be passed in, as every call moves the remembered press
// on.
int ViewerView::clickCount(QMouseEvent* event) {
    const qint64 now = clickClock_.elapsed();
    const int button = int(event->button());
    const QPointF at = event->position();
    const bool near =
        std::abs(at.x() - lastClickPlace_.x()) <= 4 && std::abs(at.y() - lastClickPlace_.y()) <= 4;
    if (button == lastClickButton_ && near && now - lastClickAt_ <= QApplication::doubleClickInterval())
        ++clicks_;
    else
        clicks_ = 1;
    lastClickButton_ = button;
    lastClickAt_ = now;
    lastClickPlace_ = at;
    return clicks_;
}

// The position goes out before the button, so the host acts on the right spot. A press outside the
// picture is dropped, while a release is passed on from anywhere so that the button does not stay
// down on the host.
void ViewerView::press(QMouseEvent* event, int button, bool down) {
    const bool inside = place(event);
    if (down && !inside) return;
    // A release repeats the count of the latest press; the lower bound of 1 covers a release
    // before any press was counted. The row itself may grow past 3, so a fourth quick press counts
    // as 4 and goes out as 3.
    int clicks = down ? clickCount(event) : std::max(clicks_, 1);
    clicks = std::clamp(clicks, 1, 3);
    // Focus has to be taken before the lock rule is asked below, because canLockPointer refuses a
    // view without it.
    if (down) setFocus(Qt::MouseFocusReason);
    send(InputEvent::button(std::uint8_t(button), down, std::uint8_t(clicks)));
    if (down && !engaged_) apply(lockRule_.click(canLockPointer(true)), "a click on the picture");
}

static int buttonNumber(Qt::MouseButton button) {
    switch (button) {
    case Qt::LeftButton:
        return 0;
    case Qt::RightButton:
        return 1;
    case Qt::MiddleButton:
        return 2;
    case Qt::BackButton:
        return 3;
    // Every other button, forward among them, shares the number 4.
    default:
        return 4;
    }
}

void ViewerView::mousePressEvent(QMouseEvent* event) {
    press(event, buttonNumber(event->button()), true);
}
// Qt reports the second press of a double click as this event. It is sent as an ordinary press,
// and clickCount gives it its count of 2.
void ViewerView::mouseDoubleClickEvent(QMouseEvent* event) {
    press(event, buttonNumber(event->button()), true);
}

void ViewerView::mouseReleaseEvent(QMouseEvent* event) {
    const int button = buttonNumber(event->button());
    if (button <= 1) {
        // The left and right releases always go, inside the picture or not.
        place(event);
        send(InputEvent::button(std::uint8_t(button), false, std::uint8_t(std::clamp(clicks_, 1, 3))));
        return;
    }
    press(event, button, false);
}

void ViewerView::wheelEvent(QWheelEvent* event) {
    // Events that carry no scroll phase, as from a plain mouse wheel, keep this value.
    InputEvent::ScrollPhase phase = InputEvent::ScrollPhase::wheel;
    switch (event->phase()) {
    case Qt::ScrollBegin:
        phase = InputEvent::ScrollPhase::began;
        break;
    case Qt::ScrollUpdate:
        phase = InputEvent::ScrollPhase::changed;
        break;
    case Qt::ScrollEnd:
        phase = InputEvent::ScrollPhase::ended;
        break;
    case Qt::ScrollMomentum:
        phase = InputEvent::ScrollPhase::momentum;
        break;
    default:
        break;
    }
    double dx = 0, dy = 0;
    // Pixel distances are exact and are taken as they are. The angle is used only when the device
    // gives none.
    if (!event->pixelDelta().isNull()) {
        dx = event->pixelDelta().x();
        dy = event->pixelDelta().y();
    } else {
        // One notch (120 eighths of a degree) is one line, and a line travels as 10.
        dx = event->angleDelta().x() / 120.0 * 10;
        // A finer wheel reports parts of a notch: an angle of 30 gives 30 / 120 * 10 = 2.5.
        dy = event->angleDelta().y() / 120.0 * 10;
    }
    if (reverseScroll_) {
        dx = -dx;
        dy = -dy;
    }
    send(InputEvent::scroll(float(dx), float(dy), phase));
    event->accept();
}

// ---- Keys ----

std::optional<std::uint16_t> ViewerView::macCode(const QKeyEvent* event) const {
    // The physical key is tried first, so the code does not depend on the local layout. An event
    // without a scan code, or with one the table lacks, falls back to Qt's key, and an empty
    // answer means the key is ignored.
    if (event->nativeScanCode() != 0)
        if (auto code = KeyTable::fromXKeycode(event->nativeScanCode())) return code;
    return KeyTable::fromQtKey(event->key());
}

bool ViewerView::event(QEvent* event) {
    switch (event->type()) {
    // Qt asks with this event before it tries its shortcuts. Accepting it makes the key arrive as
    // a normal KeyPress.
    case QEvent::ShortcutOverride:
        // While the picture has the keyboard, every key is ours: no menu shortcut takes it.
        event->accept();
        return true;
    case QEvent::KeyPress:
        // Tab and Backtab would otherwise move the focus.
        keyPressEvent(static_cast<QKeyEvent*>(event));
        return true;
    case QEvent::NativeGesture: {
        if (!sendsGestures_) return true;
        auto* g = static_cast<QNativeGestureEvent*>(event);
        switch (g->gestureType()) {
        case Qt::BeginNativeGesture:
            // The begin carries no value, so it is only remembered: the first zoom or rotation
            // after it goes out as began and the following ones as changed.
            gesturing_ = true;
            break;
        case Qt::ZoomNativeGesture:
            send(InputEvent::magnify(float(g->value()), gesturing_ ? InputEvent::GesturePhase::began
                                                                   : InputEvent::GesturePhase::changed));
            gesturing_ = false;
            break;
        case Qt::RotateNativeGesture:
            send(InputEvent::rotate(float(g->value()), gesturing_ ? InputEvent::GesturePhase::began
                                                                  : InputEvent::GesturePhase::changed));
            gesturing_ = false;
            break;
        case Qt::SmartZoomNativeGesture:
            send(InputEvent::smartMagnify());
            break;
        case Qt::EndNativeGesture:
            gesturing_ = false;
            break;
        default:
            break;
        }
        return true;
    }
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel: {
        auto* t = static_cast<QTouchEvent*>(event);
        // Touch screens and trackpads send the same events. A finger on a screen points at a place
        // and drives the pointer, while trackpad fingers are only watched for swipes, pinches and
        // spreads.
        if (t->device() && t->device()->type() == QInputDevice::DeviceType::TouchScreen) {
            touchScreen(t);
            return true;
        }
        if (!sendsGestures_) return true;
        // The recogniser gets the fingers still down, with y turned to grow upwards, as Qt's grows
        // downwards. A cancelled touch hands it an empty list, the same as all fingers lifted.
        std::vector<TrackpadSwipeRecognizer::Point> points;
        if (event->type() != QEvent::TouchCancel)
            for (const auto& p : t->points())
                if (p.state() != QEventPoint::Released)
                    points.push_back({p.position().x(), -p.position().y()});
        if (auto gesture = swipes_.recognise(points)) {
            const auto action = gesture->action();
            if (gesture->kind == TrackpadSwipeRecognizer::Gesture::Kind::swipe)
                log_(fmt::format("trackpad: {}-finger swipe {}, sent as {}", gesture->swipe.fingers,
                                 toString(gesture->swipe.direction), toString(action)));
            else
                log_(fmt::format("trackpad: four-finger {}, sent as {}",
                                 gesture->kind == TrackpadSwipeRecognizer::Gesture::Kind::pinch ? "pinch"
                                                                                                : "spread",
                                 toString(action)));
            if (onSystemAction) onSystemAction(action);
        }
        return true;
    }
    default:
        break;
    }
    return QWidget::event(event);
}

// ---- A finger on a touch screen ----

void ViewerView::touchScreen(const QTouchEvent* event) {
    const auto millis = std::int64_t(event->timestamp());
    if (engaged_ || event->type() == QEvent::TouchCancel || event->points().size() != 1) {
        // A second finger or a lost touch ends what the first one did.
        touchHold_.stop();
        touch(touchDrag_.cancel());
        return;
    }
    // From the screen's place, which every delivery of the event carries.
    const QPointF position = mapFromGlobal(event->points().front().globalPosition());
    const TouchDrag::Point at{position.x(), position.y()};
    switch (event->type()) {
    case QEvent::TouchBegin:
        touchBegan_ = millis;
        touch(touchDrag_.begin(at, millis));
        touchHold_.start(int(touchDrag_.holdMillis()));
        break;
    case QEvent::TouchUpdate:
        touch(touchDrag_.move(at, millis));
        // Once the finger is dragging or is no longer followed, a late hold report would have
        // nothing to start.
        if (!touchDrag_.touching() || touchDrag_.dragging()) touchHold_.stop();
        break;
    default:
        touchHold_.stop();
        touch(touchDrag_.end(at, millis));
        break;
    }
}

// Carries out the steps in a fixed order: move, press, drag, release. Steps holding a move, a
// press and a release thus play as one whole click at that place.
void ViewerView::touch(const TouchDrag::Steps& steps) {
    bool inside = true;
    if (steps.moveTo) inside = placeAt(QPointF(steps.moveTo->x, steps.moveTo->y));
    // A press is dropped if its move fell outside the picture. touchPressed_ then stays false, so
    // the drag and release that belong to it are dropped as well and the host never sees half a
    // click.
    if (steps.press && inside && !touchPressed_) {
        touchPressed_ = true;
        setFocus(Qt::OtherFocusReason);
        send(InputEvent::button(0, true, 1));
    }
    if (steps.dragTo && touchPressed_) placeAt(QPointF(steps.dragTo->x, steps.dragTo->y));
    if (steps.release && touchPressed_) {
        touchPressed_ = false;
        send(InputEvent::button(0, false, 1));
    }
}

void ViewerView::keyPressEvent(QKeyEvent* event) {
    event->accept();
    keyDown(event);
}

void ViewerView::keyReleaseEvent(QKeyEvent* event) {
    event->accept();
    // The X server's automatic repeat comes as release-and-press pairs; only the presses count.
    if (event->isAutoRepeat()) return;
    keyUp(event);
}

// Sorts a press into one of three: Caps Lock, a modifier, or another key that either runs a local
// shortcut or goes to the host. Keys sent to the host are kept in keysDown_, keys taken by a
// shortcut in shortcutKeysDown_, and keyUp relies on the two to know which releases the host
// should see.
void ViewerView::keyDown(QKeyEvent* event) {
    const auto code = macCode(event);
    if (!code) return;
    if (*code == capsLock) {
        // Each local toggle is one whole press on the host.
        keysDown_.insert(capsLock);
        send(InputEvent::key(capsLock, true));
        keysDown_.erase(capsLock);
        send(InputEvent::key(capsLock, false));
        return;
    }
    // Held keys come as presses alone (the display is asked to send them so), or as Qt's repeats.
    const bool repeat = event->isAutoRepeat() || keysDown_.count(*code) || shortcutKeysDown_.count(*code);
    if (isModifierKey(*code)) {
        // A held modifier is one press on the host, however often this display repeats it.
        if (repeat && keysDown_.count(*code)) return;
        keysDown_.insert(*code);
        send(InputEvent::key(*code, true));
        return;
    }
    // The key that ran a shortcut stays silent while held, even if its modifiers have been let go
    // since. Otherwise its repeats would start typing on the host.
    if (repeat && shortcutKeysDown_.count(*code) && !keysDown_.count(*code)) return;
    ShortcutModifiers mods;
    const auto m = event->modifiers();
    if (m & Qt::ControlModifier) mods.rawValue |= ShortcutModifiers::control;
    if (m & Qt::AltModifier) mods.rawValue |= ShortcutModifiers::option;
    if (m & Qt::ShiftModifier) mods.rawValue |= ShortcutModifiers::shift;
    if (m & Qt::MetaModifier) mods.rawValue |= ShortcutModifiers::command;
    // The characters without modifiers: a letter key's own letter, else what the key typed.
    std::optional<std::string> characters;
    // With Control held, the text of a letter key is a control character that would match no
    // shortcut, so the letter is taken from the key itself: Key_C gives "c".
    if (event->key() >= Qt::Key_A && event->key() <= Qt::Key_Z)
        characters = std::string(1, char('a' + (event->key() - Qt::Key_A)));
    else if (!event->text().isEmpty())
        characters = event->text().toStdString();
    if (auto action = shortcuts.action(*code, characters, mods)) {
        // A repeat is swallowed without running the action again. This also covers a key first
        // sent to the host whose combination is completed by a modifier pressed later; it is then
        // in both sets.
        shortcutKeysDown_.insert(*code);
        if (!repeat) {
            log_(fmt::format("keyboard: shortcut {}", toString(*action)));
            run(*action);
        }
        return;
    }
    keysDown_.insert(*code);
    // A repeat of a held key asks the host to repeat it at its own desktop's rate for as long as it stays
    // down; the host's repeat stops by itself when this side falls silent.
    send(InputEvent::key(*code, true,
                         repeat ? InputEvent::KeyModifiers::repeats : InputEvent::KeyModifiers{}));
}

void ViewerView::keyUp(QKeyEvent* event) {
    const auto code = macCode(event);
    // Caps Lock was already released on the host by keyDown.
    if (!code || *code == capsLock) return;
    // A key that only ran a shortcut was never pressed on the host, so its release is kept back.
    // One that is in both sets was pressed there and must still be released.
    if (shortcutKeysDown_.erase(*code) && !keysDown_.count(*code)) return;
    keysDown_.erase(*code);
    send(InputEvent::key(*code, false));
}

// Does what the view can do itself and reports the action to onShortcut. Full screen is the
// exception: it is finished here and not reported.
void ViewerView::run(KeyboardShortcutAction action) {
    switch (action) {
    case KeyboardShortcutAction::disconnect:
    case KeyboardShortcutAction::handsOff:
        // The shortcut's modifiers went to the host as presses of their own before the last key
        // completed it, so they are released there before the owner acts on the action.
        letGoOfKeys("keyboard shortcut " + std::string(toString(action)));
        break;
    case KeyboardShortcutAction::fullScreen:
        if (QWidget* w = window()) w->isFullScreen() ? w->showNormal() : w->showFullScreen();
        return;
    default:
        break;
    }
    if (action == KeyboardShortcutAction::pointerLock) togglePointerLock();
    if (action == KeyboardShortcutAction::letGo) letGo("Let Go of Keyboard and Pointer");
    if (onShortcut) onShortcut(action);
}

void ViewerView::letGoOfKeys(const std::string& reason) {
    if (keysDown_.empty()) return;
    log_(fmt::format("keyboard: letting go of {} held key(s) on the host: {}", keysDown_.size(), reason));
    // The set is emptied before anything is sent, so code reached through onInput already finds no
    // key held and cannot release the same ones again.
    const auto held = keysDown_;
    keysDown_.clear();
    for (auto code : held)
        send(InputEvent::key(code, false));
}

void ViewerView::letGo(const std::string& reason) {
    apply(lockRule_.forceRelease(), reason);
    setSystemShortcutCapture(false);
}

// ---- Focus ----

void ViewerView::focusInEvent(QFocusEvent* event) {
    log_("keyboard: the picture has the keyboard");
    QWidget::focusInEvent(event);
}

void ViewerView::focusOutEvent(QFocusEvent* event) {
    const std::string why = QGuiApplication::applicationState() != Qt::ApplicationActive
                                ? "this app is no longer in front"
                                : "this window is no longer the one in front";
    letGoOfKeys(why);
    apply(lockRule_.forceRelease(), why);
    QWidget::focusOutEvent(event);
}

// A hidden view gets no more key or mouse releases, so held keys and the pointer are let go before
// the owner is told.
void ViewerView::hideEvent(QHideEvent* event) {
    letGoOfKeys("the picture's view went away");
    apply(lockRule_.forceRelease(), "the picture's view went away");
    if (onVisibility) onVisibility(false);
    QWidget::hideEvent(event);
}

void ViewerView::showEvent(QShowEvent* event) {
    if (onVisibility) onVisibility(true);
    QWidget::showEvent(event);
}

void ViewerView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::WindowStateChange && window()) {
        if (window()->isMinimized())
            apply(lockRule_.forceRelease(), "the window cannot be seen");
        else
            apply(lockRule_.forceRelease(), "full screen");
    }
    // Losing the window's activation may also arrive as a loss of focus. Whichever comes second
    // finds keysDown_ empty and sends nothing more.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow()) {
        letGoOfKeys("this window is no longer the one in front");
        apply(lockRule_.forceRelease(), "this window is no longer the one in front");
    }
    QWidget::changeEvent(event);
}

// An existing grab is always ended first, so asking twice does not stack. In hands off the wish is
// only noted in captureOn_, and setWatchOnly takes the keyboard when that mode ends. A view that
// is not visible or has no native window answers false and is left without capture.
bool ViewerView::setSystemShortcutCapture(bool on) {
    if (captureOn_) {
        if (!watchOnly_) releaseKeyboard();
        captureOn_ = false;
    }
    if (!on) return true;
    if (!window() || !window()->windowHandle() || !isVisible()) return false;
    if (!watchOnly_) grabKeyboard();
    captureOn_ = true;
    return true;
}

// ---- The host's pointer ----

void ViewerView::hostShape(const CursorShape& shape) {
    // A shape is judged by its header before it is decoded: nothing larger than a cursor is ever made.
    const auto size = pngSize(shape.png);
    if (!size || shape.png.size() > largestCursorBytes || size->first == 0 || size->second == 0 ||
        size->first > std::uint32_t(largestCursorSide) || size->second > std::uint32_t(largestCursorSide))
        return;
    // A NaN width or height fails these comparisons by itself. The hot spot has no range here, so
    // it is tested for being finite before it is rounded.
    if (!(shape.width > 0 && shape.width <= largestCursorSide && shape.height > 0 &&
          shape.height <= largestCursorSide && std::isfinite(shape.hotX) && std::isfinite(shape.hotY)))
        return;
    QImage image;
    if (!image.loadFromData(shape.png.data(), int(shape.png.size()), "PNG")) return;
    // The shape's width and height set the size shown, whatever the image's own: a 64x64 image for
    // a 32x32 shape is halved.
    image = image.scaled(int(std::lround(shape.width)), int(std::lround(shape.height)), Qt::IgnoreAspectRatio,
                         Qt::SmoothTransformation);
    const int hotX = std::clamp(int(std::lround(shape.hotX)), 0, image.width() - 1);
    const int hotY = std::clamp(int(std::lround(shape.hotY)), 0, image.height() - 1);
    // A known id replaces its images but keeps its place in the order, so age counts from the
    // first arrival and not from the last use. cursorOrder_, cursors_ and pointerImages_ hold the
    // same ids and have to change together.
    if (!cursors_.count(shape.id)) cursorOrder_.push_back(shape.id);
    cursors_[shape.id] = QCursor(QPixmap::fromImage(image), hotX, hotY);
    pointerImages_[shape.id] = {image, shape};
    // The oldest shapes go first once the cache is full.
    while (cursorOrder_.size() > mostCursors) {
        cursors_.erase(cursorOrder_.front());
        pointerImages_.erase(cursorOrder_.front());
        cursorOrder_.pop_front();
    }
    refreshCursor();
}

void ViewerView::hostPointer(const CursorPosition& position) {
    // Kept even when nothing is drawn, so that entering hands off can show the pointer at its last
    // known place at once.
    hostAt_ = position;
    if (watchOnly_) updateHostPointer();
    if (position.shape != shapeID_) {
        shapeID_ = position.shape;
        refreshCursor();
    }
}

// Picks the local cursor: none while locked, the host's shape while controlling, and the plain
// arrow in hands off or when there is no shape to show.
void ViewerView::refreshCursor() {
    if (engaged_) {
        setCursor(Qt::BlankCursor);
        return;
    }
    if (drawsPointer_ && !watchOnly_) {
        auto it = cursors_.find(shapeID_);
        // The host may name a shape whose image has not come yet. Some cached shape stands in
        // until hostShape stores the right one and calls this again.
        if (it == cursors_.end() && !cursors_.empty()) it = cursors_.begin();
        if (it != cursors_.end()) {
            setCursor(it->second);
            return;
        }
    }
    setCursor(Qt::ArrowCursor);
}

// In hands off the local cursor stays an arrow, so the host's pointer is drawn as a label over the
// picture instead. It is hidden while the host holds the pointer or reports it as invisible.
void ViewerView::updateHostPointer() {
    const bool show = watchOnly_ && drawsPointer_ && !lockRule_.hostHeld && hostAt_ && hostAt_->visible &&
                      videoRect_.width() > 0 && !pointerImages_.empty();
    if (!show) {
        hostPointerLabel_->hide();
        return;
    }
    auto it = pointerImages_.find(hostAt_->shape);
    if (it == pointerImages_.end()) it = pointerImages_.begin();
    const auto& [image, shape] = it->second;
    // Shapes are measured in desktop points, so this is view units per point. A picture 960 wide
    // for a desktop of 1920 points gives 0.5, and a 16x24 shape is drawn as 8x12. Without the
    // desktop's size, two stream pixels are taken as one point: 960 * 2 / 3840 is again 0.5.
    double s = 1;
    if (desktopPoints_.width() > 0)
        s = videoRect_.width() / desktopPoints_.width();
    else if (streamSize_.width() > 0)
        s = videoRect_.width() * 2 / streamSize_.width();
    const QSize size(int(std::lround(s * shape.width)), int(std::lround(s * shape.height)));
    if (size.isEmpty()) {
        hostPointerLabel_->hide();
        return;
    }
    hostPointerLabel_->setPixmap(QPixmap::fromImage(image.scaled(size)));
    hostPointerLabel_->resize(size);
    // hostAt_ holds fractions of the picture and names the place of the hot spot, so the scaled
    // hot spot is taken off to get the label's corner.
    const double x = videoRect_.left() + videoRect_.width() * hostAt_->x - s * shape.hotX;
    const double y = videoRect_.top() + videoRect_.height() * hostAt_->y - s * shape.hotY;
    hostPointerLabel_->move(int(std::lround(x)), int(std::lround(y)));
    hostPointerLabel_->show();
    hostPointerLabel_->raise();
}

void ViewerView::setDrawsPointer(bool on) {
    drawsPointer_ = on;
    refreshCursor();
    updateHostPointer();
}

void ViewerView::setWatchOnly(bool on) {
    if (on == watchOnly_) return;
    watchOnly_ = on;
    // In hands off the desktop's own shortcuts work here again: the keyboard grab waits until it ends.
    if (captureOn_) on ? releaseKeyboard() : grabKeyboard();
    if (on) apply(lockRule_.forceRelease(), "Hands Off");
    refreshCursor();
    updateHostPointer();
}

// ---- Pointer lock ----

void ViewerView::setMayControl(bool on) {
    mayControl_ = on;
    if (!on) apply(lockRule_.forceRelease(), "the host lets this device only watch");
}

void ViewerView::setSessionLive(bool on) {
    // A session that starts gives the picture the keyboard, unless a text field of the window has it. A
    // window not in front when it started had no keyboard to move, and would otherwise give it to its first
    // toolbar button when brought in front: what was typed there went nowhere until a click into the picture.
    if (on && !sessionLive_)
        if (QWidget* w = window(); w && w != this) {
            const QWidget* typing = w->focusWidget();
            // A widget that accepts input methods is taken to be a text field, and its focus is
            // left alone.
            if (!typing || !typing->testAttribute(Qt::WA_InputMethodEnabled)) setFocus(Qt::OtherFocusReason);
        }
    sessionLive_ = on;
    if (!on) apply(lockRule_.reset(), "the session is not connected");
}

void ViewerView::setAlwaysRelative(bool on) {
    lockRule_.alwaysRelative = on;
}

// What has to hold before the pointer may be locked. Callers say themselves whether the pointer is
// over the picture: a click and the shortcut pass true, while hostHeldPointer looks where it is.
bool ViewerView::canLockPointer(bool overPicture) const {
    return overPicture && window() && isActiveWindow() && hasFocus() && isVisible() && sessionLive_ &&
           !watchOnly_ && mayControl_ && onInput && videoRect_.width() > 0;
}

void ViewerView::hostHeldPointer(bool held) {
    const bool over = videoRect_.contains(mapFromGlobal(QCursor::pos()));
    apply(lockRule_.host(held, canLockPointer(over)),
          held ? "the host holds the pointer" : "the host lets the pointer go");
    // Whether the host holds the pointer also decides if the drawn pointer is shown, so it is
    // brought up to date even when the lock did not change.
    updateHostPointer();
}

void ViewerView::togglePointerLock() {
    // With the focus on another widget of the active window, canLockPointer would refuse, so the
    // picture takes it first.
    if (!engaged_ && isActiveWindow() && !hasFocus()) setFocus(Qt::ShortcutFocusReason);
    apply(lockRule_.toggle(canLockPointer(true)), "the shortcut");
}

// Both the parking of the pointer and the measuring of its moves use this whole-pixel point. If
// the two differed, a resting mouse would report a steady drift.
QPoint ViewerView::pictureCentreGlobal() const {
    return mapToGlobal(videoRect_.center().toPoint());
}

// Carries out what the lock rule decided; an empty change means there is nothing to do. The grab,
// the cursor and the notice are changed here so that they stay in line with the rule's state.
void ViewerView::apply(std::optional<PointerLockRule::Change> change, const std::string& why) {
    if (!change) return;
    if (*change == PointerLockRule::Change::release) {
        log_("pointer: let go (" + why + ")");
        if (engaged_) {
            // Cleared before refreshCursor, which would otherwise choose the blank cursor again.
            engaged_ = false;
            releaseMouse();
            refreshCursor();
        }
        if (lockNotice_) lockNotice_->deleteLater();
        lockNotice_.clear();
        return;
    }
    if (!window() || QGuiApplication::screens().isEmpty()) {
        // The rule already counts the pointer as locked, so it is set back, or it would disagree
        // with engaged_.
        lockRule_.forceRelease();
        return;
    }
    log_("pointer: locked (" + why + ")");
    if (!engaged_) {
        engaged_ = true;
        QCursor::setPos(pictureCentreGlobal());
        grabMouse(Qt::BlankCursor);
        refreshCursor();
    }
    showLockNotice();
}

// Names the lock shortcut as the way out, else the let-go one. If neither is set, the text
// promises no key.
std::string ViewerView::noticeText(const KeyboardShortcuts& shortcuts) {
    auto combo = shortcuts.combo(KeyboardShortcutAction::pointerLock);
    if (!combo) combo = shortcuts.combo(KeyboardShortcutAction::letGo);
    if (!combo) return "Pointer locked.";
    return "Pointer locked. Press " + ShortcutStore::display(*combo) + " to release.";
}

void ViewerView::showLockNotice() {
    // Shown at the first lock only: the flag is not cleared on release, so later locks of this
    // view stay without a notice.
    if (lockNoticeShown_) return;
    lockNoticeShown_ = true;
    auto* notice = new QLabel(QString::fromStdString(noticeText(shortcuts)), this);
    notice->setAttribute(Qt::WA_TransparentForMouseEvents);
    notice->setAccessibleName(notice->text());
    notice->setStyleSheet("QLabel { background: rgba(40,40,40,220); color: white; border-radius: 10px;"
                          " padding: 10px 16px; font-weight: 500; }");
    notice->adjustSize();
    notice->move((width() - notice->width()) / 2, (height() - notice->height()) / 2);
    notice->show();
    notice->raise();
    lockNotice_ = notice;
    // A release can delete the notice before its time is up. The guarded pointer is then null and
    // the timer does nothing.
    QPointer<QLabel> weak(notice);
    QTimer::singleShot(2300, this, [this, weak] {
        if (!weak) return;
        weak->deleteLater();
        if (lockNotice_ == weak) lockNotice_.clear();
    });
}

} // namespace quorvane::client
