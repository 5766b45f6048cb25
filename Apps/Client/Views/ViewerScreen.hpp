#pragma once

#include "Client/Core/Observers.hpp"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QLabel;
class QMessageBox;
class QPushButton;

namespace quorvane {
class ClientSession;
struct CursorShape;
struct StreamInfo;
} // namespace quorvane

namespace quorvane::client {

class AppListPresenter;
class FileBrowserPresenter;
class FileListPresenter;
class FileStatusStack;
class PictureInPicture;
class ScreenControls;
class SessionMedia;
class ViewerView;
struct ScreenFacts;
class WindowBarStrip;
class DockBar;

// The screen of one running session: the host's picture (the session view) and what the session draws over
// it: the connecting cover, the statistics box, notices, the picture-in-picture placeholder and the drop
// target. Made for one session; a new session gets a new screen. The window refreshes it; the statistics
// box follows the connection's statistics by itself. Main thread only.
class ViewerScreen final : public QWidget {
public:
    using Log = std::function<void(std::string_view)>;

    ViewerScreen(ScreenControls& controls, std::shared_ptr<ClientSession> session,
                 std::shared_ptr<SessionMedia> media, Log log, QWidget* parent = nullptr,
                 bool allowGPU = true);
    ~ViewerScreen() override;

    // Brings every layer and the session view's settings up to the model's current state.
    void refresh();
    void refreshStats();

    const std::shared_ptr<ClientSession>& session() const { return session_; }
    PictureInPicture* pictureInPicture() const { return pip_.get(); }
    ViewerView* view() const { return view_; }
    QWidget* cover() const { return cover_; }
    QLabel* coverWord() const { return coverWord_; }
    QLabel* coverReason() const { return coverReason_; }
    // The widest the connecting cover's reason runs before it wraps.
    static constexpr int coverReasonWidth = 420;
    QPushButton* coverButton() const { return coverButton_; }
    QLabel* statsBox() const { return stats_; }
    QLabel* noticeCapsule() const { return notice_; }
    QWidget* placeholder() const { return placeholder_; }
    QWidget* dropTarget() const { return dropTarget_; }
    bool dropTargeted() const { return dropTargeted_; }
    // The typing progress with its Stop button, and the question before a long or multi-line text is typed.
    QWidget* typingBar() const { return typingBar_; }
    QLabel* typingText() const { return typingText_; }
    QPushButton* typingStop() const { return typingStop_; }
    QMessageBox* typingQuestion() const;
    // The hands-off badge with its Stop button, the host's watch-only sentence and the administrator-window
    // badge.
    QWidget* handsOffBadge() const { return handsOffBadge_; }
    QPushButton* handsOffStop() const { return handsOffStop_; }
    QLabel* watchOnlyNotice() const { return watchOnlyNotice_; }
    QLabel* adminBadge() const { return adminBadge_; }
    // The link notice: its words, its action ("Use data saver", "Undo") and its close button.
    QWidget* linkNotice() const { return linkNotice_; }
    FileStatusStack* fileStatus() const { return fileStatus_; }
    QLabel* linkText() const { return linkText_; }
    QPushButton* linkAction() const { return linkAction_; }
    QPushButton* linkClose() const { return linkClose_; }
    // The host's Dock bar while it shows.
    DockBar* dockBar() const { return dockBar_; }
    WindowBarStrip* windowStrip() const { return windowStrip_; }

    // Saves the picture as it is now under Pictures/Quorvane; answers the file, or none without a picture.
    std::optional<std::string> savePicture();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void addView(bool allowGPU);
    void addSheets();
    void addCover();
    void addPlaceholder();
    void addStatsAndNotice();
    void addBadges();
    void addLinkNotice();
    void addTypingBar();
    void addWindowStrip();
    void addDropTarget();
    void takeControlsHooks();
    void followConnection();
    void scheduleStartActions();
    class Replies;
    void wireSession();
    void layoutLayers();
    void applyStreamInfo(const StreamInfo& info);
    void applyShape(const CursorShape& shape);
    void refreshTyping(const std::string& hostWord);
    void refreshBadges(const ScreenFacts& facts);
    void refreshLinkNotice();
    void refreshDock(const ScreenFacts& facts);

    ScreenControls& controls_;
    const std::shared_ptr<ClientSession> session_;
    const std::shared_ptr<SessionMedia> media_;
    const Log log_;
    ViewerView* view_ = nullptr;
    std::unique_ptr<PictureInPicture> pip_;
    // The all-apps sheet while the model shows it.
    // Heard while this screen lives; the screen is made for the connection's session and goes with it.
    std::shared_ptr<Replies> replies_;
    std::unique_ptr<AppListPresenter> apps_;
    std::unique_ptr<FileBrowserPresenter> fileBrowser_;
    std::unique_ptr<FileListPresenter> fileList_;
    // The transfer chip and the failed and fetched cards, in the top right corner.
    FileStatusStack* fileStatus_ = nullptr;
    QWidget* cover_ = nullptr;
    QLabel* coverHost_ = nullptr;
    QLabel* coverWord_ = nullptr;
    QLabel* coverReason_ = nullptr;
    QPushButton* coverButton_ = nullptr;
    QLabel* stats_ = nullptr;
    QLabel* notice_ = nullptr;
    WindowBarStrip* windowStrip_ = nullptr;
    DockBar* dockBar_ = nullptr;
    QWidget* placeholder_ = nullptr;
    QWidget* dropTarget_ = nullptr;
    QLabel* dropText_ = nullptr;
    bool dropTargeted_ = false;
    QWidget* typingBar_ = nullptr;
    QLabel* typingText_ = nullptr;
    QPushButton* typingStop_ = nullptr;
    QPointer<QWidget> typingQuestion_;
    QWidget* handsOffBadge_ = nullptr;
    QPushButton* handsOffStop_ = nullptr;
    QLabel* watchOnlyNotice_ = nullptr;
    QLabel* adminBadge_ = nullptr;
    QWidget* linkNotice_ = nullptr;
    QLabel* linkText_ = nullptr;
    QPushButton* linkAction_ = nullptr;
    QPushButton* linkClose_ = nullptr;
    Observers::Subscription linkObserved_;
    bool wasLive_ = true;
    bool mayControl_ = true;
    bool capturing_ = false;
    bool refused_ = false;
    bool hostHeld_ = false;
    Observers::Subscription statsObserved_;
};

} // namespace quorvane::client
