/*
 * Draws the dialog in which a host's folders are walked, its file names searched and files picked
 * for fetching, and runs the presenter that puts up that dialog or a waiting banner. Clicks and
 * typing go to the shared FileBrowserState, and its observer calls refresh, which redraws the
 * dialog from that state. Long listings reach the list model in slices between events. Get takes
 * the picks out of the state and hands them to the queue. The presenter compares the model's flags
 * with the widgets it holds and creates or removes them to match, so folder and picks live in the
 * state, not in a dialog.
 */
#include "Client/Features/Files/RemoteFileBrowser.hpp"

#include "Client/Features/Files/FileListModel.hpp"
#include "Client/Features/Files/FileTransfers.hpp"
#include "QuorvaneKit/Files/FileSearch.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include <ctime>
#include <fmt/format.h>
#include <limits>

namespace quorvane::client {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// Expects a font sized in points: one sized in pixels reports a point size of -1, which cannot be
// scaled.
QFont scaled(QFont font, double by) {
    font.setPointSizeF(font.pointSizeF() * by);
    return font;
}

// Every row as tall as the model's lines: the view then lays out a list of any length without measuring its
// rows one by one.
class EvenRows final : public QStyledItemDelegate {
public:
    EvenRows(FileListModel* rows, QObject* parent) : QStyledItemDelegate(parent), rows_(rows) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        // The height must not depend on the index, because the list is set to uniform item sizes
        // and takes one row's hint for all. With a line spacing of 16 and two lines per row this
        // gives 2 * 16 + 8 = 40.
        size.setHeight(option.fontMetrics.lineSpacing() * rows_->linesPerRow() + 8);
        return size;
    }

private:
    FileListModel* rows_;
};

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

} // namespace

// Sizes use decimal units: 1,999 bytes reads "2 KB" and 1,500,000 bytes reads "1.5 MB". KB is
// shown without decimals, larger units with one.
std::string fileSizeText(std::uint64_t size) {
    // Capped at the largest signed 64-bit value, about 9.2 EB, so the last unit in the table is
    // enough for whatever number arrives.
    const auto bytes = std::min<std::uint64_t>(size, std::uint64_t(std::numeric_limits<std::int64_t>::max()));
    if (bytes < 1000) return fmt::format("{} bytes", bytes);
    const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = double(bytes) / 1000;
    int unit = 0;
    // The limit is 999.95, not 1000, because one decimal would round anything from there up to
    // "1000.0". So 999,950,000 bytes passes 999.95 MB and comes out as "1.0 GB". The bound on unit
    // keeps the index inside the table.
    while (value >= 999.95 && unit < 5) {
        value /= 1000;
        ++unit;
    }
    return unit == 0 ? fmt::format("{:.0f} {}", value, units[unit])
                     : fmt::format("{:.1f} {}", value, units[unit]);
}

std::string dateText(double secondsSince1970) {
    // A date no file can have (from a hostile host) is left out.
    const auto time = FileTransfer::fileTime(secondsSince1970);
    std::tm local{};
    if (!time || !::localtime_r(&time->tv_sec, &local)) return "";
    char rest[64];
    std::strftime(rest, sizeof rest, " %b %Y, %H:%M", &local);
    // The day is written as a plain number, since strftime's %d would pad it: the fifth gives "5",
    // not "05". The time is in this machine's time zone.
    return std::to_string(local.tm_mday) + rest;
}

// The line under a name. An entry that cannot be fetched gets the fixed sentence in place of size
// and date; otherwise whichever of the two is known is shown, joined by a comma when both are, and
// the text is empty when neither is.
std::string RemoteFileBrowser::detail(const FileEntry& entry) {
    if (!entry.gettable) return "An app or bundle: cannot be fetched as a file";
    std::string text;
    if (entry.size) text = fileSizeText(*entry.size);
    if (const auto date = entry.modified ? dateText(*entry.modified) : std::string(); !date.empty())
        text += (text.empty() ? "" : ", ") + date;
    return text;
}

// The parent folder, with a home folder shortened: "/home/ana/docs/a.txt" gives "~/docs",
// "/home/ana/a.txt" gives "~", "/a.txt" gives "/", and a path without a slash gives an empty
// string. Whichever user's home it is, it becomes "~".
std::string RemoteFileBrowser::folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? std::string()
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
    static const std::string homes = "/home/";
    if (parent.rfind(homes, 0) != 0) return parent;
    // The search starts just past "/home/", so it finds the slash that ends the user's name. None
    // means the parent is the home folder itself.
    const auto next = parent.find('/', homes.size());
    return next == std::string::npos ? "~" : "~" + parent.substr(next);
}

