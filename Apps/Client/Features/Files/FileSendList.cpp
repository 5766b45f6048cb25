/*
 * Shows the file send queue as a dialog and opens that dialog when the model asks for it. The
 * queue's notifications run refresh(), which throws all rows away and builds them again from the
 * queue's items and history, so no row is updated in place. Stop, retry and remove act on the
 * queue and leave the rows to the next refresh. FileListPresenter watches FileTransfers in the
 * same way: follow() creates the sheet or takes it down to match showFileList(), and closing the
 * sheet only clears that flag.
 */
#include "Client/Features/Files/FileSendList.hpp"

#include "Client/Features/Files/FileTransfers.hpp"
#include "Client/Features/Files/RemoteFileBrowser.hpp"

#include <QDesktopServices>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace quorvane::client {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

std::string direction(const FileSendQueue::Item& item) {
    return item.remotePath ? "from" : "to";
}

} // namespace

void revealFile(const std::filesystem::path& file) {
    revealFiles({file});
}

std::string FileSendList::lineFor(const FileSendQueue::Item& item) {
    // While bytes move, the line counts them. lockedSince is looked at only for an item that is
    // not sending, so a new attempt after a lock shows its progress again.
    if (item.state == FileSendQueue::Item::State::sending)
        return fileSizeText(item.done) + " of " + fileSizeText(item.size) + ", " + direction(item) + " " +
               item.host;
    if (item.lockedSince) return "Waiting for " + item.host + " to be unlocked";
    return fileSizeText(item.size) + ", waiting, " + direction(item) + " " + item.host;
}

std::string FileSendList::lineFor(const FileRecord& record, bool fileStillThere) {
    // The record's date counts seconds from 2001, so it is shifted to 1970 before dateText() gets
    // it.
    const std::string date = dateText(record.date + FileRecord::secondsFrom1970To2001);
    if (record.failure) {
        if (record.stopped()) return "Stopped, " + date;
        return *record.failure + " " + date;
    }
    // Named only when the file was saved under another name, such as "a 2.txt" for "a.txt".
    const std::string as =
        record.savedAs && *record.savedAs != record.name ? " as " + *record.savedAs : std::string();
    if (!record.incoming)
        return fileSizeText(record.size) + ", to Downloads/Quorvane on " + record.host + as + ", " + date;
    return fileSizeText(record.size) + ", from " + record.host + ", " + date +
           (fileStillThere ? as : std::string(". No longer in Downloads, in the Quorvane folder"));
}

FileSendList::FileSendList(std::shared_ptr<FileSendQueue> queue, QWidget* parent)
    : QDialog(parent), queue_(std::move(queue)) {
    setWindowTitle("Files");
    setMinimumSize(480, 420);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    list_ = new QListWidget(this);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(list_, 1);
    auto* bar = new QWidget(this);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(10, 10, 10, 10);
    clear_ = new QPushButton("Clear History", bar);
    // Push buttons in a dialog are auto-default and could take the Enter key; Done is to keep it.
    clear_->setAutoDefault(false);
    auto* done = new QPushButton("Done", bar);
    done->setDefault(true);
    barLayout->addWidget(clear_);
    barLayout->addStretch(1);
    barLayout->addWidget(done);
    layout->addWidget(bar);
    connect(done, &QPushButton::clicked, this, [this] { accept(); });
    connect(clear_, &QPushButton::clicked, this, [this] {
        QMessageBox ask(
            QMessageBox::Question, "Clear History",
            "The list of files sent and received is deleted, and so are the copies the app kept of "
            "files that could not be sent.",
            QMessageBox::Cancel, this);
        auto* confirm = ask.addButton("Clear History", QMessageBox::DestructiveRole);
        ask.exec();
        // Cancel, Escape and closing the box all leave clickedButton() at something other than
        // confirm, and the history stays.
        if (ask.clickedButton() == confirm) queue_->clearHistory();
    });
    watch_ = queue_->observe([this] { refresh(); });
    refresh();
}

FileSendList::~FileSendList() = default;

void FileSendList::addSection(const QString& title) {
    auto* item = new QListWidgetItem(title, list_);
    QFont bold = list_->font();
    bold.setBold(true);
    item->setFont(bold);
    // A heading has no row widget, which is how shownRows() tells it from a transfer.
    item->setFlags(Qt::NoItemFlags);
    // Its own height: beside the rows' widgets the list would give the heading a row's plain height and
    // cut its bold letters.
    item->setSizeHint(QSize(0, QFontMetrics(bold).height() + 14));
}

