/*
 * Sends scripted input to the host and checks what comes back as Qt events, pointer positions and
 * keyboard state, logging PASS or FAIL for each check. The run is a chain of steps: one sends
 * input and returns a wait, a timer lets the events arrive, and a later step reads them. A Monitor
 * on the application records the events, and is cleared before most inputs so that a check counts
 * only its own. The steps share one Run and their order matters: the clicks need the pointer at
 * the window's centre, and the drag's button stays down until the disconnect.
 */
#include "Client/Session/InputSelfTest.hpp"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>

#include <cmath>
#include <fmt/format.h>
#include <memory>
#include <vector>

namespace quorvane::client {

namespace {

// One recorded event. keyCode has two meanings by type: the native scan code for a key press, and
// the button for a mouse press or release, 0 for left and 1 for right.
struct Seen {
    QEvent::Type type = QEvent::None;
    int clicks = 0;
    bool control = false;
    double scrollY = 0;
    bool precise = false;
    std::string chars;
    int keyCode = 0;
};

// Catches the events the host made, before the viewer's own views see them.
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

// Returning false lets an event go on to its receiver; returning true ends its delivery, whether
// or not it was recorded. Other mouse buttons, moves without the left button and unlisted types go
// through, while a modifier's own key press is dropped unrecorded.
class Monitor final : public QObject {
public:
    std::vector<Seen> seen;
    bool eventFilter(QObject*, QEvent* event) override {
        Seen s;
        s.type = event->type();
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick: {
            auto* m = static_cast<QMouseEvent*>(event);
            if (m->button() != Qt::LeftButton && m->button() != Qt::RightButton) return false;
            s.clicks = event->type() == QEvent::MouseButtonDblClick ? 2 : 1;
            if (event->type() == QEvent::MouseButtonDblClick) s.type = QEvent::MouseButtonPress;
            s.control = m->modifiers() & Qt::ControlModifier;
            s.keyCode = m->button() == Qt::RightButton ? 1 : 0;
            break;
        }
        case QEvent::MouseMove:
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
            // Without pixel deltas, one wheel notch of 120 angle units counts as 10, so 240 gives
            // 20.
            s.scrollY = s.precise ? w->pixelDelta().y() : w->angleDelta().y() / 120.0 * 10;
            break;
        }
        default:
            return false;
        }
        // Objects get several copies of one event as it travels up; one is enough.
        if (!event->spontaneous()) return true;
        // The second press of a double click comes as a press and then as a double click: one press of 2.
        if (event->type() == QEvent::MouseButtonDblClick && !seen.empty() &&
            seen.back().type == QEvent::MouseButtonPress && seen.back().keyCode == s.keyCode &&
            seen.back().clicks == 1) {
            // A double tap arrives as press, release, press, double-click, release. The second
            // press is raised from 1 to 2 here, so clicks() gives [1, 2] and not [1, 1, 2].
            seen.back().clicks = 2;
            return true;
        }
        seen.push_back(std::move(s));
        return true;
    }
    std::vector<int> clicks(QEvent::Type type, int button) const {
        std::vector<int> out;
        for (const auto& s : seen)
            if (s.type == type && s.keyCode == button) out.push_back(s.clicks);
        return out;
    }
    int count(QEvent::Type type) const {
        return int(std::count_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.type == type; }));
    }
    std::string typed() const {
        std::string out;
        for (const auto& s : seen)
            if (s.type == QEvent::KeyPress) out += s.chars;
        return out;
    }
};

std::string list(const std::vector<int>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i)
        out += (i ? ", " : "") + std::to_string(v[i]);
    return out + "]";
}

// The running test: a list of steps, each returning how long to wait before the next.
struct Run : std::enable_shared_from_this<Run> {
    InputSelfTest::Model model;
    InputSelfTest::Log log;
    std::function<void()> done;
    std::unique_ptr<Monitor> monitor;
    QPointer<QWidget> window;
    // The steps hold a plain reference to this Run, since a shared pointer in them would form a
    // cycle and keep it alive for good. Between steps it lives through the copy held by the
    // pending timer in next().
    std::vector<std::function<int()>> steps;
    std::size_t at = 0;
    std::vector<double> errors;
    // noted is the pointer before each short move; start and centre are set in part 4 and used
    // again for the drag in part 18.
    QPoint noted, start, centre;
    // Empty means that no matching event came, which fails the check just as a wrong value does.
    std::optional<bool> keyControl, clickControl;
    bool heldShift = false, releasedShift = false;

