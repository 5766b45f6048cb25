/*
 * Turns the state of the file queue and of its finished batches into the wording and widgets of a
 * small stack: a progress chip, cards for failed, fetched and sent files, and an optional link to
 * the record. The functions in filestatus only build text from values they are given, while
 * FileStatusStack owns the widgets. It observes both the transfers object and its queue, and
 * either one leads to refresh, which rereads everything and rebuilds a card only when its content
 * key differs. Button presses go back to the transfers object or its queue rather than changing
 * the cards directly.
 */
#include "Client/Features/Files/FileStatus.hpp"

#include "Client/Features/Files/FileSendList.hpp"
#include "Client/Features/Files/FileTransfers.hpp"
#include "Shared/Brand.hpp"
#include "Shared/DesktopOpener.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <fmt/format.h>
#include <utility>

namespace quorvane::client {

namespace {

// Needs at least one file, which revealFiles checks before calling. The folder comes from the
// first file and is copied into the callback, so the callback does not depend on the list still
// being there when it runs.
void showInFileManager(const std::vector<std::filesystem::path>& files) {
    // Where this desktop has no file manager, the folder is shown to copy instead.
    shared::DesktopOpener::reveal(files, [folder = files.front().parent_path()](const std::string& sentence) {
        shared::showNothingToOpen(QApplication::activeWindow(), sentence, folder.string(), "Copy the Path");
    });
}

FolderOpener& folderOpener() {
    // Made on first use and returned by reference, so replaceFolderOpener can swap it in place and
    // later calls to revealFiles use the new one.
    static FolderOpener opener = showInFileManager;
    return opener;
}

} // namespace

// Hands back the opener that was in use, so a caller can put it back afterwards.
FolderOpener replaceFolderOpener(FolderOpener opener) {
    return std::exchange(folderOpener(), std::move(opener));
}

void revealFiles(const std::vector<std::filesystem::path>& files) {
    // The default opener takes front() of the list, so an empty one must stop here. An opener that
    // tests false makes the call do nothing.
    if (files.empty()) return;
    if (const auto& open = folderOpener()) open(files);
}

namespace filestatus {

namespace {
constexpr const char* quorvaneFolder = "Downloads, in the Quorvane folder";

bool active(const FileSendQueue::Item& item) {
    return item.state == FileSendQueue::Item::State::waiting ||
           item.state == FileSendQueue::Item::State::sending;
}
} // namespace

// Accepts a list that also holds ended items: those are skipped, the first waiting or sending item
// becomes the lead, and the others add only to the count. refresh calls the other overload
// directly, because the queue's own list needs no such filtering.
std::optional<ChipText> chipText(const FileSendQueue::Items& items, double progress) {
    const FileSendQueue::Item* first = nullptr;
    std::size_t going = 0;
    for (const auto& item : items)
        if (active(item)) {
            if (!first) first = &item;
            ++going;
        }
    return chipText(first, going, progress);
}

std::optional<ChipText> chipText(const FileSendQueue::Item* first, std::size_t going, double progress) {
    // No lead or a count of zero means no chip at all; refresh hides the chip when it gets nothing
    // back.
    if (!first || going == 0) return std::nullopt;
    const auto& lead = *first;
    ChipText text;
    // The cast cuts off the fraction, so 0.999 gives 99 and 100 appears only once progress reaches
    // 1. The clamp keeps values outside 0 to 1 within the range of the progress bar.
    text.percent = std::clamp(int(progress * 100), 0, 100);
    // An item with a remote path is a fetch, one without is a send. One item is named, as in
    // "Getting a.txt"; with three the title is "3 files", and the subtitle still takes its
    // direction and host from the lead.
    text.title = going == 1 ? (lead.remotePath ? "Getting " : "Sending ") + lead.name
                            : std::to_string(going) + " files";
    // A lead held back by a locked host says so in place of the percentage. Once it is sending,
    // the percentage shows even if lockedSince is still set.
    if (lead.state == FileSendQueue::Item::State::waiting && lead.lockedSince)
        text.subtitle = "Waiting for " + lead.host + " to be unlocked";
    else
        text.subtitle = fmt::format("{}% {} {}", text.percent, lead.remotePath ? "from" : "to", lead.host);
    return text;
}

std::string failedTitle(const std::vector<FileRecord>& failures) {
    if (failures.size() == 1)
        return "\"" + failures.front().name + "\" was not " +
               (failures.front().incoming ? "fetched" : "sent");
    return std::to_string(failures.size()) + " files did not make it";
}

std::vector<std::string> failedLines(const std::vector<FileRecord>& failures) {
    // With one failure the title already names the file, so the line is the reason alone. With
    // more, each line needs the name in front.
    if (failures.size() == 1) return {failures.front().failure.value_or("")};
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < failures.size() && i < 3; ++i)
        lines.push_back(failures[i].name + ": " + failures[i].failure.value_or(""));
    // At most three failures are spelled out: five give three lines and "And 2 more, in the
    // list.", while exactly three give no closing line.
    if (failures.size() > 3) lines.push_back(fmt::format("And {} more, in the list.", failures.size() - 3));
    return lines;
}

// Picks the failures that Try Again may offer: the queue must consider the record worth retrying,
// and its id must still be in the history, so a record removed from there is no longer offered.
// The order of the failures is kept.
std::vector<FileRecord> retriable(const std::vector<FileRecord>& failures,
                                  const std::vector<FileRecord>& history) {
    std::vector<FileRecord> out;
    for (const auto& record : failures) {
        const bool kept = std::any_of(history.begin(), history.end(),
                                      [&](const FileRecord& r) { return r.id == record.id; });
        if (FileSendQueue::canTryAgain(record) && kept) out.push_back(record);
    }
    return out;
}

std::string fetchedTitle(const std::vector<std::filesystem::path>& files, const std::string& host) {
    if (files.size() == 1) return files.front().filename().string();
    return std::to_string(files.size()) + " files from " + host;
}

std::string fetchedDetail(const std::vector<std::filesystem::path>& files, const std::string& host,
                          const std::string& at) {
    // Used only for several files. With an empty time it is empty too, so the text starts at "They
    // are in"; a single file has its own two sentences, with and without the time.
    const std::string when = at.empty() ? std::string() : "Arrived at " + at + ". ";
    if (files.size() == 1)
        return at.empty() ? "From " + host + ". It is in " + quorvaneFolder + "."
                          : "Arrived from " + host + " at " + at + ". It is in " + quorvaneFolder + ".";
    return when + "They are in " + quorvaneFolder + ".";
}

std::string sentTitle(int count, const std::string& host) {
    if (count == 1) return "Sent to " + host;
    return std::to_string(count) + " files sent to " + host;
}

std::string sentDetail(int count, const std::string& host, const std::string& at) {
    return "Arrived at " + at + ". On " + host + (count == 1 ? " it is in " : " they are in ") +
           quorvaneFolder + ".";
}

} // namespace filestatus

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

