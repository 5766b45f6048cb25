#pragma once

// One paired host on the home screen: its last screen or an icon, its name and status, Connect or Cancel,
// and the "More for" menu. It keeps no state of its own beyond what it was last told to show.

#include "Client/Home/HomeRules.hpp"
#include "QuorvaneKit/Pairing/MacStatusText.hpp"

#include <QFont>
#include <QFrame>
#include <QImage>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QAbstractButton;
class QLabel;
class QMimeData;
class QToolButton;
class QTimer;
class QVBoxLayout;
class QHBoxLayout;

namespace quorvane::shared {
class BrandButton;
}

namespace quorvane::client::home {

struct CardView {
    std::string id;
    std::string name;
    CardStatus status;
    bool connectingHere = false;
    bool busy = false;
    std::string connectingWord = "connecting";
    std::optional<std::string> waitingReason;
    std::optional<QImage> shot;
    std::string shotAge;
    std::vector<MacStatusText::Note> notes;
    bool freshReading = false;
    bool offersTerminal = false;
    // Files dropped on the card go to its host.
    bool takesFiles = false;
    bool canMoveUp = false;
    bool canMoveDown = false;
    // The reader's text size: the layouts for accessibility sizes, and how much larger the card's own faces
    // are drawn.
    bool largeText = false;
    double fontScale = 1;
};

// The plain computer icon of cards and rows.
QPixmap computerIcon(const QColor& colour);
QPixmap trashIcon(const QColor& colour);

class MacCard : public QFrame {
public:
    explicit MacCard(QWidget* parent = nullptr);
    void present(const CardView& view);
    const CardView& view() const { return view_; }

    std::function<void()> onConnect;
    std::function<void()> onCancel;
    std::function<void()> onHandsOff;
    std::function<void()> onTerminal;
    std::function<void()> onHowItsDoing;
    std::function<void()> onSettings;
    std::function<void()> onForget;
    std::function<void(int)> onMove;
    // Drag and drop, by this card's host id.
    std::function<void()> onDragStart;
    std::function<void()> onDragEnded;
    std::function<void()> onDragOver;
    std::function<void()> onDragLeft;
    std::function<bool(const std::optional<std::string>&)> onDrop;
    // Local files dropped on the card (while its view takes files); whether they were taken.
    std::function<bool(const std::vector<std::filesystem::path>&)> onDropFiles;
    // The local files among a drag's links.
    static std::vector<std::filesystem::path> localFiles(const QMimeData& data);

    // Connect, or Cancel while this host is being connected.
    QAbstractButton* connectButton() const;
    QToolButton* menuButton() const { return menu_; }
    const CardLayout& layoutShown() const { return layout_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    // A click on the card (not a drag) connects, as its Connect button does.
    void mouseReleaseEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void rebuildMenu();
    void chooseLayout();
    void arrange(const CardLayout& layout);
    void applyFonts();
    void fitHeight();
    void fitStatus();
    void tickDots();

    CardView view_;
    QLabel* picture_;
    QLabel* name_;
    QWidget* statusArea_;
    QWidget* statusLine_;
    QLabel* dot_;
    QLabel* status_;
    QLabel* dots_;
    QLabel* reason_;
    shared::BrandButton* connect_;
    shared::BrandButton* cancel_;
    QToolButton* menu_;
    // While the menu is open its items stay where they are (an item that came in would move the others
    // under the pointer): only "Connect in Hands off" follows at once; the rest is made anew as it closes.
    class QAction* handsOff_ = nullptr;
    bool menuStale_ = false;
    QWidget* readout_;
    QVBoxLayout* readoutLines_;
    QTimer* dotTimer_;
    CardLayout layout_;
    bool arranged_ = false;
    bool presented_ = false;
    double fontScale_ = 0;
    // The status's own face; it may be drawn a little smaller when short of room.
    QFont statusFont_;
    QPoint pressedAt_;
    bool pressed_ = false;
};

} // namespace quorvane::client::home
