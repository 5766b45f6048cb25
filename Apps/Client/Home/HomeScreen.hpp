#pragma once

// The viewer's home screen: the saved hosts as cards in a grid with the unpaired names after them, the
// header, the model's message and notice, the advice box and the pairing panel. It reads the parts of the
// model that the home services hold and calls their actions; its own state is view state only.

#include "Client/Core/Observers.hpp"
#include "Client/Home/CardDrag.hpp"
#include "Client/Home/HomeRules.hpp"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QDialog;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace quorvane::client {
class FileListPresenter;
class FileStatusStack;
} // namespace quorvane::client

namespace quorvane::client::home {

class HomeServices;
class InstallLine;
class MacCard;
class PairingPanel;
class StatusSheet;

class HomeScreen : public QWidget {
public:
    explicit HomeScreen(std::shared_ptr<HomeServices> services, QWidget* parent = nullptr);
    ~HomeScreen() override;

    // A part the screen shows changed: the screen redraws once per turn of the event loop. The screen
    // follows the parts itself.
    void modelChanged();
    void refreshNow();
    FileStatusStack* fileStatus() const { return fileStatus_; }

    // The reader's text size (the desktop's, against what Qt already draws larger).
    void setTextSizing(const TextSizing& sizing);
    const TextSizing& textSizing() const { return sizing_; }

    // The menu's pair request: opens the panel when it is folded.
    void openPairing();
    bool showsFirstMacGuide() const;

    // Hooks to the rest of the app.
    std::function<void(const SavedHost&)> onHostSettings;
    std::function<void()> onSettings;
    std::function<void(const SavedHost&)> onTerminal;
    std::function<bool(const SavedHost&)> offersTerminal;
    // Where in the window the session opens from, as a unit point.
    std::function<void(UnitPoint)> onOpeningAnchor;

    // For tests and the window.
    MacCard* card(const std::string& hostID) const;
    PairingPanel* pairingPanel() const { return panel_; }
    StatusSheet* statusSheet() const { return sheet_; }
    // "Send to which computer?" while files handed to the viewer wait for a host; null otherwise.
    QMessageBox* placementQuestion() const { return placeBox_; }
    CardDrag& cardDrag() { return drag_; }
    void showStatusFor(const SavedHost& host);
    void closeStatus();
    const std::shared_ptr<HomeServices>& services() const { return services_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void placeFileStatus();

private:
    void build();
    void refreshHeader();
    void refreshGrid();
    void layoutGrid();
    // Files dropped on a host's card are sent to it.
    bool takesFiles(const SavedHost& host) const;
    void refreshAdvice();
    void applyTextSizing();
    void openFrom(const SavedHost& host, MacCard* card);
    void connectTo(const SavedHost& host, bool handsOff);
    QWidget* unpairedRow(const std::string& name);
    void askToForget(const std::string& name);
    void askToForget(const SavedHost& host);
    void filesChanged();

    std::shared_ptr<HomeServices> services_;
    CardDrag drag_;
    TextSizing sizing_;
    bool refreshQueued_ = false;
    std::size_t pairedCount_ = 0;
    std::vector<Observers::Subscription> observed_;

    QScrollArea* scroll_;
    QWidget* column_;
    // The transfer chip, the failed and fetched cards and "Files sent and fetched", at the bottom right.
    FileStatusStack* fileStatus_ = nullptr;
    std::unique_ptr<FileListPresenter> fileList_;
    QHBoxLayout* header_;
    QWidget* wordmark_;
    QLabel* checking_;
    QPushButton* checkAgain_;
    QPushButton* settings_;
    QLabel* message_;
    QLabel* notice_;
    // The offer of a newer version: its sentence, the first line of its notes and the link to get it.
    QFrame* updateNotice_ = nullptr;
    InstallLine* installLine_ = nullptr;
    QLabel* updateSentence_ = nullptr;
    QLabel* updateNotes_ = nullptr;
    QPushButton* updateLink_ = nullptr;
    std::string updateAddress_;
    QLabel* eyebrow_;
    QWidget* guide_;
    QWidget* grid_ = nullptr;
    QGridLayout* gridLayout_;
    QWidget* advice_;
    PairingPanel* panel_;
    std::map<std::string, MacCard*> cards_;
    std::vector<QWidget*> unpaired_;
    QPointer<QDialog> sheetDialog_;
    Observers::Subscription filesObserved_;
    QPointer<QMessageBox> placeBox_;
    // Readouts and picture ages follow the clock between answers.
    QTimer* tick_ = nullptr;
    StatusSheet* sheet_ = nullptr;
};

} // namespace quorvane::client::home

namespace quorvane::client {
// The page the main window shows whenever no session is on screen.
using HomeScreen = home::HomeScreen;
} // namespace quorvane::client
