// A window of one known colour (pure green) for the host's tests on a Wayland desktop. It fills the screen it
// is shown on and writes one line to standard output for each thing it receives: "shown W H" once it is
// exposed, "key TEXT" for each typed character, "press B X Y" for each button press (B: 1 left, 2 right, 4
// middle; X and Y in the window's pixels), "wheel DY" for each scroll.

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <QWidget>

#include <cstdio>

namespace {

class Recorder : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter(this).fillRect(rect(), QColor(0, 255, 0));
        if (!told_) {
            told_ = true;
            say(QString("shown %1 %2").arg(width()).arg(height()));
        }
    }
    void keyPressEvent(QKeyEvent* e) override {
        if (!e->text().isEmpty() && e->text().at(0).isPrint()) say("key " + e->text());
    }
    void mousePressEvent(QMouseEvent* e) override {
        say(QString("press %1 %2 %3")
                .arg(int(e->button()))
                .arg(int(e->position().x()))
                .arg(int(e->position().y())));
    }
    void wheelEvent(QWheelEvent* e) override {
        say(QString("wheel %1").arg(e->pixelDelta().y() + e->angleDelta().y()));
    }

private:
    static void say(const QString& line) {
        std::printf("%s\n", line.toUtf8().constData());
        std::fflush(stdout);
    }
    bool told_ = false;
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    Recorder window;
    window.setWindowTitle("Input recorder");
    window.showFullScreen();
    return app.exec();
}
