/*
 * Builds the home screen and keeps it in step with the services behind it. The widgets are made
 * once in build; after that, changes from the service observers, the panel and a timer go through
 * modelChanged, which gathers them into one refreshNow on the event loop. That pass reads the
 * saved hosts, connection, notices and readings afresh and hands each card a complete CardView.
 * Cards answer through callbacks that find their host again by id. Cards are kept between
 * refreshes, while the advice and the rows for unpaired names are rebuilt each time.
 */
#include "Client/Home/HomeScreen.hpp"

#include "Client/Features/Files/FileSendList.hpp"
#include "Client/Features/Files/FileStatus.hpp"
#include "Client/Features/Files/FileTransfers.hpp"
#include "Client/Home/FirstComputerGuide.hpp"

#include "Client/Core/Connection.hpp"
#include "Client/Core/Notices.hpp"
#include "Client/Core/SavedHosts.hpp"
#include "Client/Core/Updates.hpp"
#include "Client/Home/HomeLook.hpp"
#include "Client/Home/HomeServices.hpp"
#include "Client/Home/InstallLine.hpp"
#include "Client/Home/MacCard.hpp"
#include "Client/Home/PairingPanel.hpp"
#include "Client/Home/StatusSheet.hpp"
#include "QuorvaneKit/Protocol/Kinds.hpp"
#include "Shared/BrandViews.hpp"
#include "Shared/DesktopOpener.hpp"

#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvane::client::home {

namespace {

// Pixel widths that layoutGrid works with: a column is added only when another cellMin plus gap
// fits, and cells stretch no further than cellMax.
constexpr int cellMin = 300;
constexpr int cellMax = 420;
constexpr int gap = 14;

// One kind is passed for each host, repeats included, and the list is empty when nothing is
// paired; the choice of word is left to HostKind::plural.
std::string pairedPlural(const std::vector<SavedHost>& hosts) {
    std::vector<KindText> kinds;
    for (const auto& h : hosts)
        kinds.push_back(h.kind);
    return HostKind::plural(kinds);
}

// The glyph means nothing to a screen reader, so the help text doubles as the accessible name;
// callers with a shorter name set it afterwards. The minimum of 44 by 44 keeps the pressable area
// larger than the 16 point glyph.
QPushButton* iconButton(const QString& glyph, const QString& help, QWidget* parent) {
    auto* b = new QPushButton(glyph, parent);
    b->setMinimumSize(44, 44);
    b->setToolTip(help);
    b->setAccessibleName(help);
    look::plain(b);
    QFont f = b->font();
    f.setPointSizeF(16);
    b->setFont(f);
    return b;
}

} // namespace

// The order matters here: build makes the widgets that a refresh touches, the observers come next,
// and refreshNow fills everything in last. The file list and the floating file status exist only
// when the services offer file transfers, so later code has to check for them.
HomeScreen::HomeScreen(std::shared_ptr<HomeServices> services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)),
      drag_([this](const std::string& moved, const std::string& target) {
          services_->movePaired(moved, target);
      }) {
    setObjectName("homeScreen");
    build();
    if (const auto files = services_->files()) {
        fileList_ = std::make_unique<FileListPresenter>(files, this);
        fileStatus_ = new FileStatusStack(files, true, this);
        fileStatus_->resized = [this] { placeFileStatus(); };
        placeFileStatus();
    }
    // The observers hold a QPointer instead of a bare this, so a notification that arrives after
    // the screen is destroyed does nothing.
    QPointer<HomeScreen> self(this);
    if (const auto files = services_->files())
        filesObserved_ = files->observe([self] {
            if (self) self->filesChanged();
        });
    observed_ = services_->observe([self] {
        if (self) self->modelChanged();
    });
    const auto& paired = services_->savedHosts()->paired();
    // Recorded before the first refreshNow, so that the hosts already paired at the start are not
    // taken for a change that folds the panel.
    pairedCount_ = paired.size();
    // Ages and stale readings change with the clock alone, without any notification, so the screen
    // is refreshed every five seconds. The timer is only set up here; showEvent starts it and
    // hideEvent stops it.
    tick_ = new QTimer(this);
    tick_->setInterval(5000);
    connect(tick_, &QTimer::timeout, this, [this] { modelChanged(); });
    if (services_->aids().showMacStatus && !paired.empty())
        QTimer::singleShot(0, this, [this] { showStatusFor(services_->savedHosts()->paired().front()); });
    refreshNow();
}

