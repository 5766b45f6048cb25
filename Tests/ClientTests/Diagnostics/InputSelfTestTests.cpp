#include "Client/Diagnostics/InputSelfTest.hpp"
#include "ClientTests/Support/ClientTestSupport.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QString>
#include <QWheelEvent>
#include <QWidget>
#include <QtTest/qtestspontaneevent.h>

#include <algorithm>
#include <cmath>
#include <map>

using namespace quorvane::client;

TEST(InputSelfTest, TheTextsAreTheOnesTheChecksExpect) {
    const auto text = QString::fromStdString(InputSelfTest::sampleText());
    EXPECT_EQ(InputSelfTest::sampleText().size(), 60u);
    EXPECT_TRUE(text.endsWith("a\tb"));
    const auto speed = InputSelfTest::speedText();
    ASSERT_EQ(speed.size(), 400u);
    EXPECT_EQ(speed.substr(0, 6), "ahov29");
    EXPECT_EQ(speed[36], 'b'); // position (7 * 36 + 1) mod 36
    EXPECT_EQ(InputSelfTest::line(true, "single tap is one click", "downs [1] ups [1]"),
              "input-test: PASS  single tap is one click  [downs [1] ups [1]]");
}

TEST(InputSelfTest, EndsAtOnceWithoutAWindowOrWhenTheHostRefusesInput) {
    quorvane::clienttest::app();
    // Windows earlier tests of this process left shown would count as the viewer's.
    for (QWidget* w : QApplication::topLevelWidgets())
        w->hide();
    const auto runOnce = [] {
        std::vector<std::string> lines;
        bool done = false;
        InputSelfTest::Model model;
        model.inputAllowed = false;
        InputSelfTest::run(
            model, [&](std::string_view l) { lines.emplace_back(l); }, [&] { done = true; });
        EXPECT_TRUE(done);
        return lines;
    };
    EXPECT_EQ(runOnce(), std::vector<std::string>{"input-test: no window"});
    QWidget window;
    window.show();
    EXPECT_EQ(runOnce(),
              std::vector<std::string>{"input-test: SKIPPED, the host cannot post input on its display"});
}

namespace selftesthost {

using quorvane::CursorPosition;
using quorvane::CursorShape;
using quorvane::InputEvent;

// A host on a clock of the test's own: it carries out what the self-test sends `lag` ms after it was sent, in
// order, as the events a desktop would give the viewer's window, and tells where its pointer went `lag` ms
// after each move. What it leaves out (`drops`) never arrives. The self-test's pauses run on the same clock.
class SlowHost {
public:
    SlowHost(QWidget& window, int lag, std::function<bool(const InputEvent&)> drops = {})
        : window_(window), lag_(lag), drops_(std::move(drops)) {}

    InputSelfTest::Model model() {
        InputSelfTest::Model m;
        m.send = [this](const InputEvent& e) {
            if (!drops_ || !drops_(e)) at(now_ + lag_, [this, e] { carryOut(e); });
            return true;
        };
        m.cursorPosition = [this] { return reported_; };
        m.cursorShapes = [this] { return std::map<std::uint32_t, CursorShape>{{1, shape()}}; };
        m.hasSession = [] { return true; };
        m.disconnect = [this] {
            at(now_ + lag_, [this] {
                if (button_) mouse(QEvent::MouseButtonRelease, Qt::LeftButton);
                button_ = shift_ = false;
            });
        };
        m.pointer = [this] { return std::pair{int(std::floor(x_)), int(std::floor(y_))}; };
        m.shiftHeld = [this] { return shift_; };
        m.after = [this](int wait, std::function<void()> step) { at(now_ + wait, std::move(step)); };
        return m;
    }

    // Runs the test to its end; the lines it logged, and how long it took on this clock.
    std::vector<std::string> run() {
        bool done = false;
        std::vector<std::string> lines;
        InputSelfTest::run(
            model(), [&](std::string_view l) { lines.emplace_back(l); }, [&] { done = true; });
        while (!done && !due_.empty()) {
            auto first = due_.begin();
            now_ = first->first.first;
            auto step = std::move(first->second);
            due_.erase(first);
            step();
        }
        EXPECT_TRUE(done);
        return lines;
    }
    int now() const { return now_; }

private:
    void at(int when, std::function<void()> step) {
        due_.emplace(std::pair{when, order_++}, std::move(step));
    }