std::string RemoteFileBrowser::getLabel(std::size_t picks) {
    if (picks == 0) return "Get";
    if (picks == 1) return "Get 1 file";
    return "Get " + std::to_string(picks) + " files";
}

RemoteFileBrowser::RemoteFileBrowser(std::shared_ptr<FileBrowserState> state,
                                     std::shared_ptr<FileSendQueue> queue, QWidget* parent)
    : QDialog(parent), state_(std::move(state)), queue_(std::move(queue)) {
    setMinimumSize(480, 520);
    resize(520, 560);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    title_ = new QLabel(this);
    // Names come from the host. Plain text keeps a name holding tags from being rendered as rich
    // text, which a QLabel would otherwise detect by itself.
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(scaled(title_->font(), 1.2));
    title_->setContentsMargins(12, 10, 12, 6);
    QFont bold = title_->font();
    bold.setBold(true);
    title_->setFont(bold);
    layout->addWidget(title_);

    searchRow_ = new QWidget(this);
    auto* searchLayout = new QHBoxLayout(searchRow_);
    searchLayout->setContentsMargins(10, 10, 10, 10);
    searchLayout->setSpacing(8);
    auto* glass = new QLabel(QString::fromUtf8("\u2315"), searchRow_);
    glass->setForegroundRole(QPalette::PlaceholderText);
    search_ = new QLineEdit(searchRow_);
    search_->setFrame(false);
    clear_ = new QToolButton(searchRow_);
    clear_->setText(QString::fromUtf8("\u2715"));
    clear_->setAutoRaise(true);
    clear_->setAccessibleName("Clear");
    searchLayout->addWidget(glass);
    searchLayout->addWidget(search_, 1);
    searchLayout->addWidget(clear_);
    layout->addWidget(searchRow_);
    searchLine_ = divider(this);
    layout->addWidget(searchLine_);

    back_ = new QPushButton(this);
    back_->setFlat(true);
    back_->setStyleSheet("text-align: left; padding: 6px 10px;");
    layout->addWidget(back_);

    noteRow_ = new QWidget(this);
    auto* noteLayout = new QVBoxLayout(noteRow_);
    noteLayout->setContentsMargins(12, 8, 12, 8);
    note_ = new QLabel(noteRow_);
    note_->setTextFormat(Qt::PlainText);
    note_->setWordWrap(true);
    note_->setForegroundRole(QPalette::PlaceholderText);
    tryAgain_ = new QPushButton("Try Again", noteRow_);
    tryAgain_->setAutoDefault(false);
    noteLayout->addWidget(note_);
    noteLayout->addWidget(tryAgain_, 0, Qt::AlignHCenter);
    layout->addWidget(noteRow_);

    // The model asks the state about each pick through this call and keeps no copy, so a pick
    // changed in the state needs no syncing here. The captured pointer keeps the state alive as
    // long as the model.
    rows_ = new FileListModel(
        [state = state_](const std::string& path) { return state->picked().count(path) > 0; }, this);
    list_ = new QListView(this);
    list_->setModel(rows_);
    // A view does not own its delegate, so the list is made its parent to have it deleted along.
    list_->setItemDelegate(new EvenRows(rows_, list_));
    list_->setUniformItemSizes(true);
    list_->setFrameShape(QFrame::NoFrame);
    // Picks live in the state and are drawn by the model, so the view's own selection is off.
    // Without focus on the list, typing stays in the search field after a click on a row.
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setFocusPolicy(Qt::NoFocus);
    list_->setTextElideMode(Qt::ElideMiddle);
    list_->setIconSize(QSize(20, 20));
    list_->setSpacing(1);
    layout->addWidget(list_, 1);

    layout->addWidget(divider(this));
    auto* bar = new QWidget(this);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(10, 10, 10, 10);
    auto* cancel = new QPushButton("Cancel", bar);
    // Push buttons in a dialog are auto-default unless told otherwise, and Return in the search
    // field could then press Cancel or Get.
    cancel->setAutoDefault(false);
    get_ = new QPushButton(bar);
    get_->setAutoDefault(false);
    barLayout->addWidget(cancel);
    barLayout->addStretch(1);
    barLayout->addWidget(get_);
    layout->addWidget(bar);

    // Fires once, 10 s after a wait began. The handler only sets the flag; the refresh after it
    // comes back to setWaiting with the same words, which then offers the retry.
    late_.setSingleShot(true);
    late_.setInterval(10000);
    connect(&late_, &QTimer::timeout, this, [this] {
        isLate_ = true;
        refresh();
    });
    connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
    connect(get_, &QPushButton::clicked, this, [this] {
        // The picks are taken out of the state before the dialog closes, so the next dialog starts
        // without them. accept then emits finished, through which the presenter tells the model
        // that browsing is over.
        const auto picks = state_->takePicks();
        if (!picks.empty()) queue_->get(picks, state_->host());
        accept();
    });
    connect(back_, &QPushButton::clicked, this, [this] { state_->back(); });
    connect(clear_, &QToolButton::clicked, this, [this] { state_->setQuery(""); });
    // textEdited is emitted for typing and not for setText, so refresh can write the state's query
    // into the field without sending it back here.
    connect(search_, &QLineEdit::textEdited, this,
            [this](const QString& text) { state_->setQuery(text.toStdString()); });
    connect(tryAgain_, &QPushButton::clicked, this, [this] {
        if (isLate_) {
            // Another 10 s before it is offered again.
            isLate_ = false;
            late_.start();
            state_->loadIfNeeded();
        } else {
            state_->tryAgain();
        }
    });
    connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) { rowClicked(index.row()); });

    // Observed only once the widgets, the model and the timer exist, because refresh uses them.
    // The direct call after it fills the dialog for the first time.
    watch_ = state_->observe([this] { refresh(); });
    refresh();
}

