#pragma once

#include "Client/App/MainWindow.hpp"
#include "Client/App/QuitRule.hpp"
#include "Platform/Appearance/DesktopPreferences.hpp"
#include "Platform/Dispatch.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace quorvane::platform {
class Controllers;
class Defaults;
} // namespace quorvane::platform

namespace quorvane::client {

class ClientModel;
class ConnectionSteps;
class ScreenControls;
class ShortcutStore;
class SettingsWiring;
class TerminalSheet;
struct ControllerParts;
namespace actions {
class ViewerActions;
}
namespace home {
class HomeScreen;
class HomeServices;
} // namespace home

// Everything the viewer puts around its model, made once: the screen controls, the main window, the game
// controllers and quick actions, the home screen and its services, the terminal sheet and the home screen's
// terminal hooks, the desktop entry's actions, the settings, the keeping of last screens and the quit rule.
// The program makes it in main; the tests make the same with their fakes. Main thread only; the window is
// not shown until the caller shows it.
class ViewerWindowAssembly {
public:
    using Log = std::function<void(std::string_view)>;

    struct Setup {
        std::shared_ptr<ClientModel> model;
        std::shared_ptr<platform::DispatchQueue> main;
        // Where the all-apps sheet decodes the host's app icons, off the window's thread.
        std::shared_ptr<platform::DispatchQueue> appIcons;
        // The standard domain (shortcuts, controller choices, settings).
        std::shared_ptr<platform::Defaults> standard;
        // The picture side of each session the model made.
        MainWindow::MediaFor media;
        // The game controllers' reader; none: no controller is read.
        std::shared_ptr<platform::Controllers> controllers;
        Log log;
        // The home screen's services for the model (the nearby search, the last screens).
        std::function<std::shared_ptr<home::HomeServices>(const std::shared_ptr<ClientModel>&)> homeServices;
        // The program the desktop entry's actions start, and the entry file they are written to (none: the
        // entry is left alone, as in a scratch run).
        std::filesystem::path program;
        std::filesystem::path entryFile;
        // Where a support report is written.
        std::function<std::filesystem::path()> downloads;
        // The desktop's motion and text size.
        platform::DesktopLook look;
        // Every host counts as taking game controllers ("--pretend-host-takes-controller").
        bool pretendHostTakesController = false;
        // Whether the window is on a real screen (the picture may then draw on the GPU).
        bool onScreen = true;
        // Ends the application once the quit rule allows; none: endApplication.
        std::function<void()> quitApplication;
    };

    explicit ViewerWindowAssembly(Setup setup);
    ~ViewerWindowAssembly();
    ViewerWindowAssembly(const ViewerWindowAssembly&) = delete;
    ViewerWindowAssembly& operator=(const ViewerWindowAssembly&) = delete;

    // "Quit Quorvane" and the ending signals: a session is disconnected first.
    void quit();
    // Ends the event loop. Not QCoreApplication::quit, which first asks every window to close: the window
    // refuses while a session is still there (one that outlasted the wait for its goodbye), and the viewer
    // would stay, asking whether to disconnect.
    static void endApplication();

    // Pixels per point and refresh rate of the main screen (0 when there is none: the model's defaults).
    static double screenScale();
    static double screenMaxFrameRate();

    MainWindow& window() const { return *window_; }
    const std::shared_ptr<ScreenControls>& controls() const { return controls_; }
    const std::shared_ptr<ControllerParts>& controllerParts() const { return controllerParts_; }
    const std::shared_ptr<home::HomeServices>& homeServices() const { return homeServices_; }
    home::HomeScreen* homeScreen() const { return homeScreen_; }
    TerminalSheet& terminalSheet() const { return *terminalSheet_; }
    SettingsWiring* settings() const { return settings_; }
    const std::shared_ptr<actions::ViewerActions>& viewerActions() const { return viewerActions_; }
    const QuitRule& quitRule() const { return *quitRule_; }

private:
    void addInputTest();
    void addHome();
    void keepLastScreens();

    Setup setup_;
    std::shared_ptr<ShortcutStore> shortcuts_;
    std::shared_ptr<ScreenControls> controls_;
    std::unique_ptr<MainWindow> window_;
    std::shared_ptr<ControllerParts> controllerParts_;
    std::shared_ptr<home::HomeServices> homeServices_;
    home::HomeScreen* homeScreen_ = nullptr;
    std::unique_ptr<TerminalSheet> terminalSheet_;
    std::shared_ptr<actions::ViewerActions> viewerActions_;
    SettingsWiring* settings_ = nullptr;
    std::shared_ptr<ConnectionSteps> lastScreenKeeper_;
    platform::TimerHandle lastScreenTimer_;
    std::unique_ptr<QuitRule> quitRule_;
    QMetaObject::Connection appState_;
    QMetaObject::Connection aboutToQuit_;
};

} // namespace quorvane::client
