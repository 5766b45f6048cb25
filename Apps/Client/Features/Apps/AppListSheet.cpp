/*
 * Shows a host's apps in a searchable dialog and turns keys, clicks and menu choices into calls on
 * RemoteApps, which holds the list, the query and the pins. Each change there runs refresh, which
 * either rebuilds the rows or only looks again for missing icons. Icon bytes go through a waiting
 * line to the decoder queue and come back to the window's thread as images. Row i of list_ stands
 * for shown_[i], and every lookup by row number rests on that. AppListPresenter makes the sheet
 * and takes it down as RemoteApps says whether it is shown.
 */
#include "Client/Features/Apps/AppListSheet.hpp"

#include "Client/Features/Apps/RemoteApps.hpp"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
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
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <map>

namespace quorvane::client {

namespace {

constexpr int iconSide = 32;
constexpr int rowIconRole = Qt::UserRole + 1;
// The place under the name, for names two apps of the list share.
constexpr int placeRole = Qt::UserRole + 2;

// A row as one item drawn by the list, not a widget of its own: a host's list of thousands of apps is made
// and painted in the time of the rows on screen. The icon, then the name with the place under it in small
// grey type.
class AppRows final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem plain = option;
        initStyleOption(&plain, index);
        // Text and icon are emptied so that the style draws only the row's background, with the
        // highlight set on the item; both are drawn by hand below.
        plain.text.clear();
        plain.icon = QIcon();
        plain.widget->style()->drawControl(QStyle::CE_ItemViewItem, &plain, painter, plain.widget);
        const QRect row = option.rect.adjusted(10, 4, -10, -4);
        const QPixmap icon = index.data(Qt::DecorationRole).value<QPixmap>();
        // Centred in the row: a 44 pixel row loses 4 above and 4 below, and the 32 pixel icon then
        // has (36 - 32) / 2 = 2 left over it.
        painter->drawPixmap(QRect(row.left(), row.top() + (row.height() - iconSide) / 2, iconSide, iconSide),
                            icon);
        QRect texts = row.adjusted(iconSide + 12, 0, 0, 0);
        const QString name = index.data(Qt::DisplayRole).toString();
        const QString place = index.data(placeRole).toString();
        QFont font = option.font;
        QFontMetrics metrics(font);
        const int nameHeight = metrics.height();
        QFont caption = font;
        caption.setPointSizeF(caption.pointSizeF() * 0.85);
        const QFontMetrics captionMetrics(caption);
        // The name, and with a place also a 1 pixel gap and the caption, are centred as one block,
        // so a name without a place sits in the middle of the row.
        const int height = nameHeight + (place.isEmpty() ? 0 : 1 + captionMetrics.height());
        int y = texts.top() + (texts.height() - height) / 2;
        // The list paints its other rows with the same painter, so font and pen are put back
        // afterwards.
        painter->save();
        painter->setFont(font);
        painter->setPen(option.palette.color(QPalette::Text));
        painter->drawText(QRect(texts.left(), y, texts.width(), nameHeight), Qt::AlignLeft | Qt::AlignVCenter,
                          metrics.elidedText(name, Qt::ElideRight, texts.width()));
        if (!place.isEmpty()) {
            y += nameHeight + 1;
            painter->setFont(caption);
            painter->setPen(option.palette.color(QPalette::PlaceholderText));
            // Cut in the middle, so that both the start of the path and its last part stay
            // readable.
            painter->drawText(
                QRect(texts.left(), y, texts.width(), captionMetrics.height()),
                Qt::AlignLeft | Qt::AlignVCenter,
                captionMetrics.elidedText(place, Qt::ElideMiddle, std::min(300, texts.width())));
        }
        painter->restore();
    }
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        // The icon with 6 pixels above and below, 44 in all. The width of 0 keeps a long name from
        // widening the list; paint shortens it instead. Every row must get the same size, because
        // the list is told that its rows are uniform.
        return {0, iconSide + 12};
    }
};

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// An icon not (yet) held: the name's first character on a grey rounded square, drawn once for each
// character (a list of thousands has few of them).
QPixmap placeholder(const std::string& name) {
    static std::map<QString, QPixmap> drawn;
    const QString full = qs(name);
    // An empty name gives an empty text, and all such names share one plain square.
    const QString text = full.isEmpty() ? QString() : full.left(1);
    if (const auto it = drawn.find(text); it != drawn.end()) return it->second;
    // The names come from the host, so the number of different first characters is bounded here.
    // The whole map is dropped at 256 and fills again as rows ask.
    if (drawn.size() >= 256) drawn.clear();
    QPixmap pixmap(iconSide, iconSide);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath square;
    square.addRoundedRect(QRectF(2, 2, iconSide - 4, iconSide - 4), 7, 7);
    painter.fillPath(square, QColor(128, 128, 128, 77));
    painter.setPen(QColor(110, 110, 110));
    painter.drawText(pixmap.rect(), Qt::AlignCenter, text);
    painter.end();
    drawn.emplace(text, pixmap);
    return pixmap;
}

} // namespace