// The dialog is a child of this screen and would otherwise be deleted by the QWidget base
// destructor, after services_ and the other members are gone. Deleting it here lets the sheet go
// while they still exist. The freshness request is withdrawn here too, in case no hide event came
// first.
HomeScreen::~HomeScreen() {
    services_->keepHostStatusFresh(false);
    if (sheetDialog_) delete sheetDialog_;
}

void HomeScreen::build() {
    setAutoFillBackground(true);
    // The grid_ check covers a call made while build has not yet reached the grid; refreshNow
    // needs the widgets made below.
    look::followAppearance(this, [this] {
        QPalette p = palette();
        p.setColor(QPalette::Window, look::night.now());
        setPalette(p);
        // The cards' own pictures (icons in the muted colour) are drawn again.
        if (grid_) refreshNow();
    });
    look::styled(this, [] { return "#homeScreen { background: " + look::css(look::night) + "; }"; });

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    look::styled(scroll_, [] { return "QScrollArea { background: " + look::css(look::night) + "; }"; });
    look::styled(scroll_->viewport(), [] { return "background: " + look::css(look::night) + ";"; });
    outer->addWidget(scroll_);

    auto* holder = new QWidget;
    holder->setStyleSheet("background: transparent;");
    auto* centre = new QHBoxLayout(holder);
    centre->setContentsMargins(0, 0, 0, 0);
    // The column takes all the width up to 1800 pixels; in a wider window the stretches on both
    // sides take up the rest.
    column_ = new QWidget(holder);
    column_->setMaximumWidth(1800);
    centre->addStretch(0);
    centre->addWidget(column_, 1);
    centre->addStretch(0);
    scroll_->setWidget(holder);

    auto* col = new QVBoxLayout(column_);
    col->setContentsMargins(20, 20, 20, 20);
    col->setSpacing(14);
    col->setAlignment(Qt::AlignTop);

    auto* header = new QHBoxLayout;
    header_ = header;
    header->setSpacing(4);
    wordmark_ = new shared::Wordmark(20, std::nullopt, column_);
    header->addWidget(wordmark_);
    header->addStretch(1);
    checking_ = look::label("\u25cc", look::muted, look::inter(look::Style::title3), column_, false);
    checking_->setAccessibleName("Checking");
    checking_->setFixedWidth(20);
    header->addWidget(checking_);
    checkAgain_ = iconButton("\u21bb", "Ask each computer again whether it can be reached", column_);
    checkAgain_->setAccessibleName("Check Again");
    connect(checkAgain_, &QPushButton::clicked, this, [this] { services_->checkHostsNow(); });
    header->addWidget(checkAgain_);
    settings_ = iconButton("\u2699", "Settings", column_);
    settings_->setAccessibleName("Settings");
    connect(settings_, &QPushButton::clicked, this, [this] {
        if (onSettings) onSettings();
    });
    header->addWidget(settings_);
    col->addLayout(header);

    updateNotice_ = new QFrame(column_);
    updateNotice_->setObjectName("update-notice");
    look::card(updateNotice_, look::amber, look::line, 0.08);
    auto* offer = new QVBoxLayout(updateNotice_);
    offer->setContentsMargins(12, 12, 12, 12);
    offer->setSpacing(4);
    updateSentence_ = look::label({}, look::accent, look::inter(look::Style::body), updateNotice_);
    updateSentence_->setObjectName("update-sentence");
    offer->addWidget(updateSentence_);
    updateNotes_ = look::label({}, look::muted, look::inter(look::Style::caption), updateNotice_);
    updateNotes_->setObjectName("update-notes");
    offer->addWidget(updateNotes_);
    updateLink_ = new QPushButton(updateNotice_);
    updateLink_->setObjectName("update-link");
    look::plain(updateLink_);
    updateLink_->setCursor(Qt::PointingHandCursor);
    // Opened in the browser; nothing is downloaded or installed by the viewer. Where this desktop has no
    // browser the address is shown to copy instead.
    connect(updateLink_, &QPushButton::clicked, this, [this] {
        QPointer<QWidget> self(this);
        // Copied at the press, because refreshHeader may replace updateAddress_ before the opener
        // reports back. The address offered for copying is then the one that was pressed.
        const std::string address = updateAddress_;
        shared::DesktopOpener::openAddress(address, [self, address](const std::string& sentence) {
            if (self) shared::showNothingToOpen(self, sentence, address, "Copy the Address");
        });
    });
    offer->addWidget(updateLink_, 0, Qt::AlignLeft);
    updateNotice_->hide();
    col->addWidget(updateNotice_);
    installLine_ = new InstallLine(services_->install(), column_);
    col->addWidget(installLine_);

    message_ = look::label({}, look::warn, look::inter(look::Style::body), column_);
    col->addWidget(message_);
    notice_ = look::label({}, look::good, look::inter(look::Style::body), column_);
    col->addWidget(notice_);

    eyebrow_ = shared::makeEyebrow("Your computers", column_);
    eyebrow_->setContentsMargins(0, 6, 0, 0);
    col->addWidget(eyebrow_);

    guide_ = new FirstComputerGuide(column_);
    col->addWidget(guide_);

    grid_ = new QWidget(column_);
    gridLayout_ = new QGridLayout(grid_);
    gridLayout_->setContentsMargins(0, 0, 0, 0);
    gridLayout_->setHorizontalSpacing(gap);
    gridLayout_->setVerticalSpacing(gap);
    gridLayout_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    col->addWidget(grid_);

    advice_ = new QFrame(column_);
    advice_->setObjectName("adviceBox");
    look::card(advice_, look::warn, look::warn, 0.08, 0.45);
    advice_->setMaximumWidth(620);
    new QVBoxLayout(advice_);
    col->addWidget(advice_);

    panel_ = new PairingPanel(services_->pairing(), services_->savedHosts(), services_->aids().showPairing,
                              column_);
    panel_->setMaximumWidth(620);
    // Goes through the queued modelChanged, so the panel is not refreshed from inside its own
    // callback.
    panel_->changed = [this] { modelChanged(); };
    // Captures a shared reference to the services instead of this, so the callback does not depend
    // on the screen's members, which are destroyed before the child panel is.
    panel_->searchRuns = [services = services_] { return services->nearbySearchRuns(); };
    col->addWidget(panel_);
    col->addStretch(1);
}