    void send(const InputEvent& e) {
        if (model.send) model.send(e);
    }
    // A failed check is only logged and the run goes on; end() is what stops it. log is called
    // without a test, so it must be set.
    void report(bool pass, std::string_view check, const std::string& detail) {
        log(InputSelfTest::line(pass, check, detail));
    }
    void clear() { monitor->seen.clear(); }
    void click(std::uint8_t button = 0) {
        send(InputEvent::button(button, true, 1));
        send(InputEvent::button(button, false, 1));
    }
    // Also called before the monitor exists, when the first step finds no window. The filter is
    // removed before the monitor is destroyed, and done runs while the calling step has still to
    // return.
    void end(const std::string& text) {
        if (!text.empty()) log(text);
        if (monitor) qApp->removeEventFilter(monitor.get());
        monitor.reset();
        // The step that ends the test is still running: the list stays, the walk stops.
        at = steps.size();
        if (done) done();
    }
    // at moves on before the step runs, so the value that end() gives it stands. A negative wait
    // schedules nothing: the last shared pointer goes and the Run is destroyed once the step has
    // returned. The timer is bound to qApp, so it does not fire after the application object is
    // gone.
    void next() {
        if (at >= steps.size()) return;
        const int wait = steps[at++]();
        if (wait < 0) return;
        auto self = shared_from_this();
        QTimer::singleShot(wait, qApp, [self] { self->next(); });
    }
};

} // namespace

std::string InputSelfTest::line(bool pass, std::string_view check, std::string_view detail) {
    return fmt::format("input-test: {}  {}  [{}]", pass ? "PASS" : "FAIL", check, detail);
}

// Mixes characters of one to four UTF-8 bytes with a tab, so that a path which handles only ASCII
// or only 16-bit characters shows up.
std::string InputSelfTest::sampleText() {
    return "Hello, W\u00F6rld! \u00F1 \u00DF \u201Cquotes\u201D \u2014 \u65E5\u672C\u8A9E "
           "\U0001F44D\U0001F3FD a\tb";
}

// 7 has no common factor with 36, so each full run of 36 characters uses the whole alphabet once,
// and i / 36 shifts each run by one so that runs differ. Indexes begin 0, 7, 14 ('a', 'h', 'o'); i
// = 35 gives 29 and i = 36 gives 253 % 36 = 1. Neighbours are never equal, so swapping two of them
// changes the text.
std::string InputSelfTest::speedText() {
    static const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (int i = 0; i < 400; ++i)
        out += alphabet[std::size_t((7 * i + i / 36) % 36)];
    return out;
}

