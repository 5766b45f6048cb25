/*
 * Draws a searchable list of apps as a sheet, and opens or closes that sheet with the model.
 * RemoteApps holds the state: typing, clicks, Return and pin choices call into it, and its
 * observer leads back to refresh, which compares the model with the last drawn values. A change of
 * apps, query or pins rebuilds the rows, while newly arrived icons alone only repaint them. shown_
 * keeps the matches in row order, so list row i stands for shown_[i] in all the row methods.
 * AppListPresenter follows the model's shown state and creates or removes the sheet to match.
 */
#include "Client/Views/AppListSheet.hpp"

#include "Client/Model/RemoteApps.hpp"

#include <QAction>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include <map>

namespace quorvane::client {

namespace {

constexpr int iconSide = 32;
constexpr int rowIconRole = Qt::UserRole + 1;

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// An icon not (yet) held: the name's first character on a grey rounded square.
QPixmap placeholder(const std::string& name) {
    QPixmap pixmap(iconSide, iconSide);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath square;
    square.addRoundedRect(QRectF(2, 2, iconSide - 4, iconSide - 4), 7, 7);
    painter.fillPath(square, QColor(128, 128, 128, 77));
    painter.setPen(QColor(110, 110, 110));
    const QString text = qs(name);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, text.isEmpty() ? QString() : text.left(1));
    return pixmap;
}

// Falls back to the placeholder both when the model holds no icon for the key and when the bytes
// do not decode as PNG. A decoded image is forced to the 32 by 32 square, whatever its own
// proportions.
QPixmap iconOf(RemoteApps& apps, const InstalledApp& app) {
    if (const auto png = apps.icon(app.iconKey)) {
        QImage image;
        if (image.loadFromData(png->data(), int(png->size()), "PNG"))
            return QPixmap::fromImage(
                image.scaled(iconSide, iconSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    }
    return placeholder(app.name);
}

} // namespace

// Shortens a path below a home directory: in "/home/ana/apps" the search for a slash starts at
// index 6, finds the one at 9, and the result is "~/apps". A path outside "/home/", or one with
// nothing after the user's directory such as "/home/ana", comes back unchanged.
std::string AppListSheet::place(const std::string& path) {
    static const std::string homes = "/home/";
    if (path.rfind(homes, 0) != 0) return path;
    const auto slash = path.find('/', homes.size());
    if (slash == std::string::npos) return path;
    return "~" + path.substr(slash);
}

AppListSheet::AppListSheet(std::shared_ptr<RemoteApps> apps, QWidget* parent)
    : QDialog(parent), apps_(std::move(apps)) {
    setWindowTitle("Apps");
    setMinimumSize(380, 420);
    resize(420, 520);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* searchRow = new QWidget(this);
    auto* searchLayout = new QHBoxLayout(searchRow);
    searchLayout->setContentsMargins(12, 12, 12, 12);
    searchLayout->setSpacing(8);
    auto* glass = new QLabel(QString::fromUtf8("\u2315"), searchRow);
    glass->setForegroundRole(QPalette::PlaceholderText);
    search_ = new QLineEdit(searchRow);
    search_->setPlaceholderText("Search apps");
    search_->setFrame(false);
    QFont big = search_->font();
    big.setPointSizeF(big.pointSizeF() * 1.25);
    search_->setFont(big);
    // The search field keeps the keyboard focus and the list takes none, so this filter is how the
    // arrow keys and Return reach the rows.
    search_->installEventFilter(this);
    searchLayout->addWidget(glass);
    searchLayout->addWidget(search_, 1);
    layout->addWidget(searchRow);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);

    statusRow_ = new QWidget(this);
    auto* statusLayout = new QHBoxLayout(statusRow_);
    statusLayout->setContentsMargins(12, 8, 12, 8);
    spinner_ = new QProgressBar(statusRow_);
    // An equal minimum and maximum of 0 turns the bar into Qt's busy indicator, since there is no
    // progress to measure.
    spinner_->setRange(0, 0);
    spinner_->setMaximumWidth(60);
    spinner_->setTextVisible(false);
    status_ = new QLabel(statusRow_);
    status_->setForegroundRole(QPalette::PlaceholderText);
    status_->setTextFormat(Qt::PlainText);
    askAgain_ = new QPushButton("Ask Again", statusRow_);
    statusLayout->addWidget(spinner_);
    statusLayout->addWidget(status_, 1);
    statusLayout->addWidget(askAgain_);
    layout->addWidget(statusRow_);

    list_ = new QListWidget(this);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setFocusPolicy(Qt::NoFocus);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    layout->addWidget(list_, 1);
    // A child of the viewport and in no layout, so the message lies over the list area. Its
    // geometry has to be set by hand, which refresh and resizeEvent do.
    empty_ = new QLabel(list_->viewport());
    empty_->setObjectName("empty");
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setTextFormat(Qt::PlainText);
    empty_->setWordWrap(true);
    empty_->setForegroundRole(QPalette::PlaceholderText);

    auto* line2 = new QFrame(this);
    line2->setFrameShape(QFrame::HLine);
    line2->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line2);
    auto* footerRow = new QWidget(this);
    auto* footerLayout = new QHBoxLayout(footerRow);
    footerLayout->setContentsMargins(10, 10, 10, 10);
    footer_ = new QLabel(footerRow);
    footer_->setTextFormat(Qt::PlainText);
    footer_->setWordWrap(true);
    footer_->setForegroundRole(QPalette::PlaceholderText);
    QFont caption = footer_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    footer_->setFont(caption);
    auto* cancel = new QPushButton("Cancel", footerRow);
    cancel->setAutoDefault(false);
    footerLayout->addWidget(footer_, 1);
    footerLayout->addWidget(cancel);
    layout->addWidget(footerRow);