// An unchanged sizing returns early, which spares the wordmark and every card a rebuild. The new
// value is stored before the two calls because both the header fonts and the card views read
// sizing_.
void HomeScreen::setTextSizing(const TextSizing& sizing) {
    if (sizing == sizing_) return;
    sizing_ = sizing;
    applyTextSizing();
    refreshNow();
}

void HomeScreen::applyTextSizing() {
    const double scale = sizing_.fontScale;
    // The header stops growing at its cap; the wordmark has no text style of its own and grows with it.
    const double header = headerFontScale(sizing_);
    // The wordmark takes its size in its constructor, so a new one is made at 20 times the header
    // scale. It takes the old one's place in the layout before the old one is deleted, which keeps
    // its position at the left of the header.
    auto* wordmark = new shared::Wordmark(20 * header, std::nullopt, column_);
    header_->replaceWidget(wordmark_, wordmark);
    delete wordmark_;
    wordmark_ = wordmark;
    checking_->setFont(look::inter(look::Style::title3, QFont::Normal, header));
    message_->setFont(look::inter(look::Style::body, QFont::Normal, scale));
    notice_->setFont(look::inter(look::Style::body, QFont::Normal, scale));
    QFont eyebrow = eyebrow_->font();
    eyebrow.setPointSizeF(shared::BrandFonts::points(shared::TextStyle::caption) * scale);
    eyebrow_->setFont(eyebrow);
}

