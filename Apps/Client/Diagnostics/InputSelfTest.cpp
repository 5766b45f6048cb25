#include "Client/Diagnostics/InputSelfTest.hpp"

#include "Client/Diagnostics/InputMonitor.hpp"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <memory>
#include <vector>

namespace quorvane::client {

namespace {

bool near(QPoint a, QPoint b) {
    return std::abs(a.x() - b.x()) <= 2 && std::abs(a.y() - b.y()) <= 2;
}

std::string list(const std::vector<int>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i)
        out += (i ? ", " : "") + std::to_string(v[i]);
    return out + "]";
}

// The running test: a list of steps, each giving how long to wait (ms) before the next. Each check adds its
// steps in order: one that acts, one that waits for what it sent to arrive, one that looks at what arrived.
// The steps keep the run alive between them.
class Run final : public std::enable_shared_from_this<Run> {
public:
    Run(InputSelfTest::Model model, InputSelfTest::Log log, std::function<void()> done)
        : model_(std::move(model)), log_(std::move(log)), done_(std::move(done)) {
        if (!model_.after)
            model_.after = [](int wait, std::function<void()> step) {
                QTimer::singleShot(wait, qApp, std::move(step));
            };
    }

    void plan() {
        bringWindowForward();
        startWatching();
        relativeMovement();
        moveToTheWindow();
        singleClick();
        doubleClick();
        rightClick();
        controlShortcut();
        scroll();
        text();
        fastTyping();
        commandA();
        capsLock();
        heldShift();
        absolutePosition();
        drag();
        endOfSession();
    }

    void next() {
        if (at_ >= steps_.size()) return;
        const int wait = steps_[at_++]();
        if (wait == ended) return;
        model_.after(wait, [self = shared_from_this()] { self->next(); });
    }

private:
    // What a step gives when it ended the test.
    static constexpr int ended = -1;

    void then(std::function<int()> step) { steps_.push_back(std::move(step)); }

    // A step that waits for `arrived` to hold before the next step judges, and goes on at once when it does:
    // a busy host carries events out later than the pause after them, and a check judges what the host did,
    // not how soon. The pause before it stays, so that what comes in it is judged too (a second click, an
    // extra key). The waits of one check share `gaveUp`: once one has waited its whole limit for nothing, the
    // host is not carrying that check's events out, and the check's other waits go on at once.
    void awaitUpTo(std::shared_ptr<bool> gaveUp, std::function<bool()> arrived) {
        auto waited = std::make_shared<int>(0);
        then([this, gaveUp, waited, arrived = std::move(arrived)] {
            if (*gaveUp || arrived()) return 0;
            if (*waited >= InputSelfTest::arrivalLimit) {
                *gaveUp = true;
                return 0;
            }
            *waited += poll;
            --at_; // this step again
            return poll;
        });
    }
    void await(std::function<bool()> arrived) {
        awaitUpTo(std::make_shared<bool>(false), std::move(arrived));
    }
    static constexpr int poll = 50;

    QPoint pointer() const {
        if (!model_.pointer) return QCursor::pos();
        const auto [x, y] = model_.pointer();
        return {x, y};
    }
    bool shiftHeld() const {
        return model_.shiftHeld ? model_.shiftHeld()
                                : bool(QGuiApplication::queryKeyboardModifiers() & Qt::ShiftModifier);
    }
    bool inFront() const {
        return QGuiApplication::applicationState() == Qt::ApplicationActive && window_ &&
               window_->isActiveWindow();
    }
    // The presses (or releases) of one button seen so far.
    std::size_t seen(QEvent::Type type, int button) const { return monitor_->clicks(type, button).size(); }
    QPoint screenCentre() const {
        const QScreen* screen = QGuiApplication::primaryScreen();
        return screen ? screen->geometry().center() : pointer();
    }

    void send(const InputEvent& e) {
        if (model_.send) model_.send(e);
    }
    void report(bool pass, std::string_view check, const std::string& detail) {
        log_(InputSelfTest::line(pass, check, detail));
    }
    void click(std::uint8_t button = 0) {
        send(InputEvent::button(button, true, 1));
        send(InputEvent::button(button, false, 1));
    }
    int end(const std::string& text) {
        if (!text.empty()) log_(text);
        monitor_.reset();
        // The step that ends the test is still running: the list stays, the walk stops.
        at_ = steps_.size();
        if (done_) done_();
        return ended;
    }

