/*
 * Draws the host's Dock as a row of clickable tiles and sends opens, quits and force quits back
 * through the RemoteDock. A change in either model lands in refresh(), which picks between the
 * waiting view and the row and, when there are apps, remakes the tiles through rebuild(). That
 * fills shown_ and tiles_ with matching indices, by which the menu functions find their app. A
 * click opens the app directly; a right click goes through showMenu() and choose(), and a force
 * quit is first confirmed in askForceQuit().
 */
#include "Client/Features/Apps/DockBar.hpp"

#include "Client/Features/Apps/RemoteApps.hpp"
#include "Client/Features/Apps/RemoteDock.hpp"

#include <QAbstractButton>
#include <QContextMenuEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace quorvane::client {

namespace {

// choose() tells the menu items apart by these texts, so they must stay distinct.
constexpr const char* bringToFront = "Bring to the Front";
constexpr const char* openApp = "Open";
constexpr const char* quitApp = "Quit";
const QString forceQuitItem = QString("Force Quit") + QChar(0x2026);
// The host's file manager, which its Dock keeps running: never quit from the bar.
constexpr const char* fileManagerID = "com.apple.finder";

// One app: its icon (or a grey square with its initial) and the running dot below it.
class DockTile final : public QAbstractButton {
public:
    DockTile(DockApp app, QImage icon, QWidget* parent) : QAbstractButton(parent), app_(std::move(app)) {
        icon_ = std::move(icon);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
        // The icon, a gap of 2 and a dot of 4 below it; paintEvent() places the dot by the same
        // numbers.
        setFixedSize(DockBar::iconSide, DockBar::iconSide + 2 + 4);
        const QString name = QString::fromStdString(app_.name);
        setToolTip(name);
        setAccessibleName(app_.running ? name + ", running" : name);
    }
    const DockApp& app() const { return app_; }
    // The app in front gets a full dot, one running behind it 0.55. At 0 the dot is still drawn,
    // fully transparent, and the tile keeps its height.
    double dotOpacity() const {
        if (!app_.running) return 0;
        return app_.front ? 1.0 : 0.55;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRectF square(0, 0, DockBar::iconSide, DockBar::iconSide);
        if (!icon_.isNull()) {
            p.drawImage(square, icon_);
        } else {
            QPainterPath shape;
            shape.addRoundedRect(square, 10, 10);
            p.fillPath(shape, QColor(128, 128, 128, 128));
            QFont font = p.font();
            font.setPointSizeF(15);
            p.setFont(font);
            p.setPen(Qt::white);
            p.drawText(square, Qt::AlignCenter, QString::fromStdString(app_.name).left(1));
        }
        if (isDown()) p.fillRect(square, QColor(0, 0, 0, 60));
        p.setPen(Qt::NoPen);
        QColor dot(Qt::white);
        dot.setAlphaF(float(dotOpacity()));
        p.setBrush(dot);
        p.drawEllipse(QRectF((DockBar::iconSide - 4) / 2.0, DockBar::iconSide + 2, 4, 4));
    }

private:
    DockApp app_;
    QImage icon_;
};

// The all-apps button: a 3 by 3 grid on a light square, with the dot's place left empty below.
class AllAppsButton final : public QAbstractButton {
public:
    explicit AllAppsButton(QWidget* parent) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
        setFixedSize(DockBar::iconSide, DockBar::iconSide + 2 + 4);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(0, 0, DockBar::iconSide, DockBar::iconSide), 11, 11);
        p.fillPath(shape, QColor(255, 255, 255, isDown() ? 60 : 36));
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        // side is 3 * 5 + 2 * 2.5 = 20, and left centres it in the square; the cells start 0, 7.5
        // and 15 from there, both across and down.
        const double cell = 5, gap = 2.5, side = 3 * cell + 2 * gap;
        const double left = (DockBar::iconSide - side) / 2;
        for (int row = 0; row < 3; ++row)
            for (int column = 0; column < 3; ++column)
                p.drawRoundedRect(QRectF(left + column * (cell + gap), left + row * (cell + gap), cell, cell),
                                  1.2, 1.2);
    }
};