    void carryOut(const InputEvent& e) {
        if (const auto* m = e.as<InputEvent::PointerMove>()) moveTo(x_ + m->dx, y_ + m->dy);
        if (const auto* a = e.as<InputEvent::PointerAbsolute>()) {
            const QRect screen = QGuiApplication::primaryScreen()->geometry();
            moveTo(screen.left() + a->x * screen.width(), screen.top() + a->y * screen.height());
        }
        if (const auto* b = e.as<InputEvent::Button>()) {
            const auto button = b->button == 1 ? Qt::RightButton : Qt::LeftButton;
            if (b->button == 0) button_ = b->down;
            mouse(b->down ? QEvent::MouseButtonPress : QEvent::MouseButtonRelease, button);
            // As the toolkit tells a second press: a press, then a double click.
            if (b->down && b->clicks == 2) mouse(QEvent::MouseButtonDblClick, button);
        }
        if (const auto* s = e.as<InputEvent::Scroll>(); s && s->dy != 0) {
            QWheelEvent wheel(centre(), centre(), QPoint(0, int(s->dy)), QPoint(0, int(s->dy * 4)),
                              Qt::NoButton, modifiers(), Qt::ScrollUpdate, false);
            deliver(wheel);
        }
        if (const auto* k = e.as<InputEvent::Key>()) {
            if (k->code == 56) shift_ = k->down;
            if (k->code == 57 && k->down) caps_ = !caps_;
            const int key = k->code == 56   ? Qt::Key_Shift
                            : k->code == 57 ? Qt::Key_CapsLock
                            : k->code == 0  ? Qt::Key_A
                                            : Qt::Key_F13;
            auto mods = modifiers();
            if (k->modifiers.contains(InputEvent::KeyModifiers::control)) mods |= Qt::ControlModifier;
            const QString text = key == Qt::Key_A ? (caps_ ? "A" : "a") : "";
            this->key(k->down ? QEvent::KeyPress : QEvent::KeyRelease, key, mods, text);
        }
        if (const auto* t = e.as<InputEvent::Text>())
            key(QEvent::KeyPress, Qt::Key_unknown, modifiers(), QString::fromStdString(t->text));
        if (const auto* c = e.as<InputEvent::Character>())
            key(QEvent::KeyPress, Qt::Key_A, modifiers() | Qt::MetaModifier,
                QString::fromStdString(c->character));
    }

    void moveTo(double x, double y) {
        x_ = x;
        y_ = y;
        if (button_) mouse(QEvent::MouseMove, Qt::NoButton);
        // Word of the move comes back later still.
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        const CursorPosition told{float((std::floor(x) - screen.left()) / screen.width()),
                                  float((std::floor(y) - screen.top()) / screen.height()), true, 1};
        at(now_ + lag_, [this, told] { reported_ = told; });
    }

    Qt::KeyboardModifiers modifiers() const { return shift_ ? Qt::ShiftModifier : Qt::NoModifier; }
    QPointF centre() const { return QPointF(window_.width() / 2.0, window_.height() / 2.0); }
    void mouse(QEvent::Type type, Qt::MouseButton button) {
        QMouseEvent event(type, centre(), QPointF(x_, y_), button, button_ ? Qt::LeftButton : Qt::NoButton,
                          modifiers());
        deliver(event);
    }
    void key(QEvent::Type type, int key, Qt::KeyboardModifiers mods, const QString& text) {
        QKeyEvent event(type, key, mods, 38, 0, 0, text);
        deliver(event);
    }
    // As the window system hands events over: spontaneous ones, which the self-test's monitor keeps.
    void deliver(QEvent& event) {
        QSpontaneKeyEvent::setSpontaneous(&event);
        QCoreApplication::instance()->notify(&window_, &event);
    }
    static CursorShape shape() {
        QImage arrow(16, 16, QImage::Format_ARGB32);
        arrow.fill(Qt::black);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        arrow.save(&buffer, "PNG");
        return {1, 16, 16, 1, 1, quorvane::Bytes(png.begin(), png.end())};
    }