RemoteFileBrowser::~RemoteFileBrowser() = default;

void RemoteFileBrowser::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Loading starts when the dialog is shown, not when it is built, and is asked for again on
    // later shows.
    state_->loadIfNeeded();
    search_->setFocus();
}

// Shows the waiting words, or the retry offer once the wait is late. A patient wait, one for which
// the state gives its own waiting words, gets no offer however long it lasts, and neither does a
// search, which passes retry as false.
void RemoteFileBrowser::setWaiting(const std::string& text, bool patient, bool retry) {
    // Refresh runs for many reasons during one wait. The 10 s start over only when the words
    // change; restarting them on each refresh could put the offer off for good.
    if (text != waitingText_) {
        waitingText_ = text;
        isLate_ = false;
        late_.start();
    }
    const bool offer = isLate_ && !patient && retry;
    note_->setText(offer ? QString("No answer yet.") : QString::fromUtf8("◌ ") + qs(text));
    tryAgain_->setVisible(offer);
    noteRow_->setVisible(true);
}

// Redraws everything from the state and may be called at any time. The note row and Try Again are
// hidden first, and each branch turns back on what it needs. Branches that are still waiting or
// lack usable search words return early with empty rows.
void RemoteFileBrowser::refresh() {
    const auto& s = *state_;
    const auto& trail = s.trail();
    title_->setText(qs(trail.empty() ? s.host() : trail.back().name));
    // The window's own title says what it is, whichever folder it shows.
    setWindowTitle(qs("Files on " + s.host() + (trail.empty() ? std::string() : ": " + trail.back().name)));
    const bool canSearch = s.hostCapabilities().contains(Capabilities::fileSearch);
    searchRow_->setVisible(canSearch);
    searchLine_->setVisible(canSearch);
    search_->setPlaceholderText(qs("Search file names on " + s.host()));
    // Written only when different, because setText moves the cursor to the end, which would
    // disturb typing in the middle of a query.
    if (search_->text().toStdString() != s.query()) search_->setText(qs(s.query()));
    clear_->setVisible(!s.query().empty());
    // On a host without file search a query left in the state is ignored, and the folder is shown
    // instead.
    const bool searching = canSearch && s.isSearching();
    back_->setVisible(!searching && !trail.empty());
    // Names the place one step up: with a trail of A, B it says A, and with A alone it says the
    // host.
    back_->setText(QString::fromUtf8("\u2039 ") +
                   qs(trail.size() >= 2 ? trail[trail.size() - 2].name : s.host()));
    showPicks();

    noteRow_->setVisible(false);
    tryAgain_->setVisible(false);
    const auto showRows = [this](const std::shared_ptr<const FileListing>& listing, bool searching) {
        // A refresh for anything but a new listing (a pick, the waiting words) leaves the rows as they are.
        if (listing == shown_ && searching == shownSearching_) return;
        // Holding the listing also keeps the pointer comparison above sound: while it is held, a
        // new listing cannot be given the same address and be taken for the old one.
        shown_ = listing;
        shownSearching_ = searching;
        rows_->show(listing, searching, listing && listing->note && !listing->entries.empty());
        fillLater();
    };
    std::shared_ptr<const FileListing> shown;
    if (searching) {
        if (!FileSearch::words(s.query())) {
            showRows(nullptr, false);
            note_->setText(qs(FileSearch::shortNote()));
            noteRow_->setVisible(true);
            // Nothing is being waited for now. Clearing the words as well makes the next wait
            // count its own 10 s, even if its words are the same as before.
            late_.stop();
            waitingText_.clear();
            return;
        }
        if (!s.results()) {
            showRows(nullptr, false);
            const bool patient = s.waitingFor() || s.searchWaitingFor();
            return setWaiting(s.searchWaitingFor().value_or("Searching " + s.host() + "\u2026"), patient,
                              false);
        }
        shown = s.results();
        // An empty result without a note means nothing matched. One with a note is left to the
        // check further down, which shows the host's words instead.
        if (!shown->note && shown->entries.empty()) {
            note_->setText(qs("No results for \u201c" + s.query() + "\u201d"));
            noteRow_->setVisible(true);
        }
    } else {
        if (!s.listing()) {
            showRows(nullptr, false);
            const bool patient = s.waitingFor() || s.searchWaitingFor();
            return setWaiting(s.waitingFor().value_or("Asking " + s.host() + "\u2026"), patient, true);
        }
        shown = s.listing();
        // No entries with a note is a folder that could not be opened, and gets Try Again; no
        // entries and no note is simply empty. A note that comes with entries is passed to the
        // model along with the rows.
        if (shown->entries.empty()) {
            note_->setText(shown->note ? qs("Cannot Open This Folder\n\n" + *shown->note)
                                       : QString("Empty Folder"));
            tryAgain_->setVisible(bool(shown->note));
            noteRow_->setVisible(true);
        }
    }
    late_.stop();
    waitingText_.clear();
    if (searching && shown->note && shown->entries.empty()) {
        note_->setText(qs(*shown->note));
        noteRow_->setVisible(true);
    }
    showRows(shown, searching);
}