// Several changes in one turn of the event loop cost one refresh: the first sets the flag and
// queues the work, and the others return at once. The delay also means that a widget whose click
// caused the change is not rebuilt while its handler is still running.
void HomeScreen::modelChanged() {
    if (refreshQueued_) return;
    refreshQueued_ = true;
    QPointer<HomeScreen> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self) return;
        // Cleared before the refresh, so a change reported during refreshNow queues another pass
        // instead of being lost.
        self->refreshQueued_ = false;
        self->refreshNow();
    });
}

// Both lists must be empty: a name that still needs pairing is enough to hide the guide, since it
// has a row of its own in the grid.
bool HomeScreen::showsFirstMacGuide() const {
    const auto& saved = *services_->savedHosts();
    return saved.paired().empty() && saved.names().empty();
}

// Runs at once, unlike modelChanged. The panel is refreshed last, after a changed host count has
// had its chance to fold it. Going from two hosts to three folds it, and so does going from two to
// one; a refresh with the same count leaves it as the user had it.
void HomeScreen::refreshNow() {
    const auto& paired = services_->savedHosts()->paired();
    services_->pairedChanged();
    // A finished pairing (or a forget) folds the panel.
    if (paired.size() != pairedCount_) {
        pairedCount_ = paired.size();
        panel_->setPairingOpen(false);
    }
    refreshHeader();
    guide_->setVisible(showsFirstMacGuide());
    refreshGrid();
    refreshAdvice();
    panel_->refresh(showsFirstMacGuide());
}

void HomeScreen::refreshHeader() {
    const auto& paired = services_->savedHosts()->paired();
    const Notices& notices = *services_->notices();
    const bool checking = services_->checkingHosts();
    checking_->setVisible(checking);
    // With nothing paired there is no host to ask, so the button is hidden; during a check it
    // stays visible but disabled.
    checkAgain_->setVisible(!paired.empty());
    checkAgain_->setEnabled(!checking);
    // Enabled only where the app has a settings window to open.
    settings_->setEnabled(bool(onSettings));
    const auto& updates = *services_->updates();
    const auto& offer = updates.offer();
    updateNotice_->setVisible(offer.has_value());
    // The sentence, notes and link are written together from one offer, so the address opened by
    // the button matches the text on show. Without an offer the old texts stay in the hidden
    // frame.
    if (offer) {
        const std::string sentence = updates.sentence(*offer);
        updateSentence_->setText("\u2b07  " + QString::fromStdString(sentence));
        updateSentence_->setAccessibleName(QString::fromStdString(sentence));
        updateNotes_->setVisible(offer->notes.has_value());
        updateNotes_->setText(QString::fromStdString(offer->notes.value_or("")));
        updateLink_->setText(QString::fromStdString(UpdateCheck::linkTitle(*offer)));
        updateAddress_ = offer->link;
    }
    installLine_->refresh();
    message_->setVisible(notices.message().has_value());
    if (notices.message()) message_->setText("\u26a0  " + QString::fromStdString(*notices.message()));
    notice_->setVisible(notices.notice().has_value());
    if (notices.notice()) notice_->setText("\u2713  " + QString::fromStdString(*notices.notice()));
    const QString eyebrow = QString::fromStdString("Your " + pairedPlural(paired));
    // Capitals are only for the eye; the accessible name keeps the normal case.
    eyebrow_->setText(eyebrow.toUpper());
    eyebrow_->setAccessibleName(eyebrow);
}

