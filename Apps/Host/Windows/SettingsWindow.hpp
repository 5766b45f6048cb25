#pragma once

// The settings window: General, Devices, Session and Advanced, each control bound to a setting of the host
// model.

#include "Host/Windows/DeviceRows.hpp"
#include "Platform/Workspace/DesktopApps.hpp"

#include <QFormLayout>

class QTabWidget;

namespace quorvane::host::windows {

enum class SettingsTab { general, devices, session, advanced };

// A form rebuilt from the model when what it shows changed (so an open list or a field being typed in is
// left alone by unrelated changes).
class LiveForm : public QWidget {
public:
    LiveForm(std::function<std::string()> signature, std::function<void(QFormLayout*)> build);
    void refresh();
    void rebuild();

private:
    std::function<std::string()> signature_;
    std::function<void(QFormLayout*)> build_;
    QFormLayout* form_;
    std::optional<std::string> shown_;
};

class SettingsWindow : public HostWindow {
public:
    struct Extras {
        std::function<std::vector<std::string>()> shortcuts;
        std::function<bool()> debugControls;
        std::function<void()> pair;
        std::function<void()> saveReport;
        // Opens the folder received files go into (made when missing).
        std::function<void()> showReceivedFiles;
        // This desktop's apps, to choose the ones kept in the Dock from.
        std::function<std::vector<platform::DesktopApp>()> apps;
    };
    SettingsWindow(DeviceListContext context, Extras extras);
    void show(SettingsTab tab);
    void refresh();
    QTabWidget* tabs() const { return tabs_; }
    DeviceList* devices() const { return devices_; }
    // The last save's line under the report button.
    void reportOutcome(const std::optional<std::string>& savedAs, const std::optional<std::string>& error);

private:
    QWidget* general();
    QWidget* devicesTab();
    QWidget* session();
    QWidget* advanced();

    DeviceListContext context_;
    Extras extras_;
    QTabWidget* tabs_;
    std::vector<LiveForm*> forms_;
    DeviceList* devices_ = nullptr;
    QPushButton* pair_ = nullptr;
    QVBoxLayout* deviceNotes_ = nullptr;
    std::vector<std::string> shortcuts_;
    std::vector<platform::DesktopApp> apps_;
    std::optional<std::string> reportSaved_;
    std::optional<std::string> reportError_;
};

} // namespace quorvane::host::windows
