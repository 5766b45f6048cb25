#include "Host/Windows/HostWindow.hpp"

#include "QuorvaneKit/Base/FileLog.hpp"

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QMoveEvent>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QTimer>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>

namespace quorvane::host::windows {

ModelBridge::ModelBridge(std::shared_ptr<HostModel> model) : model_(std::move(model)) {
    std::weak_ptr<bool> pending = pending_;
    model_->observe([this, pending] {
        const auto flag = pending.lock();
        if (!flag || *flag) return;
        *flag = true;
        QTimer::singleShot(0, [this, pending] {
            if (pending.lock()) flush();
        });
    });
}

void ModelBridge::flush() {
    *pending_ = false;
    for (const auto& refresh : refreshers_)
        refresh();
}

HostWindow::HostWindow(const QString& title) : QWidget(nullptr, Qt::Window) {
    setWindowTitle(title);
    setAttribute(Qt::WA_DeleteOnClose, false);
    // Where a placed window belongs changes with the screens: a session's display that becomes the primary
    // one takes the panel with it, and the window would be left across two displays or under the panel.
    const auto watch = [this](QScreen* screen) {
        connect(screen, &QScreen::geometryChanged, this, [this] { screensChanged(); });
        connect(screen, &QScreen::availableGeometryChanged, this, [this] { screensChanged(); });
    };
    for (auto* screen : QGuiApplication::screens())
        watch(screen);
    connect(qApp, &QGuiApplication::screenAdded, this, [this, watch](QScreen* screen) {
        watch(screen);
        screensChanged();
    });
    connect(qApp, &QGuiApplication::screenRemoved, this, [this] { screensChanged(); });
    connect(qApp, &QGuiApplication::primaryScreenChanged, this, [this] { screensChanged(); });
}

void HostWindow::screensChanged() {
    if (screensChanging_ || !placement || !isVisible()) return;
    screensChanging_ = true;
    QTimer::singleShot(0, this, [this] { followScreens(); });
}

namespace {

// The free area of the screen the whole of `frame` lies in, if one does.
std::optional<QRect> areaHolding(const QRect& frame) {
    for (const auto* screen : QGuiApplication::screens())
        if (screen->availableGeometry().contains(frame)) return screen->availableGeometry();
    return std::nullopt;
}

// Where a side of length `length` goes in [start, end] of the new area: as far from the nearer end as it
// was from that end of the old one, and inside the new area.
int follow(int oldStart, int oldEnd, int from, int to, int start, int end, int length) {
    const bool nearEnd = oldEnd - to < from - oldStart;
    const int place = nearEnd ? end - (oldEnd - to) - length + 1 : start + (from - oldStart);
    return std::clamp(place, start, std::max(start, end - length + 1));
}

} // namespace

void HostWindow::followScreens() {
    screensChanging_ = false;
    if (!placement || !isVisible()) return;
    if (!movedBack_) screensChangedAt_ = std::chrono::steady_clock::now();
    if (const auto area = areaHolding(frameGeometry())) {
        // Where it stands it stays; a screen grown back (a session's display gone) gives it the room it was
        // cut to, and a window that scrolled for want of it fits whole again.
        fitToScreens();
        if (const auto still = areaHolding(frameGeometry())) {
            area_ = *still;
            return;
        }
        area_ = *area;
    }
    const QRect frame = frameGeometry();
    const auto* primary = QGuiApplication::primaryScreen();
    if (!primary) return;
    // Put back where it last followed from, it follows from the area it was in then.
    const bool back = movedBack_ || putBackAt(frame.topLeft());
    movedBack_ = false;
    putBack_ = back ? putBack_ + 1 : 0;
    const QRect from = back && leftFrom_ ? leftArea_ : area_.isValid() ? area_ : frame;
    const QRect to = primary->availableGeometry();
    fitToScreens();
    const QSize size = placedSize();
    const QPoint place(
        follow(from.left(), from.right(), frame.left(), frame.right(), to.left(), to.right(), size.width()),
        follow(from.top(), from.bottom(), frame.top(), frame.bottom(), to.top(), to.bottom(), size.height()));
    const std::string where = std::to_string(place.x()) + "," + std::to_string(place.y());
    const std::string title = "windows: \"" + windowTitle().toStdString() + "\" ";
    qlog(back ? title + "was put back across two displays; follows them again to " + where
              : title + "follows the displays to " + where + " of the primary one's free area");
    // Followed again to where it went the last time: a window manager busy with the screens' changes may
    // have dropped that move (the window stayed where it was, and no word of it came back), and Qt asks
    // nothing for a move to where it believes the window is. It is asked again, by way of a pixel beside.
    if (frame.topLeft() == place) move(place + QPoint(0, 1));
    move(place);
    area_ = to;
    // Followed again from where it went the last time (the primary's free area shrank as its panel came):
    // where it was left from before stays what a window manager may put it back to.
    if (!back && (!followedTo_ || *followedTo_ != frame.topLeft())) {
        leftFrom_ = frame.topLeft();
        leftArea_ = from;
    }
    followedTo_ = place;
}

void HostWindow::present(bool fit, bool activate) {
    if (!isVisible()) {
        if (fit) adjustSize();
        if (placement) {
            // The frame's size where the window manager has told it (a window shown before), else the
            // window's own until it does.
            placeWithFrame_ = frameGeometry().size() == size();
            move(placement(placedSize()));
        } else if (const auto* screen = QApplication::primaryScreen()) {
            const auto area = screen->availableGeometry();
            move(area.center() - QPoint(width() / 2, height() / 2));
        }
        // The window manager answers this showing with the size the window is shown at: a resize asked
        // before its answer comes (the guide's steps answering meanwhile) is undone by it.
        answerAwaited_ = true;
    }
    setAttribute(Qt::WA_ShowWithoutActivating, !activate);
    show();
    if (!activate) return;
    raise();
    activateWindow();
}

void HostWindow::keyPressEvent(QKeyEvent* event) {
    // Of Shift, Control, Alt and Super, only Control: Ctrl+Shift+W and the like go on.
    const auto held =
        event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (event->key() == Qt::Key_W && held == Qt::ControlModifier) {
        close();
        return;
    }
    if (event->key() == Qt::Key_Escape && held == Qt::NoModifier) {
        if (escapeCloses()) close();
        return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && returnDoes) {
        returnDoes();
        return;
    }
    QWidget::keyPressEvent(event);
}

QSize HostWindow::placedSize() const {
    const QSize frame = frameGeometry().size();
    if (frame != size() || (windowFlags() & Qt::FramelessWindowHint) || windowType() == Qt::Popup)
        return frame;
    // Not framed yet: room for the title bar the window manager will put above it.
    return frame + QSize(0, style()->pixelMetric(QStyle::PM_TitleBarHeight) + 4);
}

void HostWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    const auto area = areaHolding(frameGeometry());
    if (area) area_ = *area;
    // The window manager can put a window across two outputs after the screens changed (it went through
    // the changes after the window followed them, or placed it on their way to the new layout): back where
    // it had it (or a title bar lower), however long after, or anywhere for half a minute. Moved there, the
    // window follows them again; a user's own move across two outputs comes later and stays.
    using namespace std::chrono_literals;
    if (!area && event->spontaneous() && putBack_ < 5 &&
        (putBackAt(frameGeometry().topLeft()) ||
         std::chrono::steady_clock::now() - screensChangedAt_ < 30s)) {
        movedBack_ = true;
        screensChanged();
    }
    placeAgainWithFrame();
}