QWidget* separator(QWidget* parent) {
    auto* holder = new QWidget(parent);
    holder->setFixedSize(9, 40);
    auto* line = new QWidget(holder);
    line->setGeometry(4, 0, 1, 40);
    line->setAttribute(Qt::WA_StyledBackground);
    line->setStyleSheet("background: rgba(255,255,255,89);");
    holder->setAccessibleName({});
    return holder;
}

} // namespace

// `apps` and `hostWord` may be empty: without the first the all-apps button stays hidden, without
// the second the host is called "computer". refresh() comes last because it uses the children made
// before it.
DockBar::DockBar(std::shared_ptr<RemoteDock> dock, std::shared_ptr<RemoteApps> apps,
                 std::function<std::string()> hostWord, QWidget* parent)
    : QWidget(parent), dock_(std::move(dock)), apps_(std::move(apps)), hostWord_(std::move(hostWord)) {
    setObjectName("dockBar");
    setAttribute(Qt::WA_StyledBackground);
    setFixedHeight(barHeight);
    // Dark whatever the desktop's appearance: a translucent rounded slab over the picture.
    setStyleSheet(
        "#dockBar { background: rgba(36,36,40,200); border: 1px solid rgba(255,255,255,30);"
        " border-radius: 18px; }"
        "#dockBar QLabel { color: rgba(255,255,255,191); font-size: 9pt; }"
        "#dockBar QScrollArea, #dockBar QScrollArea > QWidget > QWidget { background: transparent; }");

    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    row_ = new QWidget(scroll_);
    rowLayout_ = new QHBoxLayout(row_);
    rowLayout_->setContentsMargins(8, 8, 8, 5);
    rowLayout_->setSpacing(6);
    rowLayout_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    scroll_->setWidget(row_);
    // The two ends of the row fade out over 8 points.
    auto* fade = new QGraphicsOpacityEffect(scroll_);
    scroll_->setGraphicsEffect(fade);

    waitingView_ = new QWidget(this);
    auto* waitingLayout = new QVBoxLayout(waitingView_);
    waiting_ = new QProgressBar(waitingView_);
    waiting_->setRange(0, 0);
    waiting_->setTextVisible(false);
    waiting_->setFixedSize(80, 6);
    waiting_->setAccessibleName("Asking for the Dock");
    empty_ = new QLabel("No apps in the Dock", waitingView_);
    empty_->setTextFormat(Qt::PlainText);
    empty_->hide();
    waitingLayout->addWidget(waiting_, 0, Qt::AlignCenter);
    waitingLayout->addWidget(empty_, 0, Qt::AlignCenter);
    wait_ = new QTimer(this);
    wait_->setSingleShot(true);
    wait_->setInterval(waitMs);
    connect(wait_, &QTimer::timeout, this, [this] { waitOver(); });

    allAppsRow_ = new QWidget(this);
    auto* allAppsLayout = new QHBoxLayout(allAppsRow_);
    allAppsLayout->setContentsMargins(0, 0, 0, 0);
    allAppsLayout->setSpacing(0);
    allAppsLayout->addWidget(separator(allAppsRow_));
    auto* button = new AllAppsButton(allAppsRow_);
    allApps_ = button;
    auto* buttonHolder = new QWidget(allAppsRow_);
    auto* holderLayout = new QHBoxLayout(buttonHolder);
    holderLayout->setContentsMargins(4, 8, 12, 5);
    holderLayout->addWidget(button);
    allAppsLayout->addWidget(buttonHolder);
    connect(button, &QAbstractButton::clicked, this, [this] {
        if (apps_) apps_->showAppList();
    });

    // The observers hold the bar by a guarded pointer, so a change that comes after it is
    // destroyed does nothing.
    QPointer<DockBar> self(this);
    watch_ = dock_->observe([self] {
        if (self) self->refresh();
    });
    if (apps_)
        appsWatch_ = apps_->observe([self] {
            if (self) self->refresh();
        });
    refresh();
}