// Shortens a path inside a home folder: "/home/guest/Apps/Draw" becomes "~/Apps/Draw". A path
// elsewhere, or one with nothing after the user's folder such as "/home/guest", comes back
// unchanged.
std::string AppListSheet::place(const std::string& path) {
    static const std::string homes = "/home/";
    if (path.rfind(homes, 0) != 0) return path;
    const auto slash = path.find('/', homes.size());
    if (slash == std::string::npos) return path;
    return "~" + path.substr(slash);
}

AppListSheet::AppListSheet(std::shared_ptr<RemoteApps> apps, std::shared_ptr<platform::DispatchQueue> decoder,
                           QWidget* parent)
    : QDialog(parent), apps_(std::move(apps)), decoder_(std::move(decoder)) {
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
    // Lets eventFilter see the arrow and Return keys before the field does, so the list can be
    // steered while typing goes on.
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
    // An empty range makes the bar a busy indicator with no end value.
    spinner_->setRange(0, 0);
    spinner_->setMaximumWidth(60);
    spinner_->setTextVisible(false);
    status_ = new QLabel(statusRow_);
    status_->setForegroundRole(QPalette::PlaceholderText);
    // The text holds the host's name, which must be shown as it is and not read as markup.
    status_->setTextFormat(Qt::PlainText);
    askAgain_ = new QPushButton("Ask Again", statusRow_);
    statusLayout->addWidget(spinner_);
    statusLayout->addWidget(status_, 1);
    statusLayout->addWidget(askAgain_);
    layout->addWidget(statusRow_);

    list_ = new QListWidget(this);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    // Keeps a click on a row from taking the keyboard away from the search field.
    list_->setFocusPolicy(Qt::NoFocus);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // The list measures one row and uses that size for all, which keeps thousands of rows cheap.
    list_->setUniformItemSizes(true);
    list_->setItemDelegate(new AppRows(list_));
    layout->addWidget(list_, 1);
    // Lies over the rows as a child of the viewport and is in no layout, so refresh and
    // resizeEvent have to set its geometry.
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
    // Buttons in a dialog are auto-default unless told otherwise, and Return could then press
    // Cancel.
    cancel->setAutoDefault(false);
    footerLayout->addWidget(footer_, 1);
    footerLayout->addWidget(cancel);
    layout->addWidget(footerRow);

    connect(cancel, &QPushButton::clicked, this, [this] { apps_->hideAppList(); });
    // Escape rejects the dialog: the model closes the sheet.
    connect(this, &QDialog::rejected, this, [this] { apps_->hideAppList(); });
    connect(askAgain_, &QPushButton::clicked, this, [this] { apps_->askAgain(); });
    // textEdited comes only from the user's typing. The setText in refresh does not raise it, so a
    // query written back is not sent out again.
    connect(search_, &QLineEdit::textEdited, this,
            [this](const QString& text) { apps_->setQuery(text.toStdString()); });
    connect(list_, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { openRow(list_->row(item)); });
    connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { rowsInView(); });
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // A click below the last row finds no item and gives row -1, for which pinChoice returns
        // nothing and no menu opens.
        const int row = list_->row(list_->itemAt(at));
        const std::string choice = pinChoice(row);
        if (choice.empty()) return;
        QMenu menu(this);
        connect(menu.addAction(qs(choice)), &QAction::triggered, this, [this, row] { togglePin(row); });
        menu.exec(list_->viewport()->mapToGlobal(at));
    });

    watch_ = apps_->observe([this] { refresh(); });
    // Shows the present state at once instead of waiting for the next change.
    refresh();
    search_->setFocus();
}