// Works through the paired hosts and moves each known card from cards_ to kept, making a card only
// for an id not seen before. Whatever remains in cards_ afterwards belongs to hosts that are no
// longer paired. Reusing the widgets lets a drag or an open menu outlast the periodic refresh.
void HomeScreen::refreshGrid() {
    const Connection& connection = *services_->connection();
    const auto& hosts = services_->savedHosts()->paired();
    const auto now = services_->now();
    const auto connecting = connection.connectingTo();
    std::map<std::string, MacCard*> kept;
    for (const auto& host : hosts) {
        const auto id = host.id();
        MacCard* card = nullptr;
        if (const auto it = cards_.find(id); it != cards_.end()) {
            card = it->second;
            cards_.erase(it);
        } else {
            card = new MacCard(grid_);
            // The drag callbacks are set once, as they need only the id, which stays the same for
            // the life of a card. The callbacks further down are set again on every refresh.
            card->onDragStart = [this, id] { drag_.start(id); };
            card->onDragEnded = [this] { drag_.ended(); };
            card->onDragOver = [this, id] { drag_.over(id); };
            card->onDragLeft = [this, id] { drag_.exited(id); };
            card->onDrop = [this, id](const std::optional<std::string>& text) {
                return drag_.drop(id, text);
            };
        }
        // Cards act on the host they show, found again by key when pressed.
        auto find = [this, id]() -> const SavedHost* {
            for (const auto& h : services_->savedHosts()->paired())
                if (h.id() == id) return &h;
            return nullptr;
        };
        card->onConnect = [this, find, card] {
            if (const auto* h = find()) {
                // The opening point is reported before the connection is asked for, so it is
                // already known when the session starts to open.
                openFrom(*h, card);
                connectTo(*h, false);
            }
        };
        card->onHandsOff = [this, find, card] {
            if (const auto* h = find()) {
                openFrom(*h, card);
                connectTo(*h, true);
            }
        };
        card->onCancel = [this] { services_->connection()->disconnect(); };
        card->onHowItsDoing = [this, find] {
            if (const auto* h = find()) showStatusFor(*h);
        };
        // The card gets no settings callback at all when the app has no handler. The handler is
        // tested again at the press because it may have been cleared since this refresh.
        if (onHostSettings)
            card->onSettings = [this, find] {
                if (const auto* h = find(); h && onHostSettings) onHostSettings(*h);
            };
        else
            card->onSettings = nullptr;
        card->onForget = [this, find] {
            if (const auto* h = find()) askToForget(*h);
        };
        card->onTerminal = [this, find] {
            if (const auto* h = find(); h && onTerminal) onTerminal(*h);
        };
        card->onMove = [this, id](int by) { services_->movePaired(id, by); };
        // The conditions are checked again at the drop, since the answer given to the card may be
        // out of date by then. False means that nothing was sent: the host is gone, there is no
        // transfer service, or the host does not take files now.
        card->onDropFiles = [this, find](const std::vector<std::filesystem::path>& files) {
            const auto* h = find();
            const auto transfers = services_->files();
            if (!h || !transfers || !takesFiles(*h)) return false;
            transfers->sendFiles(files, false, h->name);
            return true;
        };

        CardView view;
        view.id = id;
        view.name = host.name;
        view.status = cardStatus({services_->nearby().count(id) > 0, services_->byCable().count(id) > 0,
                                  services_->statusOf(id), services_->noNetwork(), host.askFirst});
        view.connectingHere = connecting && *connecting == host.name;
        // True on every card while any host is being connected, whereas connectingHere marks just
        // the card whose host it is.
        view.busy = connecting.has_value();
        view.connectingWord = connectingWord(connection.waitingForHost(), connection.secondDisplay());
        view.waitingReason = connection.waitingReason();
        const auto& screens = services_->lastScreens();
        // A picture and its age are set together or not at all: without a store, with the store
        // disabled or with no shot under this id, both keep their defaults.
        if (screens && screens->enabled())
            if (const auto it = screens->shots().find(id); it != screens->shots().end()) {
                view.shot = it->second.image;
                view.shotAge = ageWhen(it->second.taken, now);
            }
        const auto reading = services_->readingOf(id);
        view.freshReading = freshReading(reading, now).has_value();
        view.notes = readoutNotes(reading, now, host.kind);
        view.offersTerminal = offersTerminal && offersTerminal(host);
        view.takesFiles = takesFiles(host);
        view.canMoveUp = canMove(hosts, id, -1);
        view.canMoveDown = canMove(hosts, id, 1);
        view.largeText = sizing_.largeText();
        view.fontScale = sizing_.fontScale;
        card->present(view);
        kept[id] = card;
    }
    // deleteLater leaves a removed card alive until control is back in the event loop, so a
    // handler of its own that is still running can finish.
    for (auto& [id, card] : cards_)
        card->deleteLater();
    cards_ = std::move(kept);

    // These rows hold no state worth keeping, so they are replaced on each refresh instead of
    // being matched by name.
    for (auto* row : unpaired_)
        row->deleteLater();
    unpaired_.clear();
    for (const auto& name : services_->savedHosts()->names())
        unpaired_.push_back(unpairedRow(name));
    layoutGrid();
}