// Adds the rest of a long listing one slice per turn of the event loop, so the dialog keeps
// answering in between. The flag allows one pending timer at a time; if another listing is shown
// meanwhile, that same timer goes on with the new rows.
void RemoteFileBrowser::fillLater() {
    if (filling_ || rows_->complete()) return;
    filling_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the slice is added, or the call to fillLater below would return at once
        // and the filling would stop after one slice.
        filling_ = false;
        if (rows_->addSlice()) fillLater();
    });
}

// The first row whose name begins with the given text, so "rep" finds "report.txt"; -1 when there
// is none. It looks only at rows already in the model, and skips those without an entry.
int RemoteFileBrowser::rowNamed(const std::string& name) const {
    for (int row = 0; row < rows_->rowCount(); ++row)
        if (const auto* entry = rows_->entryAt(row); entry && entry->name.rfind(name, 0) == 0) return row;
    return -1;
}

void RemoteFileBrowser::showPicks() {
    const auto& picked = state_->picked();
    get_->setText(qs(getLabel(picked.size())));
    get_->setEnabled(!picked.empty());
}

void RemoteFileBrowser::rowClicked(int row) {
    const FileEntry* shown = rows_->entryAt(row);
    if (!shown || shown->path.empty()) return;
    // Copied because opening a folder or picking changes the state, and a refresh brought on by
    // that may replace the listing the pointer leads into.
    const FileEntry entry = *shown;
    if (entry.folder) {
        state_->openFolder(entry);
        return;
    }
    state_->togglePick(entry);
    // The pick shows at once, on its row and on Get: a click on Get right after it must find the button
    // ready, not wait for the next turn.
    rows_->pickChanged(row);
    showPicks();
}

