/*
 * Builds a message box and puts it on screen. showAlert first picks a window to attach to, then
 * has makeAlert build the box on it, and joins the buttons to the caller's callback before showing
 * anything. That order matters because exec does not return until the box is closed, while open
 * returns at once.
 */
#include "Client/Views/Alerts.hpp"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

namespace quorvane::client {

QMessageBox* makeAlert(QWidget* parent, const std::string& message, const std::string& informative,
                       bool settingsButton) {
    auto* box = new QMessageBox(parent);
    box->setTextFormat(Qt::PlainText);
    box->setIcon(QMessageBox::Information);
    box->setWindowTitle("Quorvane");
    box->setText(QString::fromStdString(message));
    box->setInformativeText(QString::fromStdString(informative));
    // The informative text can carry a peer's words: never read as markup.
    if (auto* label = box->findChild<QLabel*>("qt_msgbox_informativelabel"))
        label->setTextFormat(Qt::PlainText);
    box->addButton("OK", QMessageBox::AcceptRole);
    if (settingsButton) box->addButton("Settings…", QMessageBox::ActionRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

QMessageBox* showAlert(const std::string& message, const std::string& informative, bool settingsButton,
                       std::function<void()> openSettings) {
    QWidget* window = QApplication::activeWindow();
    if (!window) {
        // With no active window, the first visible top-level one is taken. Open menus are
        // top-level widgets too, so they are passed over.
        for (QWidget* candidate : QApplication::topLevelWidgets())
            if (candidate->isVisible() && candidate->isWindow() && !candidate->inherits("QMenu")) {
                window = candidate;
                break;
            }
    }
    QMessageBox* box = makeAlert(window, message, informative, settingsButton);
    // The role tells the buttons apart: makeAlert gives "Settings…" ActionRole and OK AcceptRole,
    // so OK runs no callback.
    QObject::connect(box, &QMessageBox::buttonClicked, box, [box, openSettings](QAbstractButton* button) {
        if (box->buttonRole(button) == QMessageBox::ActionRole && openSettings) openSettings();
    });
    if (window) {
        box->setWindowModality(Qt::WindowModal);
        box->open();
    } else {
        box->exec();
    }
    return box;
}

} // namespace quorvane::client