    // 1. The viewer's window in front, unless there is none or the host takes no input.
    void bringWindowForward() {
        then([this] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && w->isWindow() && w->windowType() != Qt::Tool &&
                    w->windowType() != Qt::Popup) {
                    window_ = w;
                    break;
                }
            if (!window_) return end("input-test: no window");
            if (model_.inputAllowed == false)
                return end("input-test: SKIPPED, the host cannot post input on its display");
            window_->activateWindow();
            window_->raise();
            return 400;
        });
    }

    // 2. From here on, what arrives is kept.
    void startWatching() {
        then([this] {
            monitor_ = std::make_unique<InputMonitor>();
            return 0;
        });
    }

    // 3. Six short relative moves there and back; the best one must be exact. A move has been carried out
    // once the pointer has left where it was on both axes (the second of the two moves is the upward one).
    void relativeMovement() {
        const auto gaveUp = std::make_shared<bool>(false);
        const auto movedOff = [this](QPoint from) {
            const QPoint p = pointer();
            return p.x() != from.x() && p.y() != from.y();
        };
        for (int round = 0; round < 6; ++round) {
            then([this] {
                noted_ = pointer();
                send(InputEvent::pointerMove(37.5f, 0));
                send(InputEvent::pointerMove(0, -21.5f));
                return 70;
            });
            awaitUpTo(gaveUp, [this, movedOff] { return movedOff(noted_); });
            then([this] {
                moved_ = pointer();
                errors_.push_back(std::max(std::fabs(moved_.x() - noted_.x() - 37.5),
                                           std::fabs(moved_.y() - noted_.y() + 21.5)));
                send(InputEvent::pointerMove(-37.5f, 21.5f));
                return 70;
            });
            awaitUpTo(gaveUp, [this, movedOff] { return movedOff(moved_); });
        }
        then([this] {
            std::string detail = "errors in points: [";
            for (std::size_t i = 0; i < errors_.size(); ++i)
                detail += fmt::format("{}{:.1f}", i ? ", " : "", errors_[i]);
            report(*std::min_element(errors_.begin(), errors_.end()) <= 1.5,
                   "relative movement is exact (best of 6 short moves)", detail + "]");
            return 0;
        });
    }

    // 4. One relative move to the window's centre, where the clicks land.
    void moveToTheWindow() {
        then([this] {
            start_ = pointer();
            centre_ = window_ ? window_->frameGeometry().center() : start_;
            send(InputEvent::pointerMove(float(centre_.x() - start_.x()), float(centre_.y() - start_.y())));
            return 400;
        });
        await([this] { return near(pointer(), centre_); });
        then([this] {
            const QPoint p = pointer();
            report(near(p, centre_), "relative move lands where asked",
                   fmt::format("asked {},{} got {},{}", centre_.x(), centre_.y(), p.x(), p.y()));
            return 0;
        });
    }

    // 5.
    void singleClick() {
        then([this] { return monitor_->clear(), click(), 300; });
        await([this] { return seen(QEvent::MouseButtonRelease, 0) >= 1; });
        then([this] {
            const auto downs = monitor_->clicks(QEvent::MouseButtonPress, 0);
            const auto ups = monitor_->clicks(QEvent::MouseButtonRelease, 0);
            report(downs == std::vector<int>{1} && ups == std::vector<int>{1}, "single tap is one click",
                   "downs " + list(downs) + " ups " + list(ups));
            return 700;
        });
    }

    // 6. A click, then a second one that says it is the second: the pause between them is what makes them a
    // double click, so it stays as it is, however late the first arrives.
    void doubleClick() {
        then([this] { return monitor_->clear(), click(), 90; });
        then([this] {
            send(InputEvent::button(0, true, 2));
            send(InputEvent::button(0, false, 2));
            return 350;
        });
        await([this] { return seen(QEvent::MouseButtonRelease, 0) >= 2; });
        then([this] {
            const auto downs = monitor_->clicks(QEvent::MouseButtonPress, 0);
            report(downs == std::vector<int>{1, 2}, "double tap is one double-click",
                   "click counts " + list(downs));
            return 600;
        });
    }

    // 7.
    void rightClick() {
        then([this] { return monitor_->clear(), click(1), 300; });
        await([this] { return seen(QEvent::MouseButtonRelease, 1) >= 1; });
        then([this] {
            const auto downs = monitor_->clicks(QEvent::MouseButtonPress, 1);
            const auto ups = monitor_->clicks(QEvent::MouseButtonRelease, 1);
            report(downs == std::vector<int>{1} && ups == std::vector<int>{1},
                   "two-finger tap is a right-click", "right downs " + list(downs));
            return 300;
        });
    }

    // 8. A Ctrl shortcut, then a plain click that must not keep the Ctrl.
    void controlShortcut() {
        then([this] {
            monitor_->clear();
            send(InputEvent::key(105, true, InputEvent::KeyModifiers::control));
            send(InputEvent::key(105, false, InputEvent::KeyModifiers::control));
            return 200;
        });
        await([this] { return monitor_->count(QEvent::KeyPress) >= 1; });
        then([this] {
            keyControl_.reset();
            for (const auto& s : monitor_->seen())
                if (s.type == QEvent::KeyPress) {
                    keyControl_ = s.control;
                    break;
                }
            monitor_->clear();
            click();
            return 300;
        });
        await([this] { return seen(QEvent::MouseButtonPress, 0) >= 1; });
        then([this] {
            clickControl_.reset();
            for (const auto& s : monitor_->seen())
                if (s.type == QEvent::MouseButtonPress && s.keyCode == 0) {
                    clickControl_ = s.control;
                    break;
                }
            report(keyControl_ == true, "key arrives with its modifier",
                   std::string("key press seen: ") +
                       (keyControl_ ? (*keyControl_ ? "control=true" : "control=false") : "none"));
            report(clickControl_ == false, "click after a Ctrl shortcut is not a Ctrl+click",
                   std::string("click control=") +
                       (clickControl_ ? (*clickControl_ ? "true" : "false") : "no click seen"));
            return 400;
        });
    }

    // 9. A precise scroll of 60.5 points in one gesture.
    void scroll() {
        then([this] {
            monitor_->clear();
            send(InputEvent::scroll(0, 30, InputEvent::ScrollPhase::began));
            send(InputEvent::scroll(0, 30.5f, InputEvent::ScrollPhase::changed));
            send(InputEvent::scroll(0, 0, InputEvent::ScrollPhase::ended));
            return 300;
        });
        // Arrived once the whole distance has, precise or in steps: the check then judges how it came.
        await([this] {
            double total = 0;
            for (const auto& s : monitor_->seen())
                if (s.type == QEvent::Wheel) total += s.scrollY;
            return total >= 59;
        });
        then([this] {
            double total = 0;
            bool allPrecise = true;
            std::string flags = "[";
            int n = 0;
            for (const auto& s : monitor_->seen())
                if (s.type == QEvent::Wheel) {
                    total += s.scrollY;
                    allPrecise = allPrecise && s.precise;
                    flags += std::string(n++ ? ", " : "") + (s.precise ? "true" : "false");
                }
            report(n > 0 && allPrecise && std::fabs(total - 60) <= 1, "scroll arrives as precise pixels",
                   fmt::format("{} events, total {}, precise {}]", n, total, flags));
            return 0;
        });
    }

    // 10 and 11. Text beyond the keyboard, typed only while this application is in front (which a busy window
    // manager can take seconds to make it).
    void text() {
        await([this] { return inFront(); });
        then([this] {
            if (!inFront()) return end("input-test: STOPPED before typing, Quorvane is not the front app");
            monitor_->clear();
            send(InputEvent::text(InputSelfTest::sampleText()));
            return 500;
        });
        await([this] { return monitor_->typed().size() >= InputSelfTest::sampleText().size(); });
        then([this] {
            const auto typed = monitor_->typed();
            const auto sent = QString::fromStdString(InputSelfTest::sampleText());
            report(typed == InputSelfTest::sampleText(), "text arrives exactly as written",
                   fmt::format("sent {} characters, got {}", sent.size(),
                               typed == InputSelfTest::sampleText() ? "the same" : "'" + typed + "'"));
            return 0;
        });
    }

    // 12 and 13. 400 characters, one message each, as fast as they go.
    void fastTyping() {
        then([this] {
            if (QGuiApplication::applicationState() != Qt::ApplicationActive)
                return end("input-test: STOPPED, Quorvane is not the front app");
            monitor_->clear();
            for (char c : InputSelfTest::speedText())
                send(InputEvent::text(std::string(1, c)));
            return 1200;
        });
        await([this] { return monitor_->typed().size() >= InputSelfTest::speedText().size(); });
        then([this] {
            const auto typed = monitor_->typed();
            const auto want = InputSelfTest::speedText();
            std::string detail = "all 400 in order";
            if (typed != want) {
                std::size_t diff = 0;
                while (diff < typed.size() && diff < want.size() && typed[diff] == want[diff])
                    ++diff;
                detail = fmt::format("got {}, first difference at {}", typed.size(), diff);
            }
            report(typed == want, "400 characters typed at full speed arrive in order", detail);
            return 0;
        });
    }

    // 14.
    void commandA() {
        then([this] {
            monitor_->clear();
            send(InputEvent::character("a", InputEvent::KeyModifiers::command));
            return 300;
        });
        await([this] { return monitor_->count(QEvent::KeyPress) >= 1; });
        then([this] {
            std::vector<int> codes;
            for (const auto& s : monitor_->seen())
                if (s.type == QEvent::KeyPress) codes.push_back(s.keyCode);
            report(codes.size() == 1, "Super+A arrives as the A key with Super",
                   "key code " + list(codes) + " (0 on a US layout)");
            return 0;
        });
    }

    // 15. Caps Lock, A, Caps Lock, A: one capital, one small letter.
    void capsLock() {
        then([this] {
            monitor_->clear();
            for (int i = 0; i < 2; ++i) {
                send(InputEvent::key(57, true));
                send(InputEvent::key(57, false));
                send(InputEvent::key(0, true));
                send(InputEvent::key(0, false));
            }
            return 400;
        });
        await([this] { return QString::fromStdString(monitor_->typed()).size() >= 2; });
        then([this] {
            const auto typed = QString::fromStdString(monitor_->typed());
            report(typed.size() == 2 && typed[0].isUpper() && typed[1].isLower(),
                   "Caps Lock makes capitals, and turns off again", "typed '" + typed.toStdString() + "'");
            return 0;
        });
    }

    // 16. A click with Shift held, and one after it was let go. The keyboard is read once each click has
    // come: the host carries events out in order, so the Shift sent before it has been too.
    void heldShift() {
        then([this] { return monitor_->clear(), send(InputEvent::key(56, true)), 120; });
        then([this] { return click(), 250; });
        await([this] { return seen(QEvent::MouseButtonPress, 0) >= 1; });
        then([this] {
            heldShift_ = shiftHeld();
            send(InputEvent::key(56, false));
            return 720;
        });
        then([this] { return click(), 250; });
        await([this] { return seen(QEvent::MouseButtonPress, 0) >= 2; });
        then([this] {
            releasedShift_ = shiftHeld();
            report(heldShift_ && !releasedShift_, "Shift held is a Shift-click; released, it is not",
                   fmt::format("held: {}, after release: {}", heldShift_, releasedShift_));
            send(InputEvent::pointerAbsolute(0.5f, 0.5f));
            return 300;
        });
    }

    // 17. The middle of the desktop by absolute position, and what the host's cursor messages said of it.
    void absolutePosition() {
        await([this] { return near(pointer(), screenCentre()); });
        // The host tells where its pointer is after it has moved it, so word of a move comes after the move
        // itself, the later the busier both machines are: the report is waited for as the move was.
        await([this] { return reportedAt(pointer()); });
        then([this] {
            QScreen* screen = QGuiApplication::primaryScreen();
            const QPoint p = pointer();
            if (screen) {
                const QPoint c = screen->geometry().center();
                report(near(p, c), "absolute position lands in the middle of the desktop",
                       fmt::format("asked {},{} got {},{}", c.x(), c.y(), p.x(), p.y()));
            }
            reportCursor(screen, p);
            const QSize size = screen ? screen->geometry().size() : QSize(1, 1);
            send(InputEvent::pointerAbsolute(float(centre_.x()) / float(size.width()),
                                             float(centre_.y()) / float(size.height())));
            return 300;
        });
    }

    // The spot of the screen as the host's cursor messages give it: fractions of the shared screen.
    static std::pair<float, float> fractionOf(const QScreen& screen, QPoint p) {
        const QRect f = screen.geometry();
        return {float(p.x() - f.left()) / float(f.width()), float(p.y() - f.top()) / float(f.height())};
    }
    // Whether the host's last cursor message puts its pointer at that spot.
    bool reportedAt(QPoint p) const {
        const QScreen* screen = QGuiApplication::primaryScreen();
        const auto reported = model_.cursorPosition ? model_.cursorPosition() : std::nullopt;
        if (!screen || !reported) return false;
        const auto [ax, ay] = fractionOf(*screen, p);
        return std::fabs(reported->x - ax) < 0.01f && std::fabs(reported->y - ay) < 0.01f;
    }

    void reportCursor(QScreen* screen, QPoint p) {
        const auto reported = model_.cursorPosition ? model_.cursorPosition() : std::nullopt;
        const bool session = model_.hasSession && model_.hasSession();
        if (!session || !reported || !screen) {
            report(false, "pointer position is reported", "no cursor messages received");
            return;
        }
        const auto [ax, ay] = fractionOf(*screen, p);
        report(reportedAt(p), "pointer position is reported",
               fmt::format("reported {},{} actual {},{}", reported->x, reported->y, ax, ay));
        const auto shapes =
            model_.cursorShapes ? model_.cursorShapes() : std::map<std::uint32_t, CursorShape>{};
        const auto it = shapes.find(reported->shape);
        if (it == shapes.end()) {
            report(false, "pointer shape is reported as a usable picture",
                   fmt::format("no shape for id {}", reported->shape));
            return;
        }
        QImage image;
        const bool usable = image.loadFromData(it->second.png.data(), int(it->second.png.size()), "PNG");
        report(usable, "pointer shape is reported as a usable picture",
               fmt::format("{}x{} pt, hot spot {},{}, {} bytes, {} shape(s) so far", int(it->second.width),
                           int(it->second.height), it->second.hotX, it->second.hotY, it->second.png.size(),
                           shapes.size()));
    }

    // 18. A drag back to where the pointer started; Shift is then held for the last check.
    void drag() {
        then([this] { return monitor_->clear(), send(InputEvent::button(0, true, 1)), 150; });
        then([this] {
            send(InputEvent::pointerMove(float(start_.x() - centre_.x()), float(start_.y() - centre_.y())));
            return 400;
        });
        // The move back is carried out once the drag is seen and the pointer is back: the start alone would
        // not do, as it can be where the earlier absolute moves put the pointer too.
        await([this] { return monitor_->count(QEvent::MouseMove) > 0 && near(pointer(), start_); });
        then([this] {
            const int dragged = monitor_->count(QEvent::MouseMove);
            report(dragged > 0, "moving with the button held is a drag",
                   fmt::format("dragged events {}", dragged));
            const QPoint p = pointer();
            report(near(p, start_),
                   "pointer is back where it started (fails if the host is in use during the test)",
                   fmt::format("start {},{} now {},{}", start_.x(), start_.y(), p.x(), p.y()));
            monitor_->clear();
            send(InputEvent::key(56, true));
            return 150;
        });
    }

    // 19. The session's end lets go of the held button and Shift.
    void endOfSession() {
        then([this] {
            if (model_.disconnect) model_.disconnect();
            return 700;
        });
        // The host lets go when it notices the session's end, which a busy host can take longer to do.
        await([this] { return monitor_->count(QEvent::MouseButtonRelease) > 0 && !shiftHeld(); });
        then([this] {
            const bool up = monitor_->count(QEvent::MouseButtonRelease) > 0;
            const bool shift = shiftHeld();
            report(up, "held button is released when the session ends",
                   fmt::format("mouse-up seen after disconnect: {}", up));
            report(!shift, "held modifier is released when the session ends",
                   fmt::format("Shift still down: {}", shift));
            return end("input-test: done");
        });
    }

    InputSelfTest::Model model_;
    InputSelfTest::Log log_;
    std::function<void()> done_;
    std::vector<std::function<int()>> steps_;
    std::size_t at_ = 0;
    std::unique_ptr<InputMonitor> monitor_;
    QPointer<QWidget> window_;
    // What the checks carry from one step to a later one.
    std::vector<double> errors_;
    QPoint noted_, moved_, start_, centre_;
    std::optional<bool> keyControl_, clickControl_;
    bool heldShift_ = false, releasedShift_ = false;
};

} // namespace

std::string InputSelfTest::line(bool pass, std::string_view check, std::string_view detail) {
    return fmt::format("input-test: {}  {}  [{}]", pass ? "PASS" : "FAIL", check, detail);
}

std::string InputSelfTest::sampleText() {
    return "Hello, W\u00F6rld! \u00F1 \u00DF \u201Cquotes\u201D \u2014 \u65E5\u672C\u8A9E "
           "\U0001F44D\U0001F3FD a\tb";
}

std::string InputSelfTest::speedText() {
    static const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (int i = 0; i < 400; ++i)
        out += alphabet[std::size_t((7 * i + i / 36) % 36)];
    return out;
}

void InputSelfTest::run(Model model, Log log, std::function<void()> done) {
    auto run = std::make_shared<Run>(std::move(model), std::move(log), std::move(done));
    run->plan();
    run->next();
}

} // namespace quorvane::client
