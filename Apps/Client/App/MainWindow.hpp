#pragma once

#include "Client/App/ScreenSwitch.hpp"
#include "Client/Core/Observers.hpp"

#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QMessageBox;
class QStackedWidget;

namespace quorvane {
class ClientSession;
}

namespace quorvane::client {

class ClientModel;
class ScreenControls;
class SessionMedia;
class ViewerScreen;
class ViewerToolbar;

// The viewer's one main window: the home screen, or the viewer screen with its toolbar while a session is
// revealed; the menu bar; the close guard and the window frame kept between runs. It follows the parts of
// the model it shows (the connection, the settings, the notices, the saved hosts, pairing and the clipboard).
// Main thread only.
class MainWindow final : public QMainWindow {
public:
    using Log = std::function<void(std::string_view)>;
    // The picture side of a session the model made.
    using MediaFor = std::function<std::shared_ptr<SessionMedia>(const std::shared_ptr<ClientSession>&)>;

    static constexpr const char* frameKey = "windowFrame.Quorvane";

    MainWindow(std::shared_ptr<ClientModel> model, std::shared_ptr<ScreenControls> controls,
               MediaFor mediaFor, Log log, bool allowGPU = true);
    ~MainWindow() override;

    // The home screen (paired computers, pairing); until one is given the window shows an empty page.
    void setHomePage(QWidget* page);
    QWidget* homePage() const { return home_; }
    // "Pair Another Computer…": for the home screen to open its pairing panel.
    std::function<void()> pairRequested;
    // "Quit Quorvane" (the quit rule decides when).
    std::function<void()> quitRequested;
    // "Edit Shortcuts and Text…" in the Session menu or the toolbar, while the viewer shows: opens the quick
    // actions sheet.
    std::function<void()> editShortcutsRequested;
    // Opens the settings window (the alerts' "Settings…" button); none: the button is not offered.
    std::function<void()> settingsRequested;

    // Follows the model: the screen switch, title, minimum size, toolbar and menus.
    void refresh();

    // The desktop asks for less motion: the screens only fade, quickly.
    void setReduceMotion(bool on) { reduceMotion_ = on; }
    // Where the next viewer grows from (the centre of the card it was opened from).
    void setOpeningAnchor(home::UnitPoint anchor) { anchor_ = anchor; }
    home::UnitPoint openingAnchor() const { return anchor_; }
    // How the next switch between the screens moves.
    ScreenSwitch screenMotion() const;

    bool showingViewer() const;
    ViewerScreen* viewerScreen() const;
    ViewerToolbar* viewerToolbar() const { return toolbar_; }
    QMenu* sessionMenu() const { return sessionMenu_; }
    QMenu* fileMenu() const { return fileMenu_; }
    QAction* checkForUpdatesItem() const { return checkUpdates_; }
    // The last alert this window raised (tests and pictures).
    QMessageBox* lastAlert() const;
    QMessageBox* closeQuestion() const;
    const std::string& subtitle() const { return subtitle_; }
    ScreenControls& controls() { return *controls_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildMenus();
    void fillConnectMenu();
    void handleMenuRequest();
    void showMessage();
    void checkForUpdates();
    void showUpdateAnswer();
    void saveFrame();
    void switchScreens(bool toViewer);
    // The size the host's picture gets: the viewer page under the toolbar, known on the home screen already.
    QSize pictureArea() const;
    void reportPictureArea();
    // Full screen is the picture alone: no menu bar, no toolbar.
    void showBars();

    std::shared_ptr<ClientModel> model_;
    std::shared_ptr<ScreenControls> controls_;
    MediaFor mediaFor_;
    Log log_;
    const bool allowGPU_;
    std::vector<Observers::Subscription> observed_;
    QStackedWidget* stack_ = nullptr;
    QWidget* home_ = nullptr;
    QWidget* viewerPage_ = nullptr;
    QPointer<QWidget> viewer_;
    ViewerToolbar* toolbar_ = nullptr;
    QMenu* fileMenu_ = nullptr;
    QMenu* connectMenu_ = nullptr;
    QAction* pairAction_ = nullptr;
    QMenu* sessionMenu_ = nullptr;
    QAction* fullScreenAction_ = nullptr;
    QAction* checkUpdates_ = nullptr;
    QAction* quitAction_ = nullptr;
    QPointer<QWidget> lastAlert_;
    QPointer<QWidget> closeQuestion_;
    std::string subtitle_;
    std::optional<std::string> shownMessage_;
    QPointer<QMessageBox> messageAlert_;
    bool appeared_ = false;
    bool fullScreenShown_ = false;
    bool reduceMotion_ = false;
    home::UnitPoint anchor_ = windowCentre;
};

} // namespace quorvane::client
