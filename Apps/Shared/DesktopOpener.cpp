#include "Shared/DesktopOpener.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QUrl>

#include <algorithm>
#include <optional>

namespace quorvane::shared {

namespace {

// xdg-open's exit status when no program on this desktop takes what it was given (its "required tool could
// not be found"); any other failure is the program's own.
constexpr int nothingTakesIt = 3;

// A browser named by the environment or found on the path, as xdg-open itself would try where it is not
// installed: BROWSER's first program that is there (a list joined by ':'; "%s" stands for the address).
std::optional<QStringList> browserCommand(const QString& address) {
    QStringList named;
    for (const char* variable : {"BROWSER", "DEFAULT_BROWSER"})
        named += QString::fromLocal8Bit(qgetenv(variable)).split(':', Qt::SkipEmptyParts);
    for (const char* program :
         {"x-www-browser", "www-browser", "firefox", "firefox-esr", "chromium", "chromium-browser",
          "google-chrome", "epiphany", "konqueror", "falkon", "links2", "elinks", "links", "lynx", "w3m"})
        named << program;
    for (const QString& entry : named) {
        QStringList words = QProcess::splitCommand(entry);
        if (words.isEmpty() || QStandardPaths::findExecutable(words.front()).isEmpty()) continue;
        const bool placed =
            std::any_of(words.begin() + 1, words.end(), [](const QString& w) { return w.contains("%s"); });
        for (QString& word : words)
            word.replace("%s", address);
        if (!placed) words << address;
        return words;
    }
    return std::nullopt;
}

// Opens `target` (an address, or a folder's path) with xdg-open, which hands it to the program this desktop
// chose for it; the user is told when nothing took it (`none`) or the program failed (`failed`). The opener
// is not this program's to end: it may run the browser itself until the user closes it, so it is left
// running when the program quits.
void openWithDesktop(const QString& opener, const QString& target, const char* none, const char* failed,
                     NothingToOpen missing) {
    auto* process = new QProcess();
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(process, &QProcess::finished, process,
                     [process, none, failed, missing](int code, QProcess::ExitStatus status) {
                         process->deleteLater();
                         if (status == QProcess::NormalExit && code == 0) return;
                         if (missing)
                             missing(status == QProcess::NormalExit && code == nothingTakesIt ? none
                                                                                              : failed);
                     });
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [process, none, missing](QProcess::ProcessError error) {
                         if (error != QProcess::FailedToStart) return;
                         process->deleteLater();
                         if (missing) missing(none);
                     });
    process->start(opener, {target});
}

void openFolderWithProgram(const std::filesystem::path& folder, NothingToOpen missing) {
    const QString opener = QStandardPaths::findExecutable("xdg-open");
    if (opener.isEmpty()) {
        if (missing) missing(DesktopOpener::noFileManager);
        return;
    }
    openWithDesktop(opener, QString::fromStdString(folder.string()), DesktopOpener::noFileManager,
                    DesktopOpener::folderFailed, std::move(missing));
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
    const QString target = QString::fromStdString(address);
    if (const QString opener = QStandardPaths::findExecutable("xdg-open"); !opener.isEmpty())
        return openWithDesktop(opener, target, noBrowser, addressFailed, std::move(missing));
    // Without xdg-open a browser is started as it would start it; only a browser that cannot start is known
    // here (a browser runs until the user closes it, so how it ends says nothing about this address).
    const auto command = browserCommand(target);
    if (command && QProcess::startDetached(command->front(), command->mid(1))) return;
    if (missing) missing(noBrowser);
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