DockBar::~DockBar() = default;

// Replaces the busy bar with the words for an empty Dock. refresh() does not clear waitedLong_, so
// a list that empties later shows the words at once.
void DockBar::waitOver() {
    wait_->stop();
    waitedLong_ = true;
    refresh();
}

void DockBar::refresh() {
    const auto& apps = dock_->apps();
    const bool listing = !apps.empty();
    const bool allApps = listing && apps_ && apps_->hostHasAppList();
    const std::string word = hostWord_ ? hostWord_() : std::string("computer");
    allApps_->setAccessibleName(QString::fromStdString("All apps on the " + word));
    allApps_->setToolTip(
        QString::fromStdString("Every app on the " + word + ": search for one and open it."));
    waitingView_->setVisible(!listing);
    // A running wait is left alone: repeated refreshes with no apps would otherwise push its end
    // back each time. Once waitedLong_ is set, no new wait starts.
    if (listing)
        wait_->stop();
    else if (!waitedLong_ && !wait_->isActive())
        wait_->start();
    waiting_->setVisible(!waitedLong_);
    empty_->setVisible(waitedLong_);
    scroll_->setVisible(listing);
    allAppsRow_->setVisible(allApps);
    if (listing) rebuild();
    // The row's width depends on whether the all-apps button is shown, which may have changed
    // without the bar being resized.
    resizeEvent(nullptr);
}

void DockBar::rebuild() {
    // The icons may have come since the last list, so tiles are made again each time.
    for (auto* tile : tiles_) {
        // The tile may be the one whose click led here and still be emitting, so it is deleted
        // later; hiding it takes it off the bar at once.
        rowLayout_->removeWidget(tile);
        tile->hide();
        tile->deleteLater();
    }
    for (auto* line : separators_) {
        rowLayout_->removeWidget(line);
        line->deleteLater();
    }
    tiles_.clear();
    separators_.clear();
    separatorsBefore_.clear();
    shown_ = dock_->apps();
    for (std::size_t i = 0; i < shown_.size(); ++i) {
        const auto& app = shown_[i];
        // Where the running apps end and the kept ones begin.
        if (i >= 1 && !app.running && shown_[i - 1].running) {
            // With two running apps and then a kept one, i is 2 here: the line goes in before the
            // third tile and separatorsBefore_ holds 2. A list of only running or only kept apps
            // gets no line.
            auto* line = separator(row_);
            rowLayout_->addWidget(line);
            separators_.push_back(line);
            separatorsBefore_.push_back(i);
        }
        QImage icon;
        // With no icon, or data that is not a readable PNG, the image stays null and the tile
        // draws the app's initial.
        if (const auto png = dock_->icon(app.iconKey))
            icon.loadFromData(png->data(), int(png->size()), "PNG");
        auto* tile = new DockTile(app, std::move(icon), row_);
        tile->setContextMenuPolicy(Qt::CustomContextMenu);
        // The click keeps its own copy of the app, while the menu keeps the index, which choose()
        // looks up in shown_ when an item is picked.
        connect(tile, &QAbstractButton::clicked, this, [this, app] { dock_->dock(app, DockAction::open); });
        connect(tile, &QWidget::customContextMenuRequested, this,
                [this, i, tile](const QPoint& at) { showMenu(i, tile->mapToGlobal(at)); });
        rowLayout_->addWidget(tile);
        tiles_.push_back(tile);
    }
}