QLabel* label(const std::string& text, QWidget* parent, const char* style) {
    auto* l = new QLabel(qs(text), parent);
    l->setStyleSheet(style);
    // File and host names end up in these labels. Left to its default, QLabel guesses the format
    // and could render a name containing markup as rich text; this shows it literally.
    l->setTextFormat(Qt::PlainText);
    return l;
}

// The close or stop button of the chip and the cards: a round cross with a 44-point hit area.
QToolButton* crossButton(const QString& name, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setText("✕");
    button->setAccessibleName(name);
    button->setAutoRaise(true);
    button->setMinimumSize(28, 28);
    button->setStyleSheet("QToolButton { color: white; border: none; font-size: 15px; }");
    return button;
}

QPushButton* cardButton(const QString& title, QStyle::StandardPixmap icon, QWidget* parent) {
    auto* button = new QPushButton(parent->style()->standardIcon(icon), title, parent);
    button->setStyleSheet("QPushButton { color: white; background: rgba(255,255,255,40); border: 1px solid "
                          "rgba(255,255,255,90); border-radius: 6px; padding: 4px 10px; }");
    return button;
}

// Elides in the middle once laid out; the full text stays as the tool tip.
void middle(QLabel* label, int width) {
    // The label's present text is taken as the full text, so it must be set afresh before each
    // call, as refresh does for the chip title. Otherwise the tool tip would keep an already
    // shortened name. The width is in pixels.
    const QString full = label->text();
    label->setToolTip(full);
    label->setText(label->fontMetrics().elidedText(full, Qt::ElideMiddle, width));
}

} // namespace

