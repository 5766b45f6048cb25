// A window of one known colour (pure green) for the host's tests on a Wayland desktop. It fills the screen it
// is shown on and writes one line to standard output for each thing it receives: "shown W H" once it is
// exposed, "resized W H" when its size changes after that, "key TEXT" for each typed character (written \n
// for Return, \t for Tab), "press B X Y" for each button press (B: 1 left, 2 right, 4 middle; X and Y in the
// window's pixels), "wheel DY" for each scroll, and "clipboard TEXT | HTML" whenever the desktop's clipboard
// changes (its plain text and its HTML, each on one line).
//
// "--commands FIFO" reads commands from FIFO, one a line: "copy TEXT" puts TEXT on the clipboard as plain
// text and as HTML (<b>TEXT</b>); "colour RRGGBB" paints the colour and says "painted RRGGBB" once the
// picture went to the compositor. "--square N": only a square of N pixels in the middle takes the colour,
// the rest is grey. "--bar": a small bar steps along a strip near the top every frame, as a ticking clock
// does (for the latency benchmark's moving scene; the same strip as its bar on X).

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QSocketNotifier>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

QString oneLine(QString text) {
    return text.replace('\n', ' ').replace('\r', ' ');
}

class Recorder : public QWidget {
public:
    int square = 0;
    QColor colour{0, 255, 0};

    void paint(const QColor& c) {
        colour = c;
        // Only the square: a repaint of the whole window would cost the compositor a whole picture.
        repaint(squareRect());
        say("painted " + c.name().mid(1).toUpper());
    }

    // One step of the bar; only its strip is painted again.
    void stepBar() {
        ++barStep_;
        update(stripRect());
    }

protected:
    QRect squareRect() const {
        return square > 0 ? QRect((width() - square) / 2, (height() - square) / 2, square, square) : rect();
    }
    QRect stripRect() const { return QRect(width() / 8, height() / 10, 240, 12); }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        if (square > 0) {
            painter.fillRect(rect(), QColor(128, 128, 128));
            painter.fillRect(squareRect(), colour);
        } else {
            painter.fillRect(rect(), colour);
        }
        if (barStep_ > 0) {
            const QRect strip = stripRect();
            constexpr int bar = 24;
            painter.fillRect(strip, QColor(0x60, 0x60, 0x60));
            painter.fillRect(strip.x() + (barStep_ * 4) % (strip.width() - bar), strip.y(), bar,
                             strip.height(), QColor(0x90, 0x90, 0x90));
        }
        if (!told_) {
            told_ = true;
            say(QString("shown %1 %2").arg(width()).arg(height()));
        }
    }
    void resizeEvent(QResizeEvent* e) override {
        if (told_) say(QString("resized %1 %2").arg(e->size().width()).arg(e->size().height()));
    }
    void keyPressEvent(QKeyEvent* e) override {
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) return say("key \\n");
        if (e->key() == Qt::Key_Tab) return say("key \\t");
        const auto scalars = e->text().toUcs4();
        if (!scalars.isEmpty() && QChar::isPrint(scalars.front())) say("key " + e->text());
    }
    // Tab is typed here, not taken to move the focus.
    bool focusNextPrevChild(bool) override { return false; }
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
    bool told_ = false;
    int barStep_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    Recorder window;
    const char* commands = nullptr;
    bool bar = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--bar") == 0)
            bar = true;
        else if (i + 1 >= argc)
            break;
        else if (std::strcmp(argv[i], "--commands") == 0)
            commands = argv[++i];
        else if (std::strcmp(argv[i], "--square") == 0)
            window.square = std::atoi(argv[++i]);
    }
    window.setWindowTitle("Input recorder");
    window.showFullScreen();
    QTimer barClock;
    if (bar) {
        QObject::connect(&barClock, &QTimer::timeout, &window, [&window] { window.stepBar(); });
        barClock.setTimerType(Qt::PreciseTimer);
        barClock.start(16);
    }

    auto* clipboard = QGuiApplication::clipboard();
    QObject::connect(clipboard, &QClipboard::dataChanged, &window, [clipboard] {
        const QMimeData* data = clipboard->mimeData();
        if (!data) return;
        say("clipboard " + oneLine(data->text()) + " | " +
            oneLine(QString::fromUtf8(data->data("text/html"))));
    });

    std::string pending;
    if (commands) {
        // Read and write: the FIFO never reads as ended while no writer has it open.
        const int fd = ::open(commands, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            say(QString("cannot open ") + commands);
            return 1;
        }
        auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &window);
        QObject::connect(notifier, &QSocketNotifier::activated, &window, [fd, &pending, &window, clipboard] {
            char chunk[4096];
            const auto n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) return;
            pending.append(chunk, std::size_t(n));
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                const auto line = QString::fromUtf8(pending.substr(0, end).c_str());
                pending.erase(0, end + 1);
                if (line.startsWith("copy ")) {
                    auto* data = new QMimeData;
                    data->setText(line.mid(5));
                    data->setHtml("<b>" + line.mid(5).toHtmlEscaped() + "</b>");
                    clipboard->setMimeData(data);
                    say("copied " + line.mid(5));
                } else if (line.startsWith("colour ")) {
                    window.paint(QColor("#" + line.mid(7).trimmed()));
                }
            }
        });
    }
    return app.exec();
}
