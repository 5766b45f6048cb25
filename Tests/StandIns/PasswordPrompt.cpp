// Stands in for a system password prompt in the host's display tests. It is built under the file name of a
// prompt program the host knows, and shows a "Cancel" button (which has the focus first) above a password
// field, at 100,100 and 400x140 on a desktop without a window manager. It waits for the accessibility bridge
// before showing itself, so the focus it takes is told on the accessibility bus to whoever listens then, and
// prints "shown" once it has. Return in the field prints what was typed and ends it.
//
// With --silent it tells the accessibility bus nothing of itself (as a program that has not yet heard that
// anyone listens), and shows its window without taking the focus until someone on the bus has read the
// window's state: the reader then knows the window as one that is not active, and must see it become so.
//
// With --menus it has a menu bar too ("File", holding "Close"), as an app whose menus are read and pressed.

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

QWidget* watchedWindow = nullptr;
std::atomic<bool> stateAsked{false};

// The window's accessible side, which notes when its state is read.
class WatchedWindow : public QAccessibleWidget {
public:
    explicit WatchedWindow(QWidget* window) : QAccessibleWidget(window, QAccessible::Window) {}
    QAccessible::State state() const override {
        stateAsked = true;
        return QAccessibleWidget::state();
    }
};

QAccessibleInterface* watchTheWindow(const QString&, QObject* object) {
    if (object && object == watchedWindow) return new WatchedWindow(watchedWindow);
    return nullptr;
}

} // namespace

int main(int argc, char** argv) {
    bool silent = false, menus = false;
    for (int i = 1; i < argc; ++i) {
        silent = silent || std::strcmp(argv[i], "--silent") == 0;
        menus = menus || std::strcmp(argv[i], "--menus") == 0;
    }
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("Authenticate");
    auto* column = new QVBoxLayout(&window);
    auto* cancel = new QPushButton("Cancel");
    auto* field = new QLineEdit;
    field->setEchoMode(QLineEdit::Password);
    cancel->setMinimumHeight(50);
    field->setMinimumHeight(50);
    if (menus) {
        auto* bar = new QMenuBar;
        bar->addMenu("File")->addAction("Close", &app, &QApplication::quit);
        column->setMenuBar(bar);
    }
    column->addWidget(cancel);
    column->addWidget(field);
    window.setGeometry(100, 100, 400, 140);
    if (silent) {
        watchedWindow = &window;
        QAccessible::installFactory(watchTheWindow);
        QAccessible::installUpdateHandler([](QAccessibleEvent*) {});
    }
    QObject::connect(field, &QLineEdit::returnPressed, [&] {
        std::printf("%s\n", field->text().toUtf8().constData());
        std::fflush(stdout);
        app.quit();
    });
    const auto takeTheFocus = [&] {
        window.activateWindow();
        cancel->setFocus();
        std::printf("shown\n");
        std::fflush(stdout);
    };
    QTimer waiting;
    QObject::connect(&waiting, &QTimer::timeout, [&] {
        if (!QAccessible::isActive()) return;
        if (!window.isVisible()) {
            window.setAttribute(Qt::WA_ShowWithoutActivating, silent);
            window.show();
            if (silent) {
                std::printf("shown without the focus\n");
                std::fflush(stdout);
            }
        }
        if (silent && !stateAsked) return;
        waiting.stop();
        takeTheFocus();
    });
    waiting.start(50);
    return app.exec();
}
