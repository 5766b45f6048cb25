#pragma once

// The host's own windows, made once by the process entry over the real assembly: the tray menu, the pairing
// window, the pair-request panel, the settings window, the set-up guide and the password prompt.

#include "Host/App/HostAssembly.hpp"
#include "Host/App/PamOwnerCheck.hpp"
#include "Host/Windows/HostMenu.hpp"
#include "Host/Windows/PairingWindow.hpp"
#include "Host/Windows/RequestPanel.hpp"
#include "Host/Windows/SettingsWindow.hpp"
#include "Host/Windows/SetupGuide.hpp"

#include <QPointer>

#include <filesystem>
#include <memory>

namespace quorvane::host::windows {

class HostWindows final : public HostViews, public std::enable_shared_from_this<HostWindows> {
public:
    struct Environment {
        std::shared_ptr<HostModel> model;
        std::shared_ptr<DevicePermissionStore> permissions;
        std::shared_ptr<platform::DispatchQueue> main;
        std::shared_ptr<platform::DispatchQueue> background;
        std::function<void()> quit;
        // The guide's probes.
        std::function<MachineFacts()> probe;
        std::function<bool()> debugControls;
        std::function<std::vector<std::string>()> shortcuts;
        // This desktop's apps (read when the settings window opens).
        std::function<std::vector<platform::DesktopApp>()> apps;
        // Shows a folder in the desktop's file manager.
        std::function<void(const std::filesystem::path&)> openFolder;
        // What devices cannot have on this desktop and why, for the panel; empty: nothing missing.
        std::string desktopNote;
    };
    static std::shared_ptr<HostWindows> make(Environment environment);
    ~HostWindows() override;
    // The windows over the program's own pieces.
    static std::shared_ptr<HostWindows> forProgram(const HostAssembly& host, const HostThreads& threads);

    void showPairing() override;
    void closePairing() override;
    void showGuide() override;
    void showGuideAtStart() override;
    void showPanel() override;
    void tellPlace() override;
    void showTestPanel() override;

    // The pair buttons: the window of the code on offer, else a new code.
    void pair();
    // The menu's Quit: while a device is connected it asks first (a key typed by the device must not end
    // its own session by accident).
    void quit();
    // The open question before Quit; null when none is open.
    QWidget* quitQuestion() const { return quitQuestion_; }
    void openSettings(SettingsTab tab);
    // Writes the support report into Downloads; the settings window shows the outcome.
    void saveReport();
    // Makes the received-files folder in Downloads when it is missing and shows it.
    void showReceivedFiles();

    HostMenu* menu() const { return menu_; }
    PairingWindow* pairingWindow() const { return pairing_; }
    RequestPanel& requestPanel() const { return *request_; }
    SettingsWindow* settings() const { return settings_; }
    SetupGuide* guide() const { return guide_; }
    QWidget* testPanel() const { return testPanel_.get(); }
    PasswordPrompt& passwordPrompt() const { return *password_; }
    const std::shared_ptr<PermissionMenuState>& permissionMenu() const { return permissionMenu_; }
    bool menuInTray() const { return place_ && place_->inTray(); }
    MenuPlace* menuPlace() const { return place_.get(); }

private:
    explicit HostWindows(Environment environment);
    void build();

    Environment env_;
    std::unique_ptr<ModelBridge> bridge_;
    std::shared_ptr<PamOwnerCheck> owner_;
    std::shared_ptr<PermissionMenuState> permissionMenu_;
    std::shared_ptr<RequestPanel> request_;
    std::unique_ptr<PasswordPrompt> password_;
    HostMenu* menu_ = nullptr;
    std::unique_ptr<MenuPlace> place_;
    PairingWindow* pairing_ = nullptr;
    SettingsWindow* settings_ = nullptr;
    SetupGuide* guide_ = nullptr;
    std::unique_ptr<QWidget> testPanel_;
    QPointer<QWidget> quitQuestion_;
};

} // namespace quorvane::host::windows