// Places the children by hand. refresh() passes null to lay them out again, so only a real event
// goes to the base class.
void DockBar::resizeEvent(QResizeEvent* event) {
    if (event) QWidget::resizeEvent(event);
    const int trailing = allAppsRow_->isVisible() ? allAppsWidth : 0;
    // The scroll view is padded by 4 points on each side inside its fade.
    scroll_->setGeometry(4, 0, std::max(0, width() - trailing - 8), height());
    waitingView_->setGeometry(rect());
    allAppsRow_->setGeometry(width() - allAppsWidth, 0, allAppsWidth, height());
    if (auto* fade = static_cast<QGraphicsOpacityEffect*>(scroll_->graphicsEffect())) {
        const double w = std::max(1, scroll_->width());
        QLinearGradient mask(0, 0, w, 0);
        // The stops are fractions of the width: at 400 each fade takes 8 / 400 = 0.02. Below 16
        // the cap of 0.5 keeps the two inner stops from crossing.
        const double edge = std::min(0.5, 8.0 / w);
        mask.setColorAt(0, Qt::transparent);
        mask.setColorAt(edge, Qt::black);
        mask.setColorAt(1 - edge, Qt::black);
        mask.setColorAt(1, Qt::transparent);
        fade->setOpacityMask(QBrush(mask));
    }
}

// The cast relies on rebuild() putting nothing but DockTiles in tiles_. An index past the end
// gives 0.
double DockBar::dotOpacity(std::size_t tile) const {
    if (tile >= tiles_.size()) return 0;
    return static_cast<const DockTile*>(tiles_[tile])->dotOpacity();
}

QStringList DockBar::menuFor(std::size_t tile) const {
    if (tile >= shown_.size()) return {};
    const auto& app = shown_[tile];
    QStringList items{app.running ? bringToFront : openApp};
    if (app.running && app.id != fileManagerID) items << quitApp << forceQuitItem;
    return items;
}

// The menu is worked out again here, since the app may have changed while it was open: Quit picked
// after the app stopped is no longer offered and is ignored.
void DockBar::choose(std::size_t tile, const QString& item) {
    if (tile >= shown_.size() || !menuFor(tile).contains(item)) return;
    // A copy, because the call to the Dock may lead to a rebuild() that replaces shown_.
    const auto app = shown_[tile];
    if (item == bringToFront || item == openApp)
        dock_->dock(app, DockAction::open);
    else if (item == quitApp)
        dock_->dock(app, DockAction::quit);
    else if (item == forceQuitItem)
        askForceQuit(app);
}

void DockBar::showMenu(std::size_t tile, const QPoint& at) {
    if (tile >= shown_.size()) return;
    QMenu menu(this);
    menu.addSection(QString::fromStdString(shown_[tile].name));
    for (const auto& item : menuFor(tile)) {
        QAction* action = menu.addAction(item);
        connect(action, &QAction::triggered, this, [this, tile, item] { choose(tile, item); });
    }
    menu.exec(at);
}

// Asks one question at a time: an earlier box is closed before the new one is made, and each
// deletes itself when closed.
void DockBar::askForceQuit(const DockApp& app) {
    if (confirm_) confirm_->close();
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QString::fromStdString("Force-quit " + app.name + "?"));
    box->setText(QString::fromStdString("Force-quit " + app.name + "?"));
    box->setInformativeText("Anything not saved in it is lost.");
    // The app's name is part of the text; as plain text, markup in it is shown as written.
    box->setTextFormat(Qt::PlainText);
    auto* force = box->addButton("Force Quit", QMessageBox::DestructiveRole);
    box->addButton("Cancel", QMessageBox::RejectRole);
    box->setDefaultButton(qobject_cast<QPushButton*>(box->buttons().last()));
    // open() returns at once, so the handler keeps its own copy of the app for when the answer
    // comes. Only the force button sends anything to the host.
    connect(box, &QMessageBox::buttonClicked, this, [this, app, force](QAbstractButton* pressed) {
        if (pressed == force) dock_->dock(app, DockAction::forceQuit);
    });
    confirm_ = box;
    box->open();
}

} // namespace quorvane::client
