#pragma once

#include "Client/Settings/HostSettingsSheet.hpp"
#include "Client/Settings/SettingsWindow.hpp"

#include <QObject>
#include <QPointer>

namespace quorvane {
struct SavedHost;
}

namespace quorvane::client {

class MainWindow;
namespace home {
class HomeScreen;
}

// Joins the settings to the program's windows: "Settings…" (Ctrl+,) in the File menu and the home screen's
// gear open the one settings window; a card's "<name> Settings…" opens that computer's sheet. Lives as a
// child of the main window.
class SettingsWiring final : public QObject {
public:
    static SettingsWiring* install(MainWindow& window, home::HomeScreen* home, SettingsWindow::Parts parts);

    void openSettings();
    void openHostSettings(const SavedHost& host);
    SettingsWindow* settingsWindow() const { return settings_; }
    HostSettingsSheet* hostSheet() const { return sheet_; }
    QAction* menuItem() const { return item_; }

    // Shows a saved file in the desktop's file manager (its folder when no file manager answers).
    static void reveal(const std::filesystem::path& file);

private:
    SettingsWiring(MainWindow& window, SettingsWindow::Parts parts);

    MainWindow& window_;
    SettingsWindow::Parts parts_;
    QPointer<SettingsWindow> settings_;
    QPointer<HostSettingsSheet> sheet_;
    QAction* item_ = nullptr;
};

} // namespace quorvane::client
