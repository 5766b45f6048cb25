/*
 * Draws the window bar as a row of tiles, one for each window the state keeps. Every change in the
 * state leads to refresh(), which follows the shown flag and, while shown, throws the tiles away
 * and builds them again from the kept list and pictures. Clicks and the context menu hold only a
 * window's id and go back to the state, which sends the act to the host; the strip changes nothing
 * on its own and waits for the next list.
 */
#include "Client/Features/WindowBar/WindowBarStrip.hpp"

#include "Client/Features/WindowBar/HostMenuButton.hpp"
#include "Client/Features/WindowBar/WindowBarState.hpp"

#include <QAction>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

namespace quorvane::client {

namespace {

// These texts are both the menu's labels and the keys that runAct() compares, so a label must be
// changed here and nowhere else.
constexpr const char* bringForward = "Bring Forward";
constexpr const char* minimise = "Minimise";
constexpr const char* showAgain = "Show Again";
constexpr const char* enterFullScreen = "Enter Full Screen";
constexpr const char* leaveFullScreen = "Leave Full Screen";
constexpr const char* closeWindow = "Close";

// The tile's picture: the window's picture (decoded off this thread to about the tile's size) fitted into the
// tile, or a plain slate with the app's initial while none has come.
QPixmap tilePicture(const WindowBarState::Thumb* thumb, const WindowEntry& entry, int width, int height) {
    QPixmap canvas(width, height);
    canvas.fill(QColor(40, 40, 44));
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QImage image;
    // A null thumb or one without pixels falls through to the slate with the initial.
    if (thumb && !thumb->picture.pixels.empty())
        image = QImage(thumb->picture.pixels.data(), thumb->picture.width, thumb->picture.height,
                       thumb->picture.width * 4, QImage::Format_ARGB32);
    if (!image.isNull()) {
        // The whole picture is kept and centred: 160x100 on an 80x80 canvas becomes 80x50, placed
        // 15 pixels from the top.
        const QSize fitted = image.size().scaled(width, height, Qt::KeepAspectRatio);
        const QRect place((width - fitted.width()) / 2, (height - fitted.height()) / 2, fitted.width(),
                          fitted.height());
        painter.drawImage(place, image);
    } else {
        painter.setPen(QColor(255, 255, 255, 140));
        QFont font = painter.font();
        font.setPointSize(22);
        font.setBold(true);
        painter.setFont(font);
        // The title stands in for a missing app name; if both are empty the slate stays blank.
        const QString name = QString::fromStdString(entry.app.empty() ? entry.title : entry.app);
        painter.drawText(canvas.rect(), Qt::AlignCenter, name.left(1).toUpper());
    }
    // Drawn last, so it dims the picture or the initial alike.
    if (entry.minimized) painter.fillRect(canvas.rect(), QColor(0, 0, 0, 120));
    return canvas;
}

QString tileText(const WindowEntry& entry) {
    const QString title = QString::fromStdString(entry.title.empty() ? entry.app : entry.title);
    // The text is shortened to 8 pixels less than the tile, so a long title ends in an ellipsis.
    return QFontMetrics(QFont()).elidedText(title, Qt::ElideRight, WindowBarStrip::tileWidth - 8);
}

} // namespace

WindowBarStrip::WindowBarStrip(std::shared_ptr<WindowBarState> bar, std::shared_ptr<HostMenus> menus,
                               QWidget* parent)
    : QWidget(parent), bar_(std::move(bar)) {
    setObjectName("windowBar");
    // A plain QWidget subclass does not paint a style sheet's background without this.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet("#windowBar { background: rgba(24,24,28,225); border-top: 1px solid rgba(255,255,255,40); }"
                  "#windowBar QToolButton { color: white; border: 2px solid transparent; border-radius: 8px;"
                  " padding: 4px; background: transparent; }"
                  "#windowBar QToolButton:hover { background: rgba(255,255,255,30); }"
                  "#windowBar QToolButton[front=\"true\"] { border-color: #FFB547; }"
                  "#windowBar QLabel { color: rgba(255,255,255,170); }"
                  "#windowBar #hostMenus { border: 1px solid rgba(255,255,255,60); padding: 6px 10px; }");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 6, 8, 6);
    // Without menus there is no button and menuButton_ is not set here.
    if (menus) {
        menuButton_ = new HostMenuButton(std::move(menus), this);
        menuButton_->setMinimumHeight(pictureHeight / 2);
        layout->addWidget(menuButton_, 0, Qt::AlignVCenter);
    }
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setStyleSheet("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }");
    row_ = new QWidget(scroll_);
    rowLayout_ = new QHBoxLayout(row_);
    rowLayout_->setContentsMargins(0, 0, 0, 0);
    rowLayout_->setSpacing(6);
    // The stretch stays last in the row and takes the spare width, which keeps the tiles to the
    // left.
    rowLayout_->addStretch(1);
    scroll_->setWidget(row_);
    empty_ = new QLabel(this);
    empty_->setTextFormat(Qt::PlainText);
    empty_->setAlignment(Qt::AlignCenter);
    layout->addWidget(scroll_, 1);
    layout->addWidget(empty_, 1);
    // The guard turns a notification that arrives after the strip is gone into nothing.
    QPointer<WindowBarStrip> self(this);
    watch_ = bar_->observe([self] {
        if (self) self->refresh();
    });
    // The bar may already be shown, and observing alone does not report the present state.
    refresh();
}