AppListSheet::~AppListSheet() {
    // Decodes still waiting in the decoder are skipped when their turn comes.
    alive_.reset();
}

// The order of the checks decides the message. Before a list has come the status row speaks and
// this stays empty; a locked host is named before the search is blamed; and a query that folds to
// nothing does not count as a search.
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
    // Set only when it differs, because setText moves the cursor to the end, which would disturb
    // someone typing in the middle.
    if (qs(apps_->query()) != search_->text()) search_->setText(qs(apps_->query()));

    auto pinned = apps_->pinnedIDs();
    // A rebuild also asks for icons, so newly arrived ones need a pass of their own only when
    // list, query and pins are unchanged.
    if (apps != lastApps_ || apps_->query() != lastQuery_ || pinned != lastPinned_) {
        // A new query starts again at its first match. When only the list or the pins change, the
        // row number is kept.
        if (apps_->query() != lastQuery_) highlighted_ = 0;
        lastApps_ = apps;
        lastQuery_ = apps_->query();
        // Stored before rebuild, which reads the pins from here.
        lastPinned_ = std::move(pinned);
        rebuild();
    } else if (apps_->iconsArrived() != lastIcons_) {
        paintIcons();
    }
    lastIcons_ = apps_->iconsArrived();
    const std::string empty = emptyText();
    empty_->setText(qs(empty));
    empty_->setVisible(!empty.empty());
    empty_->setGeometry(list_->viewport()->rect());
}

void AppListSheet::rebuild() {
    shown_ = apps_->matches();
    // A place is shown for names that two apps of the whole list share.
    std::map<std::string, int> names;
    std::set<std::string> keys;
    for (const auto& app : apps_->apps().value_or(std::vector<InstalledApp>{})) {
        ++names[app.name];
        keys.insert(app.iconKey);
    }
    // Icons drawn are kept for the apps of the list only.
    std::erase_if(drawn_, [&](const auto& drawn) { return !keys.count(drawn.first); });
    // The rows are made again below, asking again for what they still wait for.
    waitingIcons_.clear();
    // iconsInDecoder_ is not reset, as decodes under way still come back and count down. If such a
    // key is asked for again below, the first result to arrive is used and a later one for the
    // same key is ignored.
    decoding_.clear();
    list_->clear();
    for (std::size_t i = 0; i < shown_.size(); ++i) {
        const auto& app = shown_[i];
        auto* item = new QListWidgetItem(list_);
        std::string label = app.name;
        item->setText(qs(app.name));
        if (lastPinned_.count(app.id)) {
            item->setText(qs(app.name + "  \u2022  Pinned"));
            label += ", pinned";
        }
        if (names[app.name] > 1) {
            const std::string where = place(app.path);
            item->setData(placeRole, qs(where));
            item->setToolTip(qs(where));
            label += ", " + where;
        }
        const auto icon = iconOf(app);
        item->setData(Qt::DecorationRole, icon ? *icon : placeholder(app.name));
        // What a screen reader is given, with the parts in this order: "Draw, pinned,
        // ~/Apps/Draw".
        item->setData(Qt::AccessibleTextRole, qs(label));
        item->setData(rowIconRole, int(i));
    }
    // Keeps the highlight within the new rows: 9 with 4 rows left becomes 3. With no rows it
    // becomes 0, which setHighlighted accepts.
    setHighlighted(std::min<int>(highlighted_, std::max<int>(0, int(shown_.size()) - 1)));
    // New rows can come into view without any scrolling, so they are reported here too.
    rowsInView();
}