    connect(cancel, &QPushButton::clicked, this, [this] { apps_->hideAppList(); });
    // Escape rejects the dialog: the model closes the sheet.
    connect(this, &QDialog::rejected, this, [this] { apps_->hideAppList(); });
    connect(askAgain_, &QPushButton::clicked, this, [this] { apps_->askAgain(); });
    // textEdited fires for the user's typing but not for setText, so refresh can write the model's
    // query into the field without sending it back to the model.
    connect(search_, &QLineEdit::textEdited, this,
            [this](const QString& text) { apps_->setQuery(text.toStdString()); });
    connect(list_, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { openRow(list_->row(item)); });
    connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { rowsInView(); });
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    // A click below the last row finds no item and gives row -1, for which pinChoice is empty, so
    // no menu opens.
    connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const int row = list_->row(list_->itemAt(at));
        const std::string choice = pinChoice(row);
        if (choice.empty()) return;
        QMenu menu(this);
        connect(menu.addAction(qs(choice)), &QAction::triggered, this, [this, row] { togglePin(row); });
        menu.exec(list_->viewport()->mapToGlobal(at));
    });

    watch_ = apps_->observe([this] { refresh(); });
    refresh();
    search_->setFocus();
}

AppListSheet::~AppListSheet() = default;

// The order of the tests decides the message. Nothing is said while the list has not arrived or
// rows are shown; a locked host comes before a fruitless search, since its empty list says nothing
// about the query. The query is tested after folding, so one that folds to nothing counts as no
// search.
std::string AppListSheet::emptyText() const {
    if (!apps_->apps() || !shown_.empty()) return {};
    if (apps_->hostLocked()) return apps_->host() + " is locked\nUnlock it to see its apps.";
    if (!AppSearch::fold(apps_->query()).empty()) return "No results for \u201c" + apps_->query() + "\u201d";
    return "No apps\n" + apps_->host() + " did not list any apps.";
}