WindowBarStrip::~WindowBarStrip() = default;

int WindowBarStrip::stripHeight() const {
    return pictureHeight + 56;
}

// Works because tiles_ and ids_ are filled together and share their indexes. 0 means the button is
// not a current tile.
std::uint32_t WindowBarStrip::windowOf(const QToolButton* tile) const {
    for (std::size_t i = 0; i < tiles_.size(); ++i)
        if (tiles_[i] == tile) return ids_[i];
    return 0;
}

void WindowBarStrip::refresh() {
    // isHidden() tells the strip's own flag; isVisible() would also be false while a parent is
    // hidden, and would report a change that did not happen.
    const bool was = !isHidden();
    setVisible(bar_->shown());
    if (bar_->shown()) rebuild();
    // Runs after the visibility and the tiles are up to date, and only when the flag really
    // flipped, not at each new list or picture.
    if (was != bar_->shown() && shownChanged) shownChanged();
}

void WindowBarStrip::rebuild() {
    // A tile may be the sender of the click that led here: it goes once the event is over.
    for (auto* tile : tiles_) {
        rowLayout_->removeWidget(tile);
        // Deletion waits for the event loop, so without hiding it the old tile would still be seen
        // among the new ones.
        tile->hide();
        tile->deleteLater();
    }
    tiles_.clear();
    ids_.clear();
    const auto& kept = bar_->kept();
    const auto& windows = kept.windows();
    for (const auto& entry : windows) {
        // A window may be listed before its picture has come, so a missing entry is normal and
        // gives the slate.
        const auto thumb = kept.thumbs().find(entry.id);
        auto* tile = new QToolButton(row_);
        tile->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        const QPixmap picture = tilePicture(thumb == kept.thumbs().end() ? nullptr : &thumb->second, entry,
                                            tileWidth - 12, pictureHeight);
        tile->setIcon(QIcon(picture));
        tile->setIconSize(picture.size());
        tile->setText(tileText(entry));
        tile->setFixedWidth(tileWidth);
        // The style sheet's front rule reads this property for the coloured border. A minimised
        // window does not get it, even if the host marks it as front.
        tile->setProperty("front", entry.front && !entry.minimized);
        tile->setToolTip(
            QString::fromStdString(entry.app + (entry.title.empty() ? "" : " — " + entry.title)));
        tile->setContextMenuPolicy(Qt::CustomContextMenu);
        // Copied because entry refers into the kept list, which may be replaced before the tile is
        // clicked.
        const std::uint32_t id = entry.id;
        connect(tile, &QToolButton::clicked, this, [this, id] { bar_->bringForward(id); });
        connect(tile, &QWidget::customContextMenuRequested, this,
                [this, id, tile](const QPoint& at) { showMenu(id, tile->mapToGlobal(at)); });
        // The count of tiles so far is the next index, which puts each tile after the last one and
        // before the stretch.
        rowLayout_->insertWidget(int(tiles_.size()), tile);
        tiles_.push_back(tile);
        ids_.push_back(id);
    }
    const bool none = windows.empty();
    // A sequence number of zero means no list has been taken yet, which is told apart from a list
    // that is empty.
    empty_->setText(kept.seq() ? "No windows are open on the host." : "Asking the host for its windows…");
    empty_->setVisible(none);
    scroll_->setVisible(!none);
}

// The labels follow the window's present state: a minimised window in full screen gets "Bring
// Forward", "Show Again", "Leave Full Screen" and "Close". A window no longer listed gets none.
QStringList WindowBarStrip::actsFor(std::uint32_t id) const {
    const WindowEntry* entry = bar_->kept().window(id);
    if (!entry) return {};
    return {bringForward, entry->minimized ? showAgain : minimise,
            entry->fullScreen ? leaveFullScreen : enterFullScreen, closeWindow};
}

// Both labels of a pair send the same act, as minimise() and fullScreen() each serve for both
// directions. Other text does nothing.
void WindowBarStrip::runAct(std::uint32_t id, const QString& act) {
    if (act == bringForward)
        bar_->bringForward(id);
    else if (act == minimise || act == showAgain)
        bar_->minimise(id);
    else if (act == enterFullScreen || act == leaveFullScreen)
        bar_->fullScreen(id);
    else if (act == closeWindow)
        bar_->close(id);
}

void WindowBarStrip::showMenu(std::uint32_t id, const QPoint& at) {
    QMenu menu(this);
    for (const QString& act : actsFor(id))
        connect(menu.addAction(act), &QAction::triggered, this, [this, id, act] { runAct(id, act); });
    // exec() runs its own event loop, so lists may arrive and tiles be rebuilt while the menu is
    // open. The actions hold the id rather than the tile, and the state checks that id again when
    // one is chosen.
    menu.exec(at);
}

} // namespace quorvane::client