// Returns the icon if it is already drawn; otherwise puts it in the waiting line and returns
// nothing, and iconDecoded fills the row in later. decoding_ holds each key that is waiting or in
// the decoder, so two rows with the same key cause one decode.
std::optional<QPixmap> AppListSheet::iconOf(const InstalledApp& app) {
    if (const auto it = drawn_.find(app.iconKey); it != drawn_.end()) return it->second;
    if (!decoding_.insert(app.iconKey).second) return std::nullopt;
    waitingIcons_.emplace_back(app.iconKey, app.name);
    decodeNext();
    return std::nullopt;
}

// A host's icons are decoded on the app icons' queue, a list of hundreds of them too: the window goes
// on answering while they come, only the icon's size is kept, and no more than a few of the host's bytes
// wait in the decoder at once.
void AppListSheet::decodeNext() {
    constexpr int mostDecoding = 4;
    // Each pass takes one name off the line, whether or not its bytes have come, so the loop ends.
    while (iconsInDecoder_ < mostDecoding && !waitingIcons_.empty()) {
        // Named, not bound: a lambda may not capture a structured binding before C++20's later compilers.
        std::string key = std::move(waitingIcons_.front().first);
        std::string name = std::move(waitingIcons_.front().second);
        waitingIcons_.pop_front();
        auto png = apps_->icon(key);
        if (!png) {
            // Not come yet: the row asks again as icons arrive.
            decoding_.erase(key);
            continue;
        }
        ++iconsInDecoder_;
        // On the decoder's queue `this` is only carried along, not used. The queued call is given
        // to qApp because the sheet may be gone by then, and it looks at `alive` on the window's
        // thread, where the sheet is also destroyed, so the sheet cannot vanish between the check
        // and the call.
        decoder_->async(
            [this, alive = std::weak_ptr<char>(alive_), key, name, png = std::move(*png)]() mutable {
                if (alive.expired()) return;
                // A QImage can be worked on away from the window's thread, unlike a QPixmap, which
                // is made later in iconDecoded. If loading fails the image stays null and is still
                // sent back, so that the count goes down.
                QImage image;
                if (image.loadFromData(png.data(), int(png.size()), "PNG"))
                    image = image.scaled(iconSide, iconSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
                // The bytes go back to be freed where they were made: freed on this thread, a flood of them
                // left the window's heap holding a hundred megabytes it could not give back.
                QMetaObject::invokeMethod(
                    qApp,
                    [this, alive, key, name, image, png = std::move(png)] {
                        if (alive.lock()) iconDecoded(key, name, image);
                    },
                    Qt::QueuedConnection);
            });
    }
}

void AppListSheet::iconDecoded(const std::string& key, const std::string& name, const QImage& image) {
    // Counted down for each result, wanted or not. If a dropped one were left out, its place would
    // stay taken, and after four of them no icon would be decoded.
    --iconsInDecoder_;
    // Nothing is erased when a rebuild has forgotten the key or an earlier result has already
    // served it; the image is then dropped.
    if (decoding_.erase(key)) {
        // An icon that does not decode is drawn as an icon that never came.
        const QPixmap drawn = image.isNull() ? placeholder(name) : QPixmap::fromImage(image);
        // A placeholder is stored as well, so an icon that cannot be decoded is not tried again
        // for as long as drawn_ keeps its key.
        drawn_.insert_or_assign(key, drawn);
        for (int i = 0; i < list_->count() && std::size_t(i) < shown_.size(); ++i)
            if (shown_[std::size_t(i)].iconKey == key) list_->item(i)->setData(Qt::DecorationRole, drawn);
    }
    // The place just freed goes to the next waiting icon.
    decodeNext();
}

void AppListSheet::paintIcons() {
    // Only the rows still waiting for their icon look again: the rest have theirs.
    for (int i = 0; i < list_->count() && std::size_t(i) < shown_.size(); ++i) {
        const auto& app = shown_[std::size_t(i)];
        if (drawn_.count(app.iconKey)) continue;
        if (const auto drawn = iconOf(app)) list_->item(i)->setData(Qt::DecorationRole, *drawn);
    }
}

// Tells RemoteApps about each row that is at least partly visible. It runs on every scroll, resize
// and rebuild, so the same app is reported many times.
void AppListSheet::rowsInView() {
    const QRect view = list_->viewport()->rect();
    // rebuild replaces shown_ before it replaces the rows, so both lengths bound the loop.
    for (int i = 0; i < list_->count() && std::size_t(i) < shown_.size(); ++i)
        if (list_->visualItemRect(list_->item(i)).intersects(view))
            apps_->rowAppeared(shown_[std::size_t(i)]);
}

// Goes over all rows, so the old highlight is cleared in the same pass that sets the new one. A
// row outside the list, such as 0 in an empty one, highlights nothing and does not scroll.
void AppListSheet::setHighlighted(int row) {
    highlighted_ = row;
    const QColor accent = palette().color(QPalette::Highlight);
    for (int i = 0; i < list_->count(); ++i) {
        QColor background = Qt::transparent;
        if (i == row) {
            background = accent;
            // Kept faint because paint draws the name in the ordinary text colour on the
            // highlighted row too.
            background.setAlphaF(0.18f);
        }
        list_->item(i)->setBackground(background);
        list_->item(i)->setSelected(i == row);
    }
    if (row >= 0 && row < list_->count())
        list_->scrollToItem(list_->item(row), QAbstractItemView::EnsureVisible);
}

// Returns the menu's text for the row, or an empty string when there is no such row or pinning is
// not possible. Callers take the empty string as "do nothing".
std::string AppListSheet::pinChoice(int row) const {
    if (row < 0 || std::size_t(row) >= shown_.size() || !apps_->canPin()) return {};
    return apps_->pinned(shown_[std::size_t(row)]) ? "Unpin" : "Pin to the Top";
}

void AppListSheet::togglePin(int row) {
    // Checked again, since the list can have become shorter while the menu was open.
    if (pinChoice(row).empty()) return;
    const auto& app = shown_[std::size_t(row)];
    apps_->setPinned(app, !apps_->pinned(app));
}

void AppListSheet::openRow(int row) {
    // Return in an empty list comes here with row 0 and stops at this check.
    if (row < 0 || std::size_t(row) >= shown_.size()) return;
    apps_->openApp(shown_[std::size_t(row)]);
}

// Returning true keeps a key from the field and the dialog; letters, Escape and the rest go on as
// usual. The highlight stops at both ends: with 5 rows, Down on row 4 stays on 4.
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

void AppListSheet::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    empty_->setGeometry(list_->viewport()->rect());
    // A taller window uncovers rows without a scroll.
    rowsInView();
}