void AppListSheet::refresh() {
    const auto& apps = apps_->apps();
    const std::string& host = apps_->host();
    statusRow_->setVisible(!apps);
    spinner_->setVisible(!apps_->noAnswer());
    askAgain_->setVisible(apps_->noAnswer());
    status_->setText(apps_->noAnswer() ? qs(host + " did not answer.") : qs("Asking " + host + "\u2026"));
    footer_->setText(qs("Click an app to open it on " + host + ". Return opens the one highlighted."));
    // Written only on a difference, because setText moves the cursor to the end and would disturb
    // typing in the middle of the query.
    if (qs(apps_->query()) != search_->text()) search_->setText(qs(apps_->query()));

    auto pinned = apps_->pinnedIDs();
    // Rebuilding replaces all the row widgets, so it is kept for changes that can alter the rows
    // or their texts. Other notices from the model leave the rows standing.
    if (apps != lastApps_ || apps_->query() != lastQuery_ || pinned != lastPinned_) {
        // A new query starts again at the top row. When only the apps or pins change, the row
        // number is kept and rebuild clamps it.
        if (apps_->query() != lastQuery_) highlighted_ = 0;
        lastApps_ = apps;
        lastQuery_ = apps_->query();
        lastPinned_ = std::move(pinned);
        rebuild();
    } else if (apps_->iconsArrived() != lastIcons_) {
        paintIcons();
    }
    // Recorded after either branch, since a rebuild draws the current icons too and needs no
    // repaint after it.
    lastIcons_ = apps_->iconsArrived();
    const std::string empty = emptyText();
    empty_->setText(qs(empty));
    empty_->setVisible(!empty.empty());
    empty_->setGeometry(list_->viewport()->rect());
}

// Takes a fresh copy of the matches and makes one list item for each, in the same order. Rows and
// shown_ must change together here, because clicks, pins, icons and the highlight find their app
// by row number alone.
void AppListSheet::rebuild() {
    shown_ = apps_->matches();
    // A place is shown for names that two apps of the whole list share.
    std::map<std::string, int> names;
    // Counted over the whole list, not the matches: if two apps are called "Notes" and the search
    // leaves one of them, its count is still 2 and its place stays visible.
    for (const auto& app : apps_->apps().value_or(std::vector<InstalledApp>{}))
        ++names[app.name];
    list_->clear();
    for (std::size_t i = 0; i < shown_.size(); ++i) {
        const auto& app = shown_[i];
        auto* item = new QListWidgetItem(list_);
        auto* row = new QWidget;
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(10, 4, 10, 4);
        rowLayout->setSpacing(12);
        auto* icon = new QLabel(row);
        icon->setFixedSize(iconSide, iconSide);
        icon->setPixmap(iconOf(*apps_, app));
        icon->setObjectName("icon");
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto* name = new QLabel(qs(app.name), row);
        name->setTextFormat(Qt::PlainText);
        texts->addWidget(name);
        std::string label = app.name;
        if (lastPinned_.count(app.id)) {
            name->setText(qs(app.name + "  \u2022  Pinned"));
            label += ", pinned";
        }
        if (names[app.name] > 1) {
            const std::string where = place(app.path);
            auto* placeLabel = new QLabel(row);
            placeLabel->setTextFormat(Qt::PlainText);
            QFont caption = placeLabel->font();
            caption.setPointSizeF(caption.pointSizeF() * 0.85);
            placeLabel->setFont(caption);
            placeLabel->setForegroundRole(QPalette::PlaceholderText);
            // Cut in the middle to fit 300 pixels, which keeps the start and the end of the path
            // readable. The tooltip and the accessible name carry it whole.
            placeLabel->setText(QFontMetrics(caption).elidedText(qs(where), Qt::ElideMiddle, 300));
            placeLabel->setToolTip(qs(where));
            texts->addWidget(placeLabel);
            label += ", " + where;
        }
        rowLayout->addWidget(icon);
        rowLayout->addLayout(texts, 1);
        row->setAccessibleName(qs(label));
        item->setData(rowIconRole, int(i));
        // The item does not take its size from the widget laid over it, so the height is given
        // here: 32 + 12 = 44 pixels, enough for the icon and its 4 pixel margins above and below.
        // The width of 0 asks for no horizontal room of its own.
        item->setSizeHint(QSize(0, iconSide + 12));
        list_->setItemWidget(item, row);
    }
    // Keeps the highlight on a row that exists: row 5 with three matches becomes min(5, 2) = 2.
    // With no matches it becomes 0, and setHighlighted then finds no row to paint or scroll to.
    setHighlighted(std::min<int>(highlighted_, std::max<int>(0, int(shown_.size()) - 1)));
    rowsInView();
}

// Finds each icon label by the object name rebuild gave it and changes only its pixmap, so the
// scroll position and the highlight stay as they are.
void AppListSheet::paintIcons() {
    for (int i = 0; i < list_->count() && std::size_t(i) < shown_.size(); ++i)
        if (auto* row = list_->itemWidget(list_->item(i)))
            if (auto* icon = row->findChild<QLabel*>("icon"))
                icon->setPixmap(iconOf(*apps_, shown_[std::size_t(i)]));
}