// Needs the GUI thread and a running event loop. The first step runs within this call, so with no
// window done is called before run returns; the later steps come from timers.
void InputSelfTest::run(Model model, Log log, std::function<void()> done) {
    auto r = std::make_shared<Run>();
    r->model = std::move(model);
    r->log = std::move(log);
    r->done = std::move(done);
    Run& t = *r;
    auto pos = [] { return QCursor::pos(); };
    t.steps = {
        // 1. Start.
        [&t] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && w->isWindow() && w->windowType() != Qt::Tool &&
                    w->windowType() != Qt::Popup) {
                    t.window = w;
                    break;
                }
            if (!t.window) return t.end("input-test: no window"), -1;
            if (t.model.inputAllowed == false)
                return t.end("input-test: SKIPPED, the host has not been allowed Accessibility"), -1;
            // Activation is a request to the window system, so the wait gives it time before any
            // input is sent.
            t.window->activateWindow();
            t.window->raise();
            return 400;
        },
        // 2. The monitor.
        [&t] {
            t.monitor = std::make_unique<Monitor>();
            qApp->installEventFilter(t.monitor.get());
            return 0;
        },
    };
    // 3. Relative movement, six rounds.
    for (int round = 0; round < 6; ++round) {
        // The first step of a round moves 37.5 right and 21.5 up; the second measures and moves
        // back. Each round notes its start afresh, so errors of the return moves do not add up.
        t.steps.push_back([&t, pos] {
            t.noted = pos();
            t.send(InputEvent::pointerMove(37.5f, 0));
            t.send(InputEvent::pointerMove(0, -21.5f));
            return 70;
        });
        t.steps.push_back([&t, pos] {
            // QCursor gives whole points, so half a point is the smallest possible error: from
            // 100,100 to 137,79 it is 0.5 on both axes. The larger axis counts.
            const QPoint now = pos();
            t.errors.push_back(
                std::max(std::fabs(now.x() - t.noted.x() - 37.5), std::fabs(now.y() - t.noted.y() + 21.5)));
            t.send(InputEvent::pointerMove(-37.5f, 21.5f));
            return 70;
        });
    }
    t.steps.push_back([&t] {
        std::string detail = "errors in points: [";
        for (std::size_t i = 0; i < t.errors.size(); ++i)
            detail += fmt::format("{}{:.1f}", i ? ", " : "", t.errors[i]);
        // One undisturbed round is enough, since someone moving the real mouse spoils only the
        // rounds it touches. All six rounds have run by now, so errors is never empty.
        t.report(*std::min_element(t.errors.begin(), t.errors.end()) <= 1.5,
                 "relative movement is exact (best of 6 short moves)", detail + "]");
        return 0;
    });
    // 4. To the window's centre.
    t.steps.push_back([&t, pos] {
        // start is also where the drag must end in part 18. With the window gone the target is the
        // present position and the move is zero.
        t.start = pos();
        t.centre = t.window ? t.window->frameGeometry().center() : t.start;
        t.send(InputEvent::pointerMove(float(t.centre.x() - t.start.x()), float(t.centre.y() - t.start.y())));
        return 400;
    });
    t.steps.push_back([&t, pos] {
        const QPoint p = pos();
        t.report(std::abs(p.x() - t.centre.x()) <= 2 && std::abs(p.y() - t.centre.y()) <= 2,
                 "relative move lands where asked",
                 fmt::format("asked {},{} got {},{}", t.centre.x(), t.centre.y(), p.x(), p.y()));
        return 0;
    });
    // 5. Single click.
    t.steps.push_back([&t] { return t.clear(), t.click(), 300; });
    t.steps.push_back([&t] {
        const auto downs = t.monitor->clicks(QEvent::MouseButtonPress, 0);
        const auto ups = t.monitor->clicks(QEvent::MouseButtonRelease, 0);
        t.report(downs == std::vector<int>{1} && ups == std::vector<int>{1}, "single tap is one click",
                 "downs " + list(downs) + " ups " + list(ups));
        // The pause outlasts the usual double-click time, so the next tap starts a new count at 1.
        return 700;
    });
    // 6. Double click.
    t.steps.push_back([&t] { return t.clear(), t.click(), 90; });
    // Sent only about 90 ms after the first tap, so that the two fall within one double-click
    // interval.
    t.steps.push_back([&t] {
        t.send(InputEvent::button(0, true, 2));
        t.send(InputEvent::button(0, false, 2));
        return 350;
    });
    t.steps.push_back([&t] {
        const auto downs = t.monitor->clicks(QEvent::MouseButtonPress, 0);
        t.report(downs == std::vector<int>{1, 2}, "double tap is one double-click",
                 "click counts " + list(downs));
        return 600;
    });
    // 7. Right click.
    t.steps.push_back([&t] { return t.clear(), t.click(1), 300; });
    // An extra or missing release fails the check too, though only the presses are printed.
    t.steps.push_back([&t] {
        const auto downs = t.monitor->clicks(QEvent::MouseButtonPress, 1);
        const auto ups = t.monitor->clicks(QEvent::MouseButtonRelease, 1);
        t.report(downs == std::vector<int>{1} && ups == std::vector<int>{1},
                 "two-finger tap is a right-click", "right downs " + list(downs));
        return 300;
    });
    // 8. A Control shortcut, then a plain click.
    t.steps.push_back([&t] {
        t.clear();
        t.send(InputEvent::key(105, true, InputEvent::KeyModifiers::control));
        t.send(InputEvent::key(105, false, InputEvent::KeyModifiers::control));
        return 200;
    });
    // The key's control flag is saved before clear() throws the events away. The click that
    // follows is sent without a modifier, so a Control left held on the host would show in its
    // event.
    t.steps.push_back([&t] {
        t.keyControl.reset();
        for (const auto& s : t.monitor->seen)
            if (s.type == QEvent::KeyPress) {
                t.keyControl = s.control;
                break;
            }
        t.clear();
        t.click();
        return 300;
    });
    t.steps.push_back([&t] {
        t.clickControl.reset();
        for (const auto& s : t.monitor->seen)
            if (s.type == QEvent::MouseButtonPress && s.keyCode == 0) {
                t.clickControl = s.control;
                break;
            }
        t.report(t.keyControl == true, "key arrives with its modifier",
                 std::string("keyDown seen: ") +
                     (t.keyControl ? (*t.keyControl ? "control=true" : "control=false") : "none"));
        t.report(t.clickControl == false, "click after a Control shortcut is not a Control-click",
                 std::string("click control=") +
                     (t.clickControl ? (*t.clickControl ? "true" : "false") : "no click seen"));
        return 400;
    });
    // 9. Scroll.
    t.steps.push_back([&t] {
        t.clear();
        t.send(InputEvent::scroll(0, 30, InputEvent::ScrollPhase::began));
        t.send(InputEvent::scroll(0, 30.5f, InputEvent::ScrollPhase::changed));
        t.send(InputEvent::scroll(0, 0, InputEvent::ScrollPhase::ended));
        return 300;
    });
    // The moves sum to 60.5 and pixel deltas are whole numbers, so a total from 59 to 61 passes. A
    // single event without pixel deltas fails the check, and so does no event at all.
    t.steps.push_back([&t] {
        double total = 0;
        bool allPrecise = true;
        std::string flags = "[";
        int n = 0;
        for (const auto& s : t.monitor->seen)
            if (s.type == QEvent::Wheel) {
                total += s.scrollY;
                allPrecise = allPrecise && s.precise;
                flags += std::string(n++ ? ", " : "") + (s.precise ? "true" : "false");
            }
        t.report(n > 0 && allPrecise && std::fabs(total - 60) <= 1, "scroll arrives as precise pixels",
                 fmt::format("{} events, total {}, precise {}]", n, total, flags));
        return 0;
    });
    // 10 and 11. Text, only while this application is in front.
    t.steps.push_back([&t] {
        // Typed text goes to whichever window has the keyboard, so without this test it could land
        // in another program.
        if (QGuiApplication::applicationState() != Qt::ApplicationActive || !t.window ||
            !t.window->isActiveWindow())
            return t.end("input-test: STOPPED before typing, Quorvane is not the front app"), -1;
        t.clear();
        t.send(InputEvent::text(InputSelfTest::sampleText()));
        return 500;
    });
    t.steps.push_back([&t] {
        const auto typed = t.monitor->typed();
        // The comparison is byte for byte in UTF-8, while the printed size counts UTF-16 units:
        // the emoji and its skin tone count as 4.
        const auto sent = QString::fromStdString(InputSelfTest::sampleText());
        t.report(typed == InputSelfTest::sampleText(), "text arrives exactly as written",
                 fmt::format("sent {} characters, got {}", sent.size(),
                             typed == InputSelfTest::sampleText() ? "the same" : "'" + typed + "'"));
        return 0;
    });
    // 12 and 13. Typing at full speed.
    t.steps.push_back([&t] {
        // Asked again, since the front application can change during the waits. The 400 events
        // then go out in one loop with no pause between them.
        if (QGuiApplication::applicationState() != Qt::ApplicationActive)
            return t.end("input-test: STOPPED, Quorvane is not the front app"), -1;
        t.clear();
        for (char c : InputSelfTest::speedText())
            t.send(InputEvent::text(std::string(1, c)));
        return 1200;
    });
    t.steps.push_back([&t] {
        const auto typed = t.monitor->typed();
        const auto want = InputSelfTest::speedText();
        std::string detail = "all 400 in order";
        if (typed != want) {
            // diff stops at the first mismatch or at the end of the shorter text: with only the
            // third character lost, the detail is "got 399, first difference at 2".
            std::size_t diff = 0;
            while (diff < typed.size() && diff < want.size() && typed[diff] == want[diff])
                ++diff;
            detail = fmt::format("got {}, first difference at {}", typed.size(), diff);
        }
        t.report(typed == want, "400 characters typed at full speed arrive in order", detail);
        return 0;
    });
    // 14. Command-A.
    t.steps.push_back([&t] {
        t.clear();
        t.send(InputEvent::character("a", InputEvent::KeyModifiers::command));
        return 300;
    });
    t.steps.push_back([&t] {
        std::vector<int> codes;
        for (const auto& s : t.monitor->seen)
            if (s.type == QEvent::KeyPress) codes.push_back(s.keyCode);
        t.report(codes.size() == 1, "Command-A arrives as the A key with Command",
                 "key code " + list(codes) + " (0 on a US layout)");
        return 0;
    });
    // 15. Caps Lock.
    t.steps.push_back([&t] {
        // Each pass taps key 57 and then key 0. If Caps Lock was off, the first letter is a
        // capital and the second small, and the two taps leave the lock as it was found.
        t.clear();
        for (int i = 0; i < 2; ++i) {
            t.send(InputEvent::key(57, true));
            t.send(InputEvent::key(57, false));
            t.send(InputEvent::key(0, true));
            t.send(InputEvent::key(0, false));
        }
        return 400;
    });
    t.steps.push_back([&t] {
        const auto typed = QString::fromStdString(t.monitor->typed());
        t.report(typed.size() == 2 && typed[0].isUpper() && typed[1].isLower(),
                 "Caps Lock makes capitals, and turns off again", "typed '" + typed.toStdString() + "'");
        return 0;
    });
    // 16. Held Shift.
    t.steps.push_back([&t] { return t.clear(), t.send(InputEvent::key(56, true)), 120; });
    t.steps.push_back([&t] { return t.click(), 250; });
    t.steps.push_back([&t] {
        // Asks the window system for the keys held now, rather than the state kept from the last
        // event.
        t.heldShift = QGuiApplication::queryKeyboardModifiers() & Qt::ShiftModifier;
        t.send(InputEvent::key(56, false));
        return 720;
    });
    t.steps.push_back([&t] { return t.click(), 250; });
    t.steps.push_back([&t] {
        t.releasedShift = QGuiApplication::queryKeyboardModifiers() & Qt::ShiftModifier;
        t.report(t.heldShift && !t.releasedShift, "Shift held is a Shift-click; released, it is not",
                 fmt::format("held: {}, after release: {}", t.heldShift, t.releasedShift));
        // Sent here for part 17, which reads the pointer once this wait is over. The values are
        // fractions of the desktop, so 0.5 is the middle.
        t.send(InputEvent::pointerAbsolute(0.5f, 0.5f));
        return 300;
    });
    // 17. Absolute position and the cursor reports.
    t.steps.push_back([&t, pos] {
        QScreen* screen = QGuiApplication::primaryScreen();
        const QPoint p = pos();
        if (screen) {
            const QRect f = screen->geometry();
            const QPoint c = f.center();
            t.report(std::abs(p.x() - c.x()) <= 2 && std::abs(p.y() - c.y()) <= 2,
                     "absolute position lands in the middle of the desktop",
                     fmt::format("asked {},{} got {},{}", c.x(), c.y(), p.x(), p.y()));
        }
        const auto reported = t.model.cursorPosition ? t.model.cursorPosition() : std::nullopt;
        const bool session = t.model.hasSession && t.model.hasSession();
        if (session && reported && screen) {
            const QRect f = screen->geometry();
            // Turns the pixel position into a fraction of the screen, to compare with the report:
            // 960 pixels from the left edge of a 1920 wide screen is 0.5. The limit of 0.01 is
            // then about 19 pixels.
            const float ax = float(p.x() - f.left()) / float(f.width());
            const float ay = float(p.y() - f.top()) / float(f.height());
            t.report(std::fabs(reported->x - ax) < 0.01f && std::fabs(reported->y - ay) < 0.01f,
                     "pointer position is reported",
                     fmt::format("reported {},{} actual {},{}", reported->x, reported->y, ax, ay));
            const auto shapes =
                t.model.cursorShapes ? t.model.cursorShapes() : std::map<std::uint32_t, CursorShape>{};
            auto it = shapes.find(reported->shape);
            if (it == shapes.end()) {
                t.report(false, "pointer shape is reported as a usable picture",
                         fmt::format("no shape for id {}", reported->shape));
            } else {
                // Usable means that Qt can decode the PNG bytes; the sizes and the hot spot are
                // only printed.
                QImage image;
                const bool usable =
                    image.loadFromData(it->second.png.data(), int(it->second.png.size()), "PNG");
                t.report(usable, "pointer shape is reported as a usable picture",
                         fmt::format("{}x{} pt, hot spot {},{}, {} bytes, {} shape(s) so far",
                                     int(it->second.width), int(it->second.height), it->second.hotX,
                                     it->second.hotY, it->second.png.size(), shapes.size()));
            }
        } else {
            t.report(false, "pointer position is reported", "no cursor messages received");
        }
        // Used to go back to the window's centre, where the drag begins; without a screen the size
        // of 1 avoids a division by zero.
        const QSize size = screen ? screen->geometry().size() : QSize(1, 1);
        t.send(InputEvent::pointerAbsolute(float(t.centre.x()) / float(size.width()),
                                           float(t.centre.y()) / float(size.height())));
        return 300;
    });
    // 18. Drag, and back to the start.
    t.steps.push_back([&t] { return t.clear(), t.send(InputEvent::button(0, true, 1)), 150; });
    // The left button went down in the step before and no step releases it, so that part 19 can
    // see the disconnect do it.
    t.steps.push_back([&t] {
        t.send(InputEvent::pointerMove(float(t.start.x() - t.centre.x()), float(t.start.y() - t.centre.y())));
        return 400;
    });
    t.steps.push_back([&t, pos] {
        const int dragged = t.monitor->count(QEvent::MouseMove);
        t.report(dragged > 0, "moving with the button held is a drag",
                 fmt::format("dragged events {}", dragged));
        const QPoint p = pos();
        t.report(std::abs(p.x() - t.start.x()) <= 2 && std::abs(p.y() - t.start.y()) <= 2,
                 "pointer is back where it started (fails if the Mac is in use during the test)",
                 fmt::format("start {},{} now {},{}", t.start.x(), t.start.y(), p.x(), p.y()));
        // Cleared so that a release found in part 19 can only have come after this point. Key 56
        // is now held as well as the button.
        t.clear();
        t.send(InputEvent::key(56, true));
        return 150;
    });
    // 19. The session's end lets go of what is held.
    t.steps.push_back([&t] {
        if (t.model.disconnect) t.model.disconnect();
        return 700;
    });
    // The test itself sent nothing to let go of the button or the key, so both checks rest on the
    // disconnect. Shift is read from the keyboard state because the monitor does not say which key
    // was released.
    t.steps.push_back([&t] {
        const bool up = t.monitor->count(QEvent::MouseButtonRelease) > 0;
        const bool shift = QGuiApplication::queryKeyboardModifiers() & Qt::ShiftModifier;
        t.report(up, "held button is released when the session ends",
                 fmt::format("mouse-up seen after disconnect: {}", up));
        t.report(!shift, "held modifier is released when the session ends",
                 fmt::format("Shift still down: {}", shift));
        t.end("input-test: done");
        return -1;
    });
    r->next();
}

} // namespace quorvane::client