    QWidget& window_;
    const int lag_;
    std::function<bool(const InputEvent&)> drops_;
    int now_ = 0;
    std::uint64_t order_ = 0;
    std::map<std::pair<int, std::uint64_t>, std::function<void()>> due_;
    // The pointer starts in the middle of the screen, as on a new X server: where the absolute move goes too.
    double x_ = QGuiApplication::primaryScreen()->geometry().center().x();
    double y_ = QGuiApplication::primaryScreen()->geometry().center().y();
    bool button_ = false, shift_ = false, caps_ = false;
    std::optional<CursorPosition> reported_;
};

// The viewer's window, alone and in front, away from the middle of the screen where the pointer starts.
struct FrontWindow {
    FrontWindow() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w != &window) w->hide();
        window.setGeometry(420, 80, 300, 200);
        window.show();
        window.activateWindow();
        QCoreApplication::processEvents();
        EXPECT_EQ(QGuiApplication::applicationState(), Qt::ApplicationActive);
        EXPECT_TRUE(window.isActiveWindow());
    }
    QApplication& app = quorvane::clienttest::app();
    QWidget window;
};

std::vector<std::string> failures(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind("input-test: FAIL", 0) == 0) out.push_back(l.substr(0, l.find("  [", 18)));
    return out;
}

} // namespace selftesthost

// However late the host carries the events out, each check waits for them and judges what came; on a quick
// host the test takes no longer than its fixed pauses did (11.2 s of them).
TEST(InputSelfTest, EveryCheckWaitsForWhatItJudgesHoweverLateTheHostIs) {
    for (const int lag : {0, 40, 900, 4000}) {
        SCOPED_TRACE(lag);
        selftesthost::FrontWindow front;
        selftesthost::SlowHost host(front.window, lag);
        const auto lines = host.run();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "input-test: done");
        EXPECT_EQ(selftesthost::failures(lines), std::vector<std::string>{})
            << ::testing::PrintToString(lines);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.rfind("input-test: PASS", 0) == 0; }),
                  20);
        if (lag == 0) {
            EXPECT_LE(host.now(), 11220);
        }
    }
}

// What never comes fails its own check after the wait's limit, and the checks after it still pass.
TEST(InputSelfTest, WhatNeverArrivesFailsItsOwnCheckAndTheTestGoesOn) {
    using quorvane::InputEvent;
    struct Case {
        const char* name;
        std::function<bool(const InputEvent&)> drops;
        std::vector<std::string> failed;
    };
    const Case cases[] = {
        {"the click after the Ctrl shortcut",
         [clicks = 0](const InputEvent& e) mutable {
             const auto* b = e.as<InputEvent::Button>();
             return b && b->button == 0 && ++clicks >= 7 && clicks <= 8;
         },
         {"input-test: FAIL  click after a Ctrl shortcut is not a Ctrl+click"}},
        {"the scroll",
         [](const InputEvent& e) { return e.is<InputEvent::Scroll>(); },
         {"input-test: FAIL  scroll arrives as precise pixels"}},
        {"the last character typed",
         [](const InputEvent& e) {
             const auto* t = e.as<InputEvent::Text>();
             return t && t->text == InputSelfTest::speedText().substr(399);
         },
         {"input-test: FAIL  400 characters typed at full speed arrive in order"}},
    };
    // The check waits its limit once; the others wait no longer than with nothing missing.
    const int whole = [] {
        selftesthost::FrontWindow front;
        selftesthost::SlowHost host(front.window, 900);
        host.run();
        return host.now();
    }();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        selftesthost::FrontWindow front;
        selftesthost::SlowHost host(front.window, 900, c.drops);
        const auto lines = host.run();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "input-test: done");
        EXPECT_EQ(selftesthost::failures(lines), c.failed) << ::testing::PrintToString(lines);
        EXPECT_LE(host.now(), whole + InputSelfTest::arrivalLimit);
    }
}
