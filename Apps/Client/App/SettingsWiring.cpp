/*
 * Adds the settings item to the File menu and points the window's and the home screen's callbacks
 * at one wiring object, which makes the settings window and the host sheet on demand. Both are
 * held by QPointer and delete themselves on closing, so a null pointer means that none is open.
 */
#include "Client/App/SettingsWiring.hpp"

#include "Client/App/MainWindow.hpp"
#include "Client/Home/HomeScreen.hpp"
#include "Client/Settings/HostSettingsSheet.hpp"
#include "Shared/DesktopOpener.hpp"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QUrl>

namespace quorvane::client {

SettingsWiring::SettingsWiring(MainWindow& window, SettingsWindow::Parts parts)
    : QObject(&window), window_(window), parts_(std::move(parts)) {}

SettingsWiring* SettingsWiring::install(MainWindow& window, home::HomeScreen* home,
                                        SettingsWindow::Parts parts) {
    auto* wiring = new SettingsWiring(window, std::move(parts));
    QMenu* file = window.fileMenu();
    wiring->item_ = new QAction("Settings\u2026", file);
    wiring->item_->setShortcut(QKeySequence("Ctrl+,"));
    wiring->item_->setMenuRole(QAction::PreferencesRole);
    // Above the rule before "Quit Quorvane".
    const auto actions = file->actions();
    // With fewer than two actions there is no such rule, and a null `before` makes insertAction()
    // append the item.
    QAction* before = actions.size() >= 2 ? actions[actions.size() - 2] : nullptr;
    file->insertAction(before, wiring->item_);
    connect(wiring->item_, &QAction::triggered, wiring, [wiring] { wiring->openSettings(); });
    QPointer<SettingsWiring> opener(wiring);
    window.settingsRequested = [opener] {
        if (opener) opener->openSettings();
    };
    if (home) {
        QPointer<SettingsWiring> self(wiring);
        home->onSettings = [self] {
            if (self) self->openSettings();
        };
        home->onHostSettings = [self](const SavedHost& host) {
            if (self) self->openHostSettings(host);
        };
        home->modelChanged();
    }
    return wiring;
}

void SettingsWiring::openSettings() {
    if (!settings_) {
        auto parts = parts_;
        // The default is filled in on a copy, so parts_ stays as it was given.
        if (!parts.reveal) parts.reveal = &SettingsWiring::reveal;
        settings_ = new SettingsWindow(std::move(parts), &window_);
        settings_->setAttribute(Qt::WA_DeleteOnClose);
    }
    settings_->show();
    settings_->raise();
    settings_->activateWindow();
}

void SettingsWiring::openHostSettings(const SavedHost& host) {
    // An open sheet belongs to the host it was made for, so it is closed rather than reused. Its
    // deletion comes later, when sheet_ already points at the new one.
    if (sheet_) sheet_->close();
    sheet_ = new HostSettingsSheet(parts_.model, host, &window_);
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    sheet_->open();
}

void SettingsWiring::reveal(const std::filesystem::path& file) {
    shared::DesktopOpener::reveal({file}, [folder = file.parent_path()](const std::string& sentence) {
        shared::showNothingToOpen(QApplication::activeWindow(), sentence, folder.string(), "Copy the Path");
    });
}

} // namespace quorvane::client