// MARK: presenting

FileBrowserPresenter::FileBrowserPresenter(std::shared_ptr<FileTransfers> files, QWidget* parent)
    : files_(std::move(files)), parent_(parent) {
    // Two sources are followed: the files model says whether browsing is on, its browser state
    // whether the dialog has stepped aside.
    watch_ = files_->observe([this] { follow(); });
    watchState_ = files_->browser()->observe([this] { follow(); });
    follow();
}

FileBrowserPresenter::~FileBrowserPresenter() {
    delete sheet_;
    delete banner_;
}

// Brings the widgets in line with the model. Each is created only when wanted and absent, and
// removed only when present and unwanted, so repeated calls do not stack up dialogs or banners.
void FileBrowserPresenter::follow() {
    if (files_->browsingFiles() && !sheet_) {
        sheet_ = new RemoteFileBrowser(files_->browser(), files_->queue(), parent_);
        sheet_->setAttribute(Qt::WA_DeleteOnClose, false);
        // Cancel, Get or Escape: the model no longer browses (stepping aside hides it without this).
        QObject::connect(sheet_, &QDialog::finished, sheet_,
                         [files = files_](int) { files->setBrowsingFiles(false); });
        // open returns at once and blocks just the parent window, where exec would hold this call
        // until the dialog closed.
        sheet_->open();
    } else if (!files_->browsingFiles() && sheet_) {
        auto* sheet = sheet_;
        // The pointer is cleared first, so a nested call finds no dialog. Deletion is put off
        // because this can run inside the dialog's own finished signal.
        sheet_ = nullptr;
        sheet->hide();
        sheet->deleteLater();
    }
    const auto& state = *files_->browser();
    if (state.steppedAside() && !banner_) {
        banner_ = new QFrame(parent_);
        banner_->setObjectName("fileBrowserWaiting");
        // The background is tied to the object name, since a plain QFrame rule would also match
        // the labels inside, which are frames too.
        banner_->setStyleSheet("#fileBrowserWaiting { background: rgba(0,0,0,204); border-radius: 12px; }"
                               "QLabel { color: white; }");
        auto* row = new QHBoxLayout(banner_);
        row->setContentsMargins(12, 8, 12, 8);
        row->setSpacing(10);
        auto* spinner = new QProgressBar(banner_);
        // An empty range makes the bar a moving busy sign with no percentage.
        spinner->setRange(0, 0);
        spinner->setMaximumWidth(28);
        spinner->setTextVisible(false);
        auto* column = new QVBoxLayout;
        column->setSpacing(1);
        bannerTitle_ = new QLabel(banner_);
        bannerTitle_->setTextFormat(Qt::PlainText);
        QFont bold = scaled(bannerTitle_->font(), 0.92);
        bold.setBold(true);
        bannerTitle_->setFont(bold);
        bannerText_ = new QLabel(banner_);
        bannerText_->setTextFormat(Qt::PlainText);
        bannerText_->setWordWrap(true);
        bannerText_->setFont(scaled(bannerText_->font(), 0.8));
        bannerText_->setStyleSheet("color: rgba(255,255,255,204);");
        column->addWidget(bannerTitle_);
        column->addWidget(bannerText_);
        auto* stop = new QPushButton("Stop", banner_);
        QObject::connect(stop, &QPushButton::clicked, banner_,
                         [files = files_] { files->browser()->stopWaiting(); });
        row->addWidget(spinner);
        row->addLayout(column, 1);
        row->addWidget(stop);
        banner_->setMaximumWidth(400);
    } else if (!state.steppedAside() && banner_) {
        // Put off for the same reason as with the dialog: a click on Stop can lead here while its
        // button is still handling it.
        banner_->deleteLater();
        banner_ = nullptr;
    }
    if (banner_) {
        const std::string folder =
            state.trail().empty() ? std::string("the folders") : state.trail().back().name;
        bannerTitle_->setText(qs("Waiting for " + folder + " on " + state.host()));
        bannerText_->setText(qs("If the " + state.hostWord() +
                                " is asking to allow it, allow it there. The list comes back by itself."));
        // No layout manages the banner within its parent, so it is sized by hand after its words
        // change, then placed and raised above its siblings.
        banner_->adjustSize();
        banner_->move(16, 16);
        banner_->show();
        banner_->raise();
    }
}

} // namespace quorvane::client