namespace {

// One row: the direction arrow, the name over its line, and what goes at the end.
QWidget* rowWidget(QWidget* parent, bool incoming, const std::string& name, const std::string& line,
                   const QString& lineStyle, QWidget** trailingParent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(10, 4, 10, 4);
    layout->setSpacing(10);
    auto* arrow = new QLabel(QString::fromUtf8(incoming ? "\u2b07" : "\u2b06"), row);
    arrow->setForegroundRole(QPalette::PlaceholderText);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    auto* title = new QLabel(row);
    // Plain text keeps a file name with tags in it from being rendered as markup.
    title->setTextFormat(Qt::PlainText);
    // Cut in the middle at 300 pixels, so that both the start of a long name and its extension
    // stay readable.
    title->setText(title->fontMetrics().elidedText(qs(name), Qt::ElideMiddle, 300));
    auto* detail = new QLabel(qs(line), row);
    detail->setTextFormat(Qt::PlainText);
    detail->setWordWrap(true);
    QFont caption = detail->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    detail->setFont(caption);
    detail->setStyleSheet(lineStyle);
    column->addWidget(title);
    column->addWidget(detail);
    layout->addWidget(arrow);
    layout->addLayout(column, 1);
    *trailingParent = row;
    return row;
}

// Puts a finished row into the list. The size hint is read here once, so a row must have all its
// buttons and labels before it is placed; the list owns the widget from then on.
void place(QListWidget* list, QWidget* row) {
    auto* item = new QListWidgetItem(list);
    item->setFlags(Qt::ItemIsEnabled);
    item->setSizeHint(row->sizeHint());
    list->setItemWidget(item, row);
}

} // namespace

void FileSendList::addItemRow(const FileSendQueue::Item& item) {
    QWidget* parent = nullptr;
    auto* row =
        rowWidget(list_, bool(item.remotePath), item.name, lineFor(item), "color: palette(mid);", &parent);
    auto* layout = static_cast<QHBoxLayout*>(row->layout());
    if (item.state == FileSendQueue::Item::State::sending) {
        auto* bar = new QProgressBar(row);
        bar->setFixedWidth(60);
        bar->setTextVisible(false);
        // Thousandths and not bytes, as the bar counts in int: 3 GB of 4 GB gives 750. An empty
        // file stays at 0 instead of dividing by zero.
        bar->setRange(0, 1000);
        bar->setValue(item.size == 0 ? 0 : int(1000.0 * double(item.done) / double(item.size)));
        layout->addWidget(bar);
    }
    auto* stop = new QToolButton(row);
    stop->setText(QString::fromUtf8("\u2715"));
    stop->setAutoRaise(true);
    stop->setToolTip(qs("Stop " + item.name));
    stop->setAccessibleName(qs("Stop " + item.name));
    // Copied, since the item belongs to the queue and may be gone by the time of the click.
    const std::uint32_t id = item.id;
    connect(stop, &QToolButton::clicked, this, [this, id] { queue_->cancel(id); });
    layout->addWidget(stop);
    place(list_, row);
}

// The row ends with the first of these that applies: a button to the file if it is in Downloads, a
// check mark if it was saved but is not there (as after a send), a retry button, or a warning. A
// stopped transfer that cannot be tried again gets none of them.
void FileSendList::addRecordRow(const FileRecord& record) {
    const auto file = queue_->fileOf(record);
    const bool failed = record.failure && !record.stopped();
    QWidget* parent = nullptr;
    auto* row = rowWidget(list_, record.incoming, record.name, lineFor(record, bool(file)),
                          failed ? "color: #c0392b;" : "color: palette(mid);", &parent);
    auto* layout = static_cast<QHBoxLayout*>(row->layout());
    const QString again = record.incoming ? "Get it again" : "Send it again";
    if (file) {
        auto* show = new QPushButton("Show in Folder", row);
        show->setAutoDefault(false);
        connect(show, &QPushButton::clicked, this, [path = *file] { revealFile(path); });
        layout->addWidget(show);
    } else if (record.savedAs) {
        auto* check = new QLabel(QString::fromUtf8("\u2714"), row);
        check->setStyleSheet("color: #2e9d45;");
        check->setAccessibleName("Saved");
        layout->addWidget(check);
    } else if (FileSendQueue::canTryAgain(record)) {
        auto* retryButton = new QToolButton(row);
        retryButton->setText(QString::fromUtf8("\u21bb"));
        retryButton->setAutoRaise(true);
        retryButton->setToolTip(again);
        retryButton->setAccessibleName(again);
        // The record is captured by copy, as the history it came from can change while the row
        // stands.
        connect(retryButton, &QToolButton::clicked, this, [this, record] { retry(record); });
        layout->addWidget(retryButton);
    } else if (failed) {
        auto* warn = new QLabel(QString::fromUtf8("\u26a0"), row);
        warn->setStyleSheet("color: #e67e22;");
        warn->setAccessibleName("Failed");
        layout->addWidget(warn);
    }
    row->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(row, &QWidget::customContextMenuRequested, this, [this, row, record, again](const QPoint& at) {
        QMenu menu(row);
        if (FileSendQueue::canTryAgain(record))
            menu.addAction(again, this, [this, record] { retry(record); });
        menu.addAction("Remove from the list", this, [this, record] { queue_->remove(record); });
        menu.exec(row->mapToGlobal(at));
    });
    place(list_, row);
}