bool HomeScreen::takesFiles(const SavedHost& host) const {
    if (!services_->files()) return false;
    // Only a session says what the host takes: while connected to this host, its word decides; otherwise
    // the host answers the transfer itself.
    const Connection& connection = *services_->connection();
    // For example, while connected to one host its card follows both that host's capability list
    // and its permission for files, but the card of another paired host still returns true.
    const auto& session = connection.session();
    if (session && session->hostName() == host.name && connection.connected())
        return session->hostCapabilities().contains(Capabilities::files) &&
               connection.hostAllows().filesToMac;
    return true;
}

// Called after each grid refresh and after a resize. It only positions existing widgets, so it is
// cheap enough to run for every change of width.
void HomeScreen::layoutGrid() {
    // The cards stay (they are placed again below); only the layout's items for them go.
    while (auto* item = gridLayout_->takeAt(0))
        delete item;
    // The 40 is the column's left and right margin of 20 each. The gap is added to the width
    // because the last cell needs none after it: 614 pixels give 628 / 314 = 2 columns, and 613
    // give 1. The lower bound keeps one column in a very narrow window.
    const int width = std::max(cellMin, column_->width() - 40);
    const int columns = std::max(1, (width + gap) / (cellMin + gap));
    int index = 0;
    auto place = [&](QWidget* w) {
        w->setMinimumWidth(cellMin);
        w->setMaximumWidth(cellMax);
        gridLayout_->addWidget(w, index / columns, index % columns, Qt::AlignTop);
        w->show();
        ++index;
    };
    // Follows the saved order and not cards_, which is a map sorted by id; going through the map
    // would ignore the order the user has arranged. Unpaired names come after all the cards.
    for (const auto& host : services_->savedHosts()->paired())
        if (const auto it = cards_.find(host.id()); it != cards_.end()) place(it->second);
    for (auto* row : unpaired_)
        place(row);
    grid_->setVisible(index > 0);
}