bool HostWindow::putBackAt(const QPoint& frameCorner) const {
    if (!leftFrom_) return false;
    const QPoint off = frameCorner - *leftFrom_;
    const int slack = style()->pixelMetric(QStyle::PM_TitleBarHeight) + 16;
    return std::abs(off.x()) <= slack && std::abs(off.y()) <= slack;
}

bool HostWindow::event(QEvent* event) {
    // By its first paint the window manager has framed and mapped the window (Qt is told the frame's size
    // by then, without an event of its own): the place is checked again after it.
    if (event->type() == QEvent::Paint && placeWithFrame_)
        QTimer::singleShot(0, this, [this] { placeAgainWithFrame(); });
    // The window manager's answer to the showing is the first place or size it gives once it has framed the
    // window: after it, the window is fitted again and placed for the new size.
    if ((event->type() == QEvent::Resize || event->type() == QEvent::Move) && event->spontaneous() &&
        answerAwaited_ && isVisible() && frameGeometry().size() != size()) {
        answerAwaited_ = false;
        QTimer::singleShot(0, this, [this] { answered(); });
    }
    return QWidget::event(event);
}

bool HostWindow::awaitingAnswer() const {
    return answerAwaited_ && isVisible() && windowManagerFrames();
}

bool HostWindow::windowManagerFrames() {
    // An X display whose root names the window manager that runs on it (EWMH); off screen, on Wayland and on
    // a bare X server nothing frames a window, and no answer comes.
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c) return false;
    static constexpr char name[] = "_NET_SUPPORTING_WM_CHECK";
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), nullptr);
    const xcb_atom_t check = atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(atom);
    if (check == XCB_ATOM_NONE) return false;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
    const bool runs = reply && xcb_get_property_value_length(reply) >= 4;
    std::free(reply);
    return runs;
}