FileStatusStack::FileStatusStack(std::shared_ptr<FileTransfers> files, bool withRecordLink, QWidget* parent)
    : QWidget(parent), files_(std::move(files)) {
    setObjectName("file-status");
    setAttribute(Qt::WA_TranslucentBackground);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(8);

    chip_ = new QWidget(this);
    chip_->setObjectName("file-chip");
    chip_->setAttribute(Qt::WA_StyledBackground);
    chip_->setStyleSheet("#file-chip { background: rgba(0,0,0,191); border-radius: 16px; }");
    chip_->setMaximumWidth(320);
    chip_->setCursor(Qt::PointingHandCursor);
    chip_->setAccessibleName("Files");
    // A plain QWidget has no clicked signal, so eventFilter turns a left button release on the
    // chip into a click that opens the file list. The stop button handles its own left clicks, so
    // they do not open the list as well.
    chip_->installEventFilter(this);
    auto* row = new QHBoxLayout(chip_);
    row->setContentsMargins(12, 7, 12, 7);
    row->setSpacing(8);
    ring_ = new QProgressBar(chip_);
    ring_->setRange(0, 100);
    ring_->setTextVisible(false);
    ring_->setFixedSize(36, 6);
    row->addWidget(ring_);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(0);
    chipTitle_ = label("", chip_, "color: white;");
    chipSubtitle_ = label("", chip_, "color: rgba(255,255,255,179); font-size: 11px;");
    lines->addWidget(chipTitle_);
    lines->addWidget(chipSubtitle_);
    row->addLayout(lines, 1);
    stop_ = crossButton("Stop", chip_);
    stop_->setToolTip("Stop Sending");
    row->addWidget(stop_);
    connect(stop_, &QToolButton::clicked, this, [this] { files_->queue()->cancelAll(); });
    column_->addWidget(chip_, 0, Qt::AlignRight);

    if (withRecordLink) {
        recordLink_ = new QPushButton(style()->standardIcon(QStyle::SP_FileDialogDetailedView),
                                      "Files sent and fetched", this);
        recordLink_->setObjectName("file-record-link");
        recordLink_->setFlat(true);
        // It stands on the home screen, in its colours: light and dark alike, it reads.
        shared::followAppearance(recordLink_, [link = recordLink_] {
            link->setStyleSheet(
                QString("QPushButton { color: %1; border: none; padding: 4px; } "
                        "QPushButton:hover { color: %2; }")
                    .arg(shared::css(shared::Brand::muted.now()), shared::css(shared::Brand::cream.now())));
        });
        connect(recordLink_, &QPushButton::clicked, this, [this] { files_->setShowFileList(true); });
        column_->addWidget(recordLink_, 0, Qt::AlignRight);
    }

    // Subscribed only after the widgets exist, because refresh uses them. The call to refresh
    // below shows the present state without waiting for the first change.
    filesWatch_ = files_->observe([this] { refresh(); });
    queueWatch_ = files_->queue()->observe([this] { refresh(); });
    refresh();
}

FileStatusStack::~FileStatusStack() = default;