AppListPresenter::AppListPresenter(std::shared_ptr<RemoteApps> apps,
                                   std::shared_ptr<platform::DispatchQueue> decoder, QWidget* parent)
    : apps_(std::move(apps)), decoder_(std::move(decoder)), parent_(parent) {
    watch_ = apps_->observe([this] { follow(); });
    // Opens the sheet at once if it is already wanted when the presenter is made.
    follow();
}

AppListPresenter::~AppListPresenter() {
    delete sheet_;
}

void AppListPresenter::follow() {
    if (apps_->shown() && !sheet_) {
        sheet_ = new AppListSheet(apps_, decoder_, parent_);
        // The presenter deletes the sheet itself, so closing must not do it and leave sheet_
        // pointing at nothing.
        sheet_->setAttribute(Qt::WA_DeleteOnClose, false);
        // open() returns at once, unlike exec(), so this observer call is not held up while the
        // sheet is up.
        sheet_->open();
    } else if (!apps_->shown() && sheet_) {
        auto* sheet = sheet_;
        // Emptied before hiding, so a further call of follow during the hide finds no sheet to
        // take down a second time.
        sheet_ = nullptr;
        sheet->hide();
        // The change may come from the sheet's own Cancel button or Escape, so the sheet has to
        // outlive the handler still running in it.
        sheet->deleteLater();
    }
}

} // namespace quorvane::client