// Tells the model which apps are at least partly visible. It runs after a rebuild, a scroll and a
// resize, so the same app can be reported many times.
void AppListSheet::rowsInView() {
    const QRect view = list_->viewport()->rect();
    for (int i = 0; i < list_->count() && std::size_t(i) < shown_.size(); ++i)
        if (list_->visualItemRect(list_->item(i)).intersects(view))
            apps_->rowAppeared(shown_[std::size_t(i)]);
}

// Repaints the background of every row, which also clears the previous highlight. The accent
// colour is thinned to 18 percent so the row's text stays readable over it.
void AppListSheet::setHighlighted(int row) {
    highlighted_ = row;
    const QColor accent = palette().color(QPalette::Highlight);
    for (int i = 0; i < list_->count(); ++i) {
        QColor background = Qt::transparent;
        if (i == row) {
            background = accent;
            background.setAlphaF(0.18f);
        }
        list_->item(i)->setBackground(background);
        list_->item(i)->setSelected(i == row);
    }
    if (row >= 0 && row < list_->count())
        list_->scrollToItem(list_->item(row), QAbstractItemView::EnsureVisible);
}

// An empty result means that the row has no pin action, either because it is out of range or
// because the model cannot pin. The context menu and togglePin both use it as their test.
std::string AppListSheet::pinChoice(int row) const {
    if (row < 0 || std::size_t(row) >= shown_.size() || !apps_->canPin()) return {};
    return apps_->pinned(shown_[std::size_t(row)]) ? "Unpin" : "Pin to the Top";
}

void AppListSheet::togglePin(int row) {
    if (pinChoice(row).empty()) return;
    const auto& app = shown_[std::size_t(row)];
    apps_->setPinned(app, !apps_->pinned(app));
}

// The range check also covers Return on an empty list, where highlighted_ is 0 but no row 0
// exists.
void AppListSheet::openRow(int row) {
    if (row < 0 || std::size_t(row) >= shown_.size()) return;
    apps_->openApp(shown_[std::size_t(row)]);
}

// Returning true consumes the key. Otherwise Return would go on from the field to the dialog,
// which may press a default button. Up and Down stop at the ends instead of wrapping, and other
// keys, Escape among them, pass through.
bool AppListSheet::eventFilter(QObject* watched, QEvent* event) {
    if (watched == search_ && event->type() == QEvent::KeyPress) {
        const auto key = static_cast<QKeyEvent*>(event)->key();
        const int last = std::max<int>(0, int(shown_.size()) - 1);
        if (key == Qt::Key_Down) {
            setHighlighted(std::min(highlighted_ + 1, last));
            return true;
        }
        if (key == Qt::Key_Up) {
            setHighlighted(std::max(highlighted_ - 1, 0));
            return true;
        }
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            openRow(highlighted_);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// A taller list can bring rows into view without any scrolling, so they are reported here as well.
void AppListSheet::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    empty_->setGeometry(list_->viewport()->rect());
    rowsInView();
}

// Calls follow once by hand, so a list that the model already shows gets its sheet without waiting
// for the next change.
AppListPresenter::AppListPresenter(std::shared_ptr<RemoteApps> apps, QWidget* parent)
    : apps_(std::move(apps)), parent_(parent) {
    watch_ = apps_->observe([this] { follow(); });
    follow();
}

AppListPresenter::~AppListPresenter() {
    delete sheet_;
}

// Acts only when the model and the sheet disagree, so repeated notices do nothing. sheet_ is
// cleared before hiding, so a nested call finds no sheet to close again. Deletion is deferred
// because this can run inside the sheet's own Cancel or Escape handler.
void AppListPresenter::follow() {
    if (apps_->shown() && !sheet_) {
        sheet_ = new AppListSheet(apps_, parent_);
        sheet_->setAttribute(Qt::WA_DeleteOnClose, false);
        sheet_->open();
    } else if (!apps_->shown() && sheet_) {
        auto* sheet = sheet_;
        sheet_ = nullptr;
        sheet->hide();
        sheet->deleteLater();
    }
}

} // namespace quorvane::client