void HomeScreen::refreshAdvice() {
    auto* layout = static_cast<QVBoxLayout*>(advice_->layout());
    // Deleting a layout item does not delete its widget, so both are deleted here, unlike in
    // layoutGrid, where the widgets are kept. The contents are cleared even when there is no
    // advice, so no old text is left in the hidden box.
    while (auto* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const auto& text = services_->reachAdvice();
    advice_->setVisible(text.has_value());
    if (!text) return;
    std::vector<std::string> names;
    // The paired names go along because splitAdvice uses them to find where the headline ends.
    for (const auto& h : services_->savedHosts()->paired())
        names.push_back(h.name);
    const auto split = splitAdvice(*text, names);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(8);
    const double scale = sizing_.fontScale;
    layout->addWidget(look::label("\u26a0  " + QString::fromStdString(split.headline), look::warn,
                                  look::inter(look::Style::body, QFont::DemiBold, scale), advice_));
    if (!split.body.empty())
        layout->addWidget(look::label(QString::fromStdString(split.body), look::muted,
                                      look::inter(look::Style::callout, QFont::Normal, scale), advice_));
    auto* again = new shared::BrandButton("Check Again", shared::BrandButton::Style::quiet, advice_);
    again->setTextScale(scale);
    again->setEnabled(!services_->checkingHosts());
    // This button is deleted by the next refreshAdvice. A refresh asked for through the observer
    // is queued by modelChanged, so it does not remove the button during its own click.
    connect(again, &QAbstractButton::clicked, this, [this] { services_->checkHostsNow(); });
    layout->addWidget(again, 0, Qt::AlignLeft);
}

QWidget* HomeScreen::unpairedRow(const std::string& name) {
    auto* row = new QFrame(grid_);
    row->setObjectName("unpairedRow");
    look::card(row, look::night, look::line);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(12);
    auto* icon = new QLabel(row);
    look::followAppearance(icon, [icon] { icon->setPixmap(computerIcon(look::muted.now())); });
    icon->setFixedWidth(30);
    icon->setStyleSheet("background: transparent;");
    layout->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->addWidget(
        look::label(QString::fromStdString(name), look::muted, look::inter(look::Style::body), row, false));
    texts->addWidget(look::label("needs pairing", look::warn, look::mono(look::Style::caption), row, false));
    layout->addLayout(texts, 1);
    auto* trash = new QPushButton(row);
    look::plain(trash);
    look::followAppearance(trash, [trash] { trash->setIcon(QIcon(trashIcon(look::warn.now()))); });
    trash->setToolTip("Forget");
    trash->setAccessibleName(QString::fromStdString("Forget " + name));
    // The name is captured by value, since the row may be replaced while the question is open. A
    // string selects the askToForget overload for names that were never paired here, which edits
    // the list of names and not the paired hosts.
    connect(trash, &QPushButton::clicked, this, [this, name] { askToForget(name); });
    layout->addWidget(trash);
    return row;
}

// Files handed to the viewer with no session and several computers paired wait for the user's choice.
void HomeScreen::filesChanged() {
    const auto files = services_->files();
    const auto waiting = files ? files->filesToPlace() : std::nullopt;
    // When nothing waits any more, for instance because the files were placed some other way, the
    // question closes by itself.
    if (!waiting) {
        if (placeBox_) placeBox_->close();
        return;
    }
    // A single file is shown by its name without the folder; three files read "3 files".
    const auto text = waiting->size() == 1 ? waiting->front().filename().string()
                                           : std::to_string(waiting->size()) + " files";
    // Further files while the question is open only change its text, so there is never a second
    // box. The host buttons stay as they were when it opened.
    if (placeBox_) {
        placeBox_->setInformativeText(QString::fromStdString(text));
        return;
    }
    auto* box = new QMessageBox(this);
    placeBox_ = box;
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName("placementQuestion");
    box->setTextFormat(Qt::PlainText);
    box->setText("Send to which computer?");
    box->setInformativeText(QString::fromStdString(text));
    // Ties each button to the host name it stands for; Cancel is left out of the map, so pressing
    // it places nothing.
    std::map<QAbstractButton*, std::string> hosts;
    for (const auto& host : services_->savedHosts()->paired())
        hosts[box->addButton(QString::fromStdString(host.name), QMessageBox::AcceptRole)] = host.name;
    box->addButton("Cancel", QMessageBox::RejectRole);
    // A weak pointer, so that an open question does not keep the transfers alive; if they are
    // gone, the answer has no effect.
    const std::weak_ptr<FileTransfers> weak = files;
    connect(box, &QMessageBox::buttonClicked, this, [weak, hosts](QAbstractButton* pressed) {
        const auto it = hosts.find(pressed);
        if (auto f = weak.lock(); f && it != hosts.end()) f->placeFiles(it->second);
    });
    // However it closes, what still waits is dropped (after a host's button nothing waits any more).
    connect(box, &QDialog::finished, this, [weak] {
        if (auto f = weak.lock()) f->placeFiles(std::nullopt);
    });
    box->open();
}

void HomeScreen::askToForget(const std::string& name) {
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setText(QString::fromStdString(forgetTitle(name)));
    box->setInformativeText("It will have to be paired before it can connect.");
    auto* forget = box->addButton("Forget", QMessageBox::DestructiveRole);
    box->addButton("Cancel", QMessageBox::RejectRole);
    connect(box, &QMessageBox::buttonClicked, this, [this, name, forget](QAbstractButton* pressed) {
        if (pressed != forget) return;
        // The names are read at the press and not when the question opened, so changes made in
        // between are kept.
        const auto& saved = services_->savedHosts();
        saved->setNames(withoutName(saved->names(), name));
    });
    box->open();
}

void HomeScreen::askToForget(const SavedHost& host) {
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->setText(QString::fromStdString(forgetTitle(host.name)));
    box->setInformativeText("It will have to be paired before it can connect.");
    auto* forget = box->addButton("Forget", QMessageBox::DestructiveRole);
    box->addButton("Cancel", QMessageBox::RejectRole);
    // Only the id is kept for the handler, because open returns at once and the host reference may
    // no longer hold when the user answers.
    const std::string id = host.id();
    connect(box, &QMessageBox::buttonClicked, this, [this, id, forget](QAbstractButton* pressed) {
        if (pressed != forget) return;
        // The host is looked up again: the list may have changed while the question was up.
        for (const auto& h : services_->savedHosts()->paired())
            if (h.id() == id) {
                // A copy, because forgetting changes the list that h refers into. For the same
                // reason the loop ends right after the call instead of going on over a changed
                // list.
                const SavedHost gone = h;
                services_->forget(gone);
                return;
            }
    });
    box->open();
}

void HomeScreen::openFrom(const SavedHost&, MacCard* card) {
    QWidget* window = this->window();
    if (!window || !card) return;
    // The card lies inside nested scroll and grid widgets, so its corner is translated to window
    // coordinates, the same space as the width and height passed below.
    const QPoint at = card->mapTo(window, QPoint(0, 0));
    const auto anchor =
        openingAnchor(Frame{double(at.x()), double(at.y()), double(card->width()), double(card->height())},
                      window->width(), window->height());
    if (anchor && onOpeningAnchor) onOpeningAnchor(*anchor);
}

void HomeScreen::connectTo(const SavedHost& host, bool handsOff) {
    // The request carries the name and also the key id, so the host is identified by more than its
    // name.
    Connection::ConnectRequest request(host.name);
    request.keyID = host.id();
    request.handsOff = handsOff;
    services_->connection()->connect(request);
}

// Does nothing when the panel is already open. Otherwise it refreshes directly, so the panel is up
// to date when the call returns.
void HomeScreen::openPairing() {
    if (panel_->pairingClosed()) {
        panel_->setPairingOpen(true);
        refreshNow();
    }
}

// Null for an id without a card. The pointer is good only until a refresh finds that the host is
// no longer paired.
MacCard* HomeScreen::card(const std::string& hostID) const {
    const auto it = cards_.find(hostID);
    return it == cards_.end() ? nullptr : it->second;
}

void HomeScreen::showStatusFor(const SavedHost& host) {
    // Closes an earlier sheet first, so at most one is open and sheetDialog_ and sheet_ always
    // belong together.
    closeStatus();
    sheetDialog_ = new QDialog(this);
    sheetDialog_->setWindowTitle(QString::fromStdString(host.name));
    sheetDialog_->setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(sheetDialog_);
    layout->setContentsMargins(0, 0, 0, 0);
    sheet_ = new StatusSheet(services_, host, sheetDialog_);
    sheet_->onDone = [this] { closeStatus(); };
    layout->addWidget(sheet_);
    sheetDialog_->resize(460, 480);
    sheetDialog_->show();
}

// Often called from the sheet's own onDone, so the dialog is hidden now and deleted later;
// deleting it here would destroy the sheet whose callback is running. The pointers are cleared at
// once, which makes a second call harmless and lets showStatusFor make a new dialog straight away.
void HomeScreen::closeStatus() {
    if (sheetDialog_) {
        sheetDialog_->hide();
        sheetDialog_->deleteLater();
    }
    sheetDialog_ = nullptr;
    sheet_ = nullptr;
}

// Hosts are kept fresh and the timer runs only while the screen is shown; hideEvent undoes both,
// so the two have to change together.
void HomeScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    services_->keepHostStatusFresh(true);
    tick_->start();
}

void HomeScreen::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    services_->keepHostStatusFresh(false);
    tick_->stop();
}

// The stack floats over the scroll area outside any layout, so it is placed by hand, 20 pixels
// from the right and bottom edges, and raised above its siblings. In a screen of 1000 by 700, a
// stack of 300 by 100 goes to (680, 580). It has to run again whenever the screen or the stack
// changes size.
void HomeScreen::placeFileStatus() {
    if (!fileStatus_) return;
    fileStatus_->move(width() - 20 - fileStatus_->width(), height() - 20 - fileStatus_->height());
    fileStatus_->raise();
}

void HomeScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeFileStatus();
    // layoutGrid reads the width of column_, which the nested layouts set in their own time, so
    // the grid waits for the next turn of the event loop instead of counting columns from the old
    // width.
    QTimer::singleShot(0, this, [self = QPointer<HomeScreen>(this)] {
        if (self) self->layoutGrid();
    });
}

} // namespace quorvane::client::home