void FileSendList::retry(const FileRecord& record) {
    if (const auto problem = queue_->retry(record))
        QMessageBox::information(this, "It cannot be sent again", qs(*problem));
}

std::vector<std::string> FileSendList::shownRows() const {
    std::vector<std::string> rows;
    for (int i = 0; i < list_->count(); ++i) {
        auto* item = list_->item(i);
        auto* row = list_->itemWidget(item);
        if (!row) {
            rows.push_back(item->text().toStdString());
            continue;
        }
        std::string text;
        const auto add = [&](const QString& part) {
            if (part.isEmpty()) return;
            text += (text.empty() ? "" : " · ") + part.toStdString();
        };
        // Children come in the order they were made: arrow, name, line, then the end of the row. A
        // progress bar is neither label nor button and is left out, and an accessible name goes
        // before a bare sign, giving "Stop a.txt" instead of the cross.
        for (auto* child : row->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (auto* label = qobject_cast<QLabel*>(child))
                add(label->accessibleName().isEmpty() ? label->text() : label->accessibleName());
            else if (auto* button = qobject_cast<QAbstractButton*>(child))
                add(button->accessibleName().isEmpty() ? button->text() : button->accessibleName());
        }
        rows.push_back(text);
    }
    return rows;
}

void FileSendList::refresh() {
    list_->clear();
    // These pointers reach into the queue's own items and are good only for this one pass, which
    // does not change the queue.
    std::vector<const FileSendQueue::Item*> active;
    for (const auto& item : queue_->items())
        if (item.state == FileSendQueue::Item::State::waiting ||
            item.state == FileSendQueue::Item::State::sending)
            active.push_back(&item);
    const auto& history = queue_->history();
    clear_->setEnabled(!history.empty());
    if (active.empty() && history.empty()) {
        auto* item = new QListWidgetItem("Nothing has been sent or fetched yet.", list_);
        item->setFlags(Qt::NoItemFlags);
        return;
    }
    if (!active.empty()) {
        addSection("Now");
        for (const auto* item : active)
            addItemRow(*item);
    }
    if (!history.empty()) {
        addSection("Earlier");
        for (const auto& record : history)
            addRecordRow(record);
    }
}

// MARK: presenting

FileListPresenter::FileListPresenter(std::shared_ptr<FileTransfers> files, QWidget* parent)
    : files_(std::move(files)), parent_(parent) {
    watch_ = files_->observe([this] { follow(); });
    follow();
}

FileListPresenter::~FileListPresenter() {
    delete sheet_;
}

// Does nothing when the sheet already matches the model. A presenter that has no sheet skips the
// closing branch too, so it does not clear the shownFileList that another screen's presenter has
// set.
void FileListPresenter::follow() {
    // The home screen and the viewer's screen each have one: the sheet opens over the one in view.
    if (files_->showFileList() && !sheet_ && parent_->isVisible()) {
        sheet_ = new FileSendList(files_->queue(), parent_);
        // The closing branch below deletes the sheet, so Qt must not do it first and leave sheet_
        // dangling.
        sheet_->setAttribute(Qt::WA_DeleteOnClose, false);
        // However the sheet is closed, only the flag changes here; follow() then takes the sheet
        // down.
        QObject::connect(sheet_, &QDialog::finished, sheet_,
                         [files = files_](int) { files->setShowFileList(false); });
        sheet_->open();
        files_->shownFileList = [sheet = QPointer<FileSendList>(sheet_)] {
            return sheet ? sheet->shownRows() : std::vector<std::string>{};
        };
    } else if (!files_->showFileList() && sheet_) {
        files_->shownFileList = nullptr;
        auto* sheet = sheet_;
        // Cleared first, so that a nested follow() finds nothing left to close.
        sheet_ = nullptr;
        sheet->hide();
        // This can run from the sheet's own finished signal, where deleting it at once would pull
        // the object from under its caller.
        sheet->deleteLater();
    }
}

} // namespace quorvane::client