bool FileStatusStack::eventFilter(QObject* watched, QEvent* event) {
    if (watched == chip_ && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        files_->setShowFileList(true);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// A card goes later, not at once: the button being pressed may be the one that ends it.
void FileStatusStack::drop(QWidget*& slot) {
    // Takes the slot by reference and leaves it null, which the fill methods read as "no card".
    // The widget is taken out of the layout by hand because deleteLater leaves it alive until the
    // event loop runs, and until then it would still count in the insert positions.
    if (!slot) return;
    slot->hide();
    column_->removeWidget(slot);
    slot->deleteLater();
    slot = nullptr;
}

QWidget* FileStatusStack::card(QWidget*& slot, const char* name) {
    // Any earlier card in the slot goes first, so a slot has one card at a time. The new one is
    // not yet in the layout: the caller fills it, inserts it and shows it. The name doubles as the
    // style sheet selector, which keeps the background off the card's children.
    drop(slot);
    slot = new QWidget(this);
    slot->setObjectName(name);
    slot->setAttribute(Qt::WA_StyledBackground);
    slot->setStyleSheet(QString("#%1 { background: rgba(0,0,0,217); border-radius: 14px; }").arg(name));
    slot->setMaximumWidth(380);
    return slot;
}

// A card's frame: its mark, its bold title over the lines the caller adds, the close button, and the row of
// buttons below.
FileStatusStack::CardParts FileStatusStack::frame(QWidget* c, const char* mark, const char* markColour,
                                                  const std::string& title, std::function<void()> close) {
    auto* column = new QVBoxLayout(c);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(8);
    auto* top = new QHBoxLayout;
    // The joined style string is a temporary that lives until the end of this statement; that is
    // enough, as label copies it into the widget.
    top->addWidget(label(mark, c, (std::string("font-size: 15px; color: ") + markColour + ";").c_str()), 0,
                   Qt::AlignTop);
    CardParts parts;
    parts.lines = new QVBoxLayout;
    parts.lines->setSpacing(3);
    auto* heading = label(title, c, "color: white; font-weight: bold;");
    middle(heading, 280);
    parts.lines->addWidget(heading);
    top->addLayout(parts.lines, 1);
    auto* closeButton = crossButton("Close", c);
    closeButton->setObjectName("close");
    connect(closeButton, &QToolButton::clicked, this, std::move(close));
    top->addWidget(closeButton, 0, Qt::AlignTop);
    column->addLayout(top);
    parts.buttons = new QHBoxLayout;
    parts.buttons->setSpacing(10);
    column->addLayout(parts.buttons);
    return parts;
}

void FileStatusStack::fillFailed() {
    const auto& failures = files_->failedFiles();
    // Progress comes many times a second: the card is made again only when what it shows changed.
    std::string shown;
    // The key joins ids and reasons with separators, so that neighbouring records cannot run
    // together. Any failure adds at least a separator, so an empty list never matches the key of a
    // card on show and always reaches the drop below.
    for (const auto& record : failures)
        shown += record.id + (record.failure.value_or("")) + "\x1f";
    // The retriable ids are part of the key too: removing a record from the history leaves the
    // failures as they were, but must still rebuild the card so that Try Again covers the right
    // files or disappears.
    const auto again = filestatus::retriable(failures, files_->queue()->history());
    for (const auto& record : again)
        shown += record.id + "\x1e";
    if (failed_ && shown == failedShown_) return;
    failedShown_ = shown;
    if (failures.empty()) return drop(failed_);
    auto* c = card(failed_, "failed-files");
    const auto parts =
        frame(c, "⚠", "orange", filestatus::failedTitle(failures), [this] { files_->closeFailed(); });
    for (const auto& line : filestatus::failedLines(failures)) {
        auto* l = label(line, c, "color: rgba(255,255,255,204); font-size: 11px;");
        l->setWordWrap(true);
        parts.lines->addWidget(l);
    }
    if (!again.empty()) {
        auto* tryAgain = cardButton("Try Again", QStyle::SP_BrowserReload, c);
        tryAgain->setObjectName("try-again");
        // The records are copied into the handler, since the local list is gone by the time the
        // button is pressed. The copy also stays as it is while retry changes the queue.
        connect(tryAgain, &QPushButton::clicked, this, [this, again] {
            for (const auto& record : again)
                files_->queue()->retry(record);
            files_->closeFailed();
        });
        parts.buttons->addWidget(tryAgain);
    }
    auto* list = cardButton("Files", QStyle::SP_FileDialogDetailedView, c);
    list->setObjectName("files");
    connect(list, &QPushButton::clicked, this, [this] { files_->setShowFileList(true); });
    parts.buttons->addWidget(list);
    parts.buttons->addStretch();
    // The chip always holds position 0, even when hidden, so the failed card goes right below it
    // and pushes the other cards down.
    column_->insertWidget(1, c, 0, Qt::AlignRight);
    // A child added to a parent that is already visible stays hidden until it is shown explicitly.
    c->show();
}

void FileStatusStack::fillFetched() {
    const auto& files = files_->fetched();
    std::string shown = files_->fetchedFrom();
    for (const auto& file : files)
        shown += "\x1f" + file.string();
    if (fetched_ && shown == fetchedShown_) return;
    fetchedShown_ = shown;
    if (files.empty()) return drop(fetched_);
    auto* c = card(fetched_, "fetched-files");
    const auto parts = frame(c, "⬇", "#34c759", filestatus::fetchedTitle(files, files_->fetchedFrom()),
                             [this] { files_->closeFetched(); });
    auto* detail = label(filestatus::fetchedDetail(files, files_->fetchedFrom(), files_->fetchedAt()), c,
                         "color: rgba(255,255,255,191); font-size: 11px;");
    detail->setWordWrap(true);
    parts.lines->addWidget(detail);
    auto* show = cardButton("Show in Folder", QStyle::SP_DirOpenIcon, c);
    show->setObjectName("show");
    // Reads the fetched files when pressed, instead of keeping a copy as Try Again does.
    connect(show, &QPushButton::clicked, this, [this] { revealFiles(files_->fetched()); });
    parts.buttons->addWidget(show);
    parts.buttons->addStretch();
    column_->insertWidget(failed_ ? 2 : 1, c, 0, Qt::AlignRight);
    c->show();
}

void FileStatusStack::fillSent() {
    const auto& sent = files_->sent();
    const std::string shown =
        sent ? std::to_string(sent->count) + "\x1f" + sent->host + "\x1f" + sent->at : "";
    // The time is in the key, so a later batch with the same count and host still gets a new card.
    // With nothing sent the key is empty, which no card on show can have, so the card is dropped.
    if (sent_ && shown == sentShown_) return;
    sentShown_ = shown;
    if (!sent) return drop(sent_);
    auto* c = card(sent_, "sent-files");
    const auto parts = frame(c, "⬆", "#34c759", filestatus::sentTitle(sent->count, sent->host),
                             [this] { files_->closeSent(); });
    auto* detail = label(filestatus::sentDetail(sent->count, sent->host, sent->at), c,
                         "color: rgba(255,255,255,191); font-size: 11px;");
    detail->setWordWrap(true);
    parts.lines->addWidget(detail);
    auto* list = cardButton("Files", QStyle::SP_FileDialogDetailedView, c);
    list->setObjectName("files");
    connect(list, &QPushButton::clicked, this, [this] { files_->setShowFileList(true); });
    parts.buttons->addWidget(list);
    parts.buttons->addStretch();
    // Counts the cards above: 1 with neither, 2 with one of them, 3 with both. The order stays
    // chip, failed, fetched, sent, then the record link.
    column_->insertWidget(1 + (failed_ ? 1 : 0) + (fetched_ ? 1 : 0), c, 0, Qt::AlignRight);
    c->show();
}

void FileStatusStack::refresh() {
    // The queue holds only items that wait or are under way, so its first is the lead: no walk of a long
    // queue for every file that ends.
    const auto& items = files_->queue()->items();
    const auto text = filestatus::chipText(items.empty() ? nullptr : &items.front(), items.size(),
                                           files_->queue()->progress());
    chip_->setVisible(text.has_value());
    if (text) {
        ring_->setValue(text->percent);
        chipTitle_->setText(qs(text->title));
        middle(chipTitle_, 230);
        chipSubtitle_->setText(qs(text->subtitle));
    }
    // Keep this order: the fetched and sent cards work out their positions from the slots filled
    // before them.
    fillFailed();
    fillFetched();
    fillSent();
    if (recordLink_) recordLink_->setVisible(!files_->queue()->history().empty());
    // The link is asked isHidden and not isVisible, because isVisible is false for any child of a
    // hidden parent. With that test, a stack hidden once could not come back for the link alone.
    const bool shown = text || failed_ || fetched_ || sent_ || (recordLink_ && !recordLink_->isHidden());
    setVisible(shown);
    // Makes the layout take in the added, dropped and hidden widgets now, so that sizeHint on the
    // next line is current.
    column_->activate();
    resize(sizeHint());
    // Called last, when the new size is in place, and after every refresh, even one that left the
    // size as it was.
    if (resized) resized();
}

} // namespace quorvane::client
