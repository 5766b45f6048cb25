#pragma once

// The host's Dock as a bar of app tiles over the bottom of the picture: running apps first with a dot under
// each (full white for the app in front), a separator, then the apps only kept in the Dock. A click opens the
// app or brings it to the front; a right click offers that, Quit and Force Quit (after a confirmation). At
// the end, when the host lists its apps, a button opens the all-apps sheet. Until a first list comes it
// waits, and after 8 s says there are no apps. It only reads the model's Dock and app list and calls their
// actions.

#include "Client/Core/Observers.hpp"
#include "QuorvaneKit/Protocol/DockMessages.hpp"

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAbstractButton;
class QHBoxLayout;
class QLabel;
class QMessageBox;
class QProgressBar;
class QScrollArea;
class QTimer;

namespace quorvane::client {

class RemoteApps;
class RemoteDock;

class DockBar final : public QWidget {
public:
    static constexpr int barHeight = 65;
    static constexpr int iconSide = 46;
    static constexpr int allAppsWidth = 71;
    static constexpr int waitMs = 8000;

    // `hostWord` names the host in the bar's words ("Mac" or "PC").
    DockBar(std::shared_ptr<RemoteDock> dock, std::shared_ptr<RemoteApps> apps,
            std::function<std::string()> hostWord, QWidget* parent = nullptr);
    ~DockBar() override;

    // Follows the model: the tiles of the list, or the waiting view.
    void refresh();

    // For tests: the tiles in list order, the separators before tiles (by index), the waiting parts, the
    // all-apps button, a tile's menu items as titled, and the confirmation while it is open.
    const std::vector<QAbstractButton*>& tiles() const { return tiles_; }
    std::vector<std::size_t> separatorsBefore() const { return separatorsBefore_; }
    QProgressBar* waitingIndicator() const { return waiting_; }
    QLabel* emptyLabel() const { return empty_; }
    QAbstractButton* allAppsButton() const { return allApps_; }
    QStringList menuFor(std::size_t tile) const;
    void choose(std::size_t tile, const QString& item);
    QMessageBox* confirmation() const { return confirm_; }
    // The dot's opacity of a tile (0 to 1).
    double dotOpacity(std::size_t tile) const;
    // The waiting view's 8 seconds are over (its timer calls this; tests too).
    void waitOver();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();
    void showMenu(std::size_t tile, const QPoint& at);
    void askForceQuit(const DockApp& app);

    const std::shared_ptr<RemoteDock> dock_;
    const std::shared_ptr<RemoteApps> apps_;
    const std::function<std::string()> hostWord_;
    Observers::Subscription watch_;
    Observers::Subscription appsWatch_;
    QScrollArea* scroll_ = nullptr;
    QWidget* row_ = nullptr;
    QHBoxLayout* rowLayout_ = nullptr;
    QWidget* waitingView_ = nullptr;
    QProgressBar* waiting_ = nullptr;
    QLabel* empty_ = nullptr;
    QWidget* allAppsRow_ = nullptr;
    QAbstractButton* allApps_ = nullptr;
    std::vector<QAbstractButton*> tiles_;
    std::vector<QWidget*> separators_;
    std::vector<std::size_t> separatorsBefore_;
    std::vector<DockApp> shown_;
    bool waitedLong_ = false;
    // Runs while the waiting view shows.
    QTimer* wait_ = nullptr;
    QPointer<QMessageBox> confirm_;
};

} // namespace quorvane::client
