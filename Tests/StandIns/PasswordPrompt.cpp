// Stands in for a system password prompt in the host's display tests. It is built under the file name of a
// prompt program the host knows, and shows a "Cancel" button (which has the focus first) above a password
// field, at 100,100 and 400x140 on a desktop without a window manager. It waits for the accessibility bridge
// before showing itself, so the focus it takes is told on the accessibility bus. Return in the field prints
// what was typed and ends it.

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("Authenticate");
    auto* column = new QVBoxLayout(&window);
    auto* cancel = new QPushButton("Cancel");
    auto* field = new QLineEdit;
    field->setEchoMode(QLineEdit::Password);
    cancel->setMinimumHeight(50);
    field->setMinimumHeight(50);
    column->addWidget(cancel);
    column->addWidget(field);
    window.setGeometry(100, 100, 400, 140);
    QObject::connect(field, &QLineEdit::returnPressed, [&] {
        std::printf("%s\n", field->text().toUtf8().constData());
        std::fflush(stdout);
        app.quit();
    });
    QTimer waiting;
    QObject::connect(&waiting, &QTimer::timeout, [&] {
        if (!QAccessible::isActive()) return;
        waiting.stop();
        window.show();
        window.activateWindow();
        cancel->setFocus();
    });
    waiting.start(50);
    return app.exec();
}
