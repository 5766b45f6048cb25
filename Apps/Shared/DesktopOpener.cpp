#include "Shared/DesktopOpener.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

namespace quorvane::shared {

namespace {

// The programs xdg-open and Qt try for a web address when the desktop names no default browser.
bool someBrowserInPath() {
    for (const char* variable : {"BROWSER", "DEFAULT_BROWSER"})
        if (const QByteArray value = qgetenv(variable); !value.isEmpty()) return true;
    for (const char* program :
         {"x-www-browser", "www-browser", "firefox", "firefox-esr", "chromium", "chromium-browser",
          "google-chrome", "epiphany", "konqueror", "falkon", "links2", "elinks", "links", "lynx", "w3m"})
        if (!QStandardPaths::findExecutable(program).isEmpty()) return true;
    return false;
}

// Whether the desktop names a program for `mimeType` ("inode/directory", "x-scheme-handler/https"), as
// xdg-open will ask it; answered on the main thread. Without xdg-open nothing is named.
void defaultProgramFor(const QString& mimeType, std::function<void(bool)> answer) {
    const QString xdgMime = QStandardPaths::findExecutable("xdg-mime");
    if (QStandardPaths::findExecutable("xdg-open").isEmpty() || xdgMime.isEmpty()) return answer(false);
    auto* process = new QProcess(qApp);
    auto done = std::make_shared<bool>(false);
    const auto finish = [process, done, answer](bool found) {
        if (*done) return;
        *done = true;
        process->deleteLater();
        answer(found);
    };
    QObject::connect(process, &QProcess::finished, process,
                     [process, finish](int code, QProcess::ExitStatus) {
                         finish(code == 0 && !process->readAllStandardOutput().trimmed().isEmpty());
                     });
    QObject::connect(process, &QProcess::errorOccurred, process, [finish](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) finish(false);
    });
    // The query reads a few files; one that hangs counts as no answer.
    QTimer::singleShot(3000, process, [process, finish] {
        process->kill();
        finish(false);
    });
    process->start(xdgMime, {"query", "default", mimeType});
}

void openFolderWithProgram(const std::filesystem::path& folder, NothingToOpen missing) {
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(folder.string()));
    defaultProgramFor("inode/directory", [url, missing](bool found) {
        if (found && QDesktopServices::openUrl(url)) return;
        if (missing) missing(DesktopOpener::noFileManager);
    });
}

} // namespace

void DesktopOpener::reveal(const std::vector<std::filesystem::path>& files, NothingToOpen missing) {
    if (files.empty()) return;
    const auto folder = files.front().parent_path();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return openFolderWithProgram(folder, std::move(missing));
    QStringList uris;
    for (const auto& file : files)
        uris << QUrl::fromLocalFile(QString::fromStdString(file.string())).toString();
    auto call =
        QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                       "org.freedesktop.FileManager1", "ShowItems");
    call << uris << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 3000), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, folder, missing = std::move(missing)] {
                         watcher->deleteLater();
                         // No file manager answers on the bus: the program for folders, if any.
                         if (watcher->isError()) openFolderWithProgram(folder, missing);
                     });
}

void DesktopOpener::openFolder(const std::filesystem::path& folder, NothingToOpen missing) {
    openFolderWithProgram(folder, std::move(missing));
}

void DesktopOpener::openAddress(const std::string& address, NothingToOpen missing) {
    const QUrl url(QString::fromStdString(address));
    defaultProgramFor("x-scheme-handler/" + url.scheme(), [url, missing](bool found) {
        if ((found || someBrowserInPath()) && QDesktopServices::openUrl(url)) return;
        if (missing) missing(DesktopOpener::noBrowser);
    });
}

void showNothingToOpen(QWidget* parent, const std::string& sentence, const std::string& where,
                       const std::string& copyLabel) {
    auto* box = new QMessageBox(parent);
    box->setObjectName("nothing-to-open");
    box->setTextFormat(Qt::PlainText);
    box->setIcon(QMessageBox::Information);
    box->setWindowTitle("Quorvane");
    box->setText(QString::fromStdString(sentence));
    box->setInformativeText(QString::fromStdString(where));
    if (auto* label = box->findChild<QLabel*>("qt_msgbox_informativelabel")) {
        label->setTextFormat(Qt::PlainText);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    QPushButton* copy = box->addButton(QString::fromStdString(copyLabel), QMessageBox::ActionRole);
    box->addButton(QMessageBox::Ok);
    const QString text = QString::fromStdString(where);
    QObject::connect(copy, &QAbstractButton::clicked, box,
                     [text] { QApplication::clipboard()->setText(text); });
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

} // namespace quorvane::shared
