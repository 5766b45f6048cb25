#pragma once

#include "Client/Core/Observers.hpp"
#include "Client/Core/ViewerVersion.hpp"

#include <QDialog>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace quorvane::platform {
class Defaults;
}

namespace quorvane::client {

class ClientModel;
class ShortcutStore;
struct ControllerParts;
namespace home {
class LastScreens;
}

inline constexpr const char* feedbackBoardAddress = "https://quorvane.app/feedback";
inline constexpr const char* feedbackBoardShown = "quorvane.app/feedback";

// The viewer's settings: sessions, what every computer starts with, the keyboard shortcuts, the game
// controller of the current session, the home screen's last screens, the version, and feedback and support.
// Every control writes the stored value its model part reads; nothing here keeps a value of its own but the
// two pickers' first selection. Main thread only.
class SettingsWindow final : public QDialog {
public:
    struct Parts {
        std::shared_ptr<ClientModel> model;
        std::shared_ptr<platform::Defaults> standard;
        std::shared_ptr<ShortcutStore> shortcuts;
        // None: "Map the controller…" stays disabled.
        std::shared_ptr<ControllerParts> controllers;
        std::shared_ptr<home::LastScreens> lastScreens;
        std::function<void(std::string_view)> log;
        // Where a support report goes (the Downloads folder), and how the saved file is shown.
        std::function<std::filesystem::path()> downloads;
        std::function<void(const std::filesystem::path&)> reveal;
    };

    static constexpr const char* captureKey = "captureShortcutsAtStart";
    static const std::vector<int>& frameRates();
    static const std::vector<int>& scales();

    explicit SettingsWindow(Parts parts, QWidget* parent = nullptr);

    // Follows the model: toggles, the controller button and its footnote.
    void refresh();
    // Writes the report into the Downloads folder, says where under the button and shows it; a failure is
    // said there and is the model's message.
    std::optional<std::filesystem::path> saveSupportReport();
    // The controller-mapping sheet while it is open.
    QDialog* controllerSheet() const { return controllerSheet_; }

private:
    QCheckBox* toggle(QVBoxLayout* section, const QString& title, const QString& description,
                      const char* name);
    void addSessions(QVBoxLayout* column);
    void addStarts(QVBoxLayout* column);
    void addController(QVBoxLayout* column);
    void addList(QVBoxLayout* column);
    void addUpdates(QVBoxLayout* column);
    void addSupport(QVBoxLayout* column);

    Parts parts_;
    std::vector<Observers::Subscription> watches_;
    QCheckBox* keepAwake_ = nullptr;
    QCheckBox* holdBack_ = nullptr;
    QCheckBox* reverseScroll_ = nullptr;
    QCheckBox* alwaysRelative_ = nullptr;
    QCheckBox* capture_ = nullptr;
    QCheckBox* sharpText_ = nullptr;
    QLabel* sharpTextNote_ = nullptr;
    QCheckBox* lastScreens_ = nullptr;
    QCheckBox* lookForUpdates_ = nullptr;
    QPushButton* checkNow_ = nullptr;
    QLabel* updateNote_ = nullptr;
    QComboBox* frameRate_ = nullptr;
    QComboBox* scale_ = nullptr;
    QComboBox* holdToDrag_ = nullptr;
    QLabel* ownerNote_ = nullptr;
    QPushButton* mapController_ = nullptr;
    QLabel* controllerNote_ = nullptr;
    QLabel* reportNote_ = nullptr;
    QPointer<QDialog> controllerSheet_;
};

} // namespace quorvane::client
