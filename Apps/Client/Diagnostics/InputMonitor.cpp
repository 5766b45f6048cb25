/*
 * Takes input events out of the application's stream and turns them into a list of plain records
 * that can be asked about afterwards. The filter sorts an event by type, fills in a record, drops
 * repeated copies and appends the rest in order of arrival. The queries scan that list without
 * changing it, so they cover what came since the last clear.
 */
#include "Client/Diagnostics/InputMonitor.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include <algorithm>

namespace quorvane::client {

namespace {

bool isModifierKey(int key) {
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
        return true;
    default:
        return false;
    }
}

} // namespace

InputMonitor::InputMonitor() {
    qApp->installEventFilter(this);
}

InputMonitor::~InputMonitor() {
    // The application may already be gone at this point, and then there is no filter to remove.
    if (qApp) qApp->removeEventFilter(this);
}

// True swallows the event, so widgets get no recorded input while a monitor lives; false lets it
// go on unrecorded.
bool InputMonitor::eventFilter(QObject*, QEvent* event) {
    Seen s;
    s.type = event->type();
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick: {
        auto* m = static_cast<QMouseEvent*>(event);
        if (m->button() != Qt::LeftButton && m->button() != Qt::RightButton) return false;
        s.clicks = event->type() == QEvent::MouseButtonDblClick ? 2 : 1;
        // Only the record is renamed; the event keeps its type, which the merge below tests.
        if (event->type() == QEvent::MouseButtonDblClick) s.type = QEvent::MouseButtonPress;
        s.control = m->modifiers() & Qt::ControlModifier;
        s.keyCode = m->button() == Qt::RightButton ? 1 : 0;
        break;
    }
    case QEvent::MouseMove:
        // A move has no button of its own, so the held ones decide: only left drags count.
        if (!(static_cast<QMouseEvent*>(event)->buttons() & Qt::LeftButton)) return false;
        break;
    case QEvent::KeyPress: {
        auto* k = static_cast<QKeyEvent*>(event);
        // X reports a modifier key as a key press of its own; the checks count only the keys it changes.
        if (isModifierKey(k->key())) return true;
        s.chars = k->text().toStdString();
        s.keyCode = int(k->nativeScanCode());
        s.control = k->modifiers() & Qt::ControlModifier;
        break;
    }
    case QEvent::KeyRelease:
        break;
    case QEvent::Wheel: {
        auto* w = static_cast<QWheelEvent*>(event);
        s.precise = !w->pixelDelta().isNull();
        // Without pixels, a notch of 120 counts as 10: an angle of -240 gives -20.
        s.scrollY = s.precise ? w->pixelDelta().y() : w->angleDelta().y() / 120.0 * 10;
        break;
    }
    default:
        return false;
    }
    // Objects get several copies of one event as it travels up; one is enough.
    if (!event->spontaneous()) return true;
    // The second press of a double click comes as a press and then as a double click: one press of 2.
    if (event->type() == QEvent::MouseButtonDblClick && !seen_.empty() &&
        seen_.back().type == QEvent::MouseButtonPress && seen_.back().keyCode == s.keyCode &&
        seen_.back().clicks == 1) {
        // Presses counted 1, 1 become 1, 2.
        seen_.back().clicks = 2;
        return true;
    }
    seen_.push_back(std::move(s));
    return true;
}

std::vector<int> InputMonitor::clicks(QEvent::Type type, int button) const {
    std::vector<int> out;
    for (const auto& s : seen_)
        if (s.type == type && s.keyCode == button) out.push_back(s.clicks);
    return out;
}

// Double clicks count under MouseButtonPress; asking for MouseButtonDblClick gives 0.
int InputMonitor::count(QEvent::Type type) const {
    return int(std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.type == type; }));
}

// The result is UTF-8, so its size is in bytes, not characters.
std::string InputMonitor::typed() const {
    std::string out;
    for (const auto& s : seen_)
        if (s.type == QEvent::KeyPress) out += s.chars;
    return out;
}

} // namespace quorvane::client