void HostWindow::answered() {
    if (!isVisible()) return;
    const QSize before = size();
    fitToScreens();
    if (size() != before && placement) move(placement(placedSize()));
    placeAgainWithFrame();
}

void HostWindow::placeAgainWithFrame() {
    // The window manager has framed the window (its title bar above it moved it down): placed again for the
    // frame's size, the whole window lies where its place says, above a panel at the bottom and not under it.
    if (!placeWithFrame_ || !placement || !isVisible()) return;
    const QSize frame = frameGeometry().size();
    if (frame == size()) return;
    placeWithFrame_ = false;
    move(placement(frame));
}

void HostWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    if (onClose) onClose();
}

QLabel* text(const std::string& words, int pointDelta, bool bold) {
    auto* label = new QLabel(QString::fromStdString(words));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (pointDelta != 0 || bold) {
        auto font = label->font();
        if (pointDelta != 0) font.setPointSizeF(font.pointSizeF() + pointDelta);
        font.setBold(bold);
        label->setFont(font);
    }
    return label;
}

namespace {

// The colour as it reads on a dark window: the same hue, lighter.
QString onDark(const QString& colour) {
    static const std::map<QString, QString> lighter{{"#2e9e44", "#5cc970"},
                                                    {"#c62828", "#ff6e6e"},
                                                    {"#d9730d", "#f5a04a"},
                                                    {"#7f7f7f", "#a3a3a3"},
                                                    {"#0a84ff", "#5aa9ff"}};
    const auto found = lighter.find(colour);
    return found == lighter.end() ? colour : found->second;
}

// Sets a widget's colour for the application's palette now; told each palette change, it sets it again.
class Ink final : public QObject {
public:
    Ink(QWidget* widget, QString colour) : QObject(widget), widget_(widget), colour_(std::move(colour)) {
        widget->installEventFilter(this);
        apply();
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::PaletteChange)
            apply();
        return false;
    }

private:
    void apply() {
        const bool dark = QApplication::palette().color(QPalette::Window).lightness() < 128;
        const QString sheet = QString("color: %1;").arg(dark ? onDark(colour_) : colour_);
        // Setting the sheet changes the widget's palette, and that comes back here: only a new one is set.
        if (widget_->styleSheet() != sheet) widget_->setStyleSheet(sheet);
    }
    QWidget* widget_;
    QString colour_;
};

} // namespace

void ink(QWidget* widget, const char* colour) {
    new Ink(widget, QString(colour));
}

QLabel* caption(const std::string& words, const char* colour) {
    auto* label = text(words, -1);
    ink(label, colour ? colour : "#7f7f7f");
    return label;
}

QPushButton* button(const std::string& title, std::function<void()> action, QWidget* parent) {
    auto* b = new QPushButton(QString::fromStdString(title), parent);
    b->setAutoDefault(false);
    QObject::connect(b, &QPushButton::clicked, b, [action = std::move(action)] { action(); });
    return b;
}

QWidget* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

void clear(QLayout* layout) {
    // Asked only while it has items: a form layout complains when asked for an item it has not.
    while (layout->count() > 0) {
        auto* item = layout->takeAt(0);
        if (!item) break;
        if (auto* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        if (auto* inner = item->layout()) clear(inner);
        delete item;
    }
}

bool renderToPng(QWidget* widget, const std::string& path) {
    widget->ensurePolished();
    if (!widget->isVisible()) widget->adjustSize();
    return widget->grab().save(QString::fromStdString(path), "PNG");
}

} // namespace quorvane::host::windows
