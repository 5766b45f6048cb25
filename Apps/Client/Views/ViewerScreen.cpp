#include "Client/Views/ViewerScreen.hpp"

#include "Client/Features/Apps/AppListSheet.hpp"
#include "Client/Features/Apps/DockBar.hpp"
#include "Client/Features/Files/FileSendList.hpp"
#include "Client/Features/Files/FileStatus.hpp"
#include "Client/Features/Files/RemoteFileBrowser.hpp"
#include "Client/Features/WindowBar/HostMenusTest.hpp"

#include "Client/Core/Connection.hpp"
#include "Client/Core/LinkWatch.hpp"
#include "Client/Core/ModelSwitches.hpp"
#include "Client/Core/Notices.hpp"
#include "Client/Core/StreamQuality.hpp"
#include "Client/Features/Apps/RemoteDock.hpp"
#include "Client/Features/Clipboard/ClipboardSharing.hpp"
#include "Client/Features/WindowBar/WindowBarStrip.hpp"
#include "Client/Session/SessionMedia.hpp"
#include "Client/Views/PictureInPicture.hpp"
#include "Client/Views/ScreenControls.hpp"
#include "Client/Views/ViewerView.hpp"
#include "Platform/Paths.hpp"
#include "QuorvaneKit/Desktop/ScreenCaptureGate.hpp"
#include "QuorvaneKit/Media/ClientStats.hpp"
#include "Shared/Fade.hpp"

#include <QApplication>
#include <QDateTime>
#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include <fmt/format.h>

namespace quorvane::client {

namespace {

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

void colour(QWidget* widget, const QColor& text) {
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::ButtonText, text);
    widget->setPalette(p);
}

QColor white(double alpha) {
    QColor c(Qt::white);
    c.setAlphaF(float(alpha));
    return c;
}

// A desktop computer drawn in light strokes: a screen on a stand.
class ComputerGlyph final : public QWidget {
public:
    explicit ComputerGlyph(QWidget* parent) : QWidget(parent) { setFixedSize(48, 42); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(white(0.7), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawRoundedRect(QRectF(3, 3, 42, 27), 4, 4);
        painter.drawLine(QPointF(24, 30), QPointF(24, 37));
        painter.drawLine(QPointF(15, 38), QPointF(33, 38));
    }
};

} // namespace

ViewerScreen::ViewerScreen(ScreenControls& controls, std::shared_ptr<ClientSession> session,
                           std::shared_ptr<SessionMedia> media, Log log, QWidget* parent, bool allowGPU)
    : QWidget(parent), controls_(controls), session_(std::move(session)), media_(std::move(media)),
      log_(std::move(log)) {
    setAcceptDrops(true);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::black);
    setPalette(p);

    // The layers from the bottom up: each one made later lies over those before it.
    addView(allowGPU);
    addSheets();
    addCover();
    addPlaceholder();
    addStatsAndNotice();
    addBadges();
    addLinkNotice();
    addTypingBar();
    addWindowStrip();
    addDropTarget();

    takeControlsHooks();
    wireSession();
    followConnection();
    scheduleStartActions();
    refresh();
}

// The session view, where input goes to the host while it grants control, and its floating window.
void ViewerScreen::addView(bool allowGPU) {
    auto screen = media_ ? media_->screen : std::make_shared<PictureScreen>();
    view_ = new ViewerView(screen, log_, this, allowGPU);
    view_->shortcuts = controls_.shortcuts().shortcuts();
    const auto& args = controls_.switches();
    if (!args.noCapture && !args.inputTest) {
        // Input leaves only while the host grants control; nothing is queued.
        view_->onInput = [this](const InputEvent& event) { controls_.connection().sendInput(event); };
        view_->onSystemAction = [this](SystemAction action) {
            if (controls_.hostAllows().control && session_) session_->send(SystemActionRequest(action));
        };
    }
    view_->onShortcut = [this](KeyboardShortcutAction action) { controls_.runShortcut(action, true); };
    pip_ = std::make_unique<PictureInPicture>(screen, view_, log_, allowGPU);
    pip_->onChange = [this](bool active) {
        controls_.setPictureInPicture(active);
        view_->setPictureShown(!active);
    };
}

// The all-apps sheet and the file sheets while the model shows them, and the transfers' cards.
void ViewerScreen::addSheets() {
    if (controls_.remoteApps())
        apps_ = std::make_unique<AppListPresenter>(controls_.remoteApps(), controls_.appIcons, this);
    if (!controls_.files()) return;
    fileBrowser_ = std::make_unique<FileBrowserPresenter>(controls_.files(), this);
    fileList_ = std::make_unique<FileListPresenter>(controls_.files(), this);
    fileStatus_ = new FileStatusStack(controls_.files(), false, this);
    fileStatus_->resized = [this] { layoutLayers(); };
}

// The connecting cover: the host's name, where the connection is, why, and Cancel.
void ViewerScreen::addCover() {
    cover_ = new QWidget(this);
    cover_->setAutoFillBackground(true);
    cover_->setPalette(palette());
    auto* column = new QVBoxLayout(cover_);
    column->setSpacing(12);
    column->addStretch();
    auto* symbol = new ComputerGlyph(cover_);
    coverHost_ = plainLabel({}, cover_);
    QFont headline = coverHost_->font();
    headline.setPointSize(13);
    headline.setBold(true);
    coverHost_->setFont(headline);
    colour(coverHost_, Qt::white);
    coverWord_ = plainLabel({}, cover_);
    colour(coverWord_, white(0.6));
    coverReason_ = plainLabel({}, cover_);
    coverReason_->setWordWrap(true);
    coverReason_->setContentsMargins(16, 0, 16, 0);
    coverReason_->setAlignment(Qt::AlignCenter);
    colour(coverReason_, white(0.85));
    coverButton_ = new QPushButton("Cancel", cover_);
    coverButton_->setShortcut(QKeySequence(Qt::Key_Escape));
    connect(coverButton_, &QPushButton::clicked, this, [this] { controls_.connection().disconnect(); });
    for (QWidget* w : {static_cast<QWidget*>(symbol), static_cast<QWidget*>(coverHost_),
                       static_cast<QWidget*>(coverWord_), static_cast<QWidget*>(coverReason_)})
        column->addWidget(w, 0, Qt::AlignHCenter);
    column->addSpacing(4);
    column->addWidget(coverButton_, 0, Qt::AlignHCenter);
    column->addStretch();
}

// What stands in for the picture while it is in the floating window.
void ViewerScreen::addPlaceholder() {
    placeholder_ = new QWidget(this);
    auto* pipColumn = new QVBoxLayout(placeholder_);
    pipColumn->setSpacing(8);
    pipColumn->addStretch();
    auto* pipText = plainLabel("The picture is in the floating window.", placeholder_);
    colour(pipText, white(0.6));
    auto* bringBack = new QPushButton("Bring It Back", placeholder_);
    connect(bringBack, &QPushButton::clicked, this, [this] { controls_.run(Command::pictureInPicture); });
    pipColumn->addWidget(pipText, 0, Qt::AlignHCenter);
    pipColumn->addWidget(bringBack, 0, Qt::AlignHCenter);
    pipColumn->addStretch();
}

// The statistics box and the notice capsule ignore the pointer: clicks reach the picture.
void ViewerScreen::addStatsAndNotice() {
    stats_ = plainLabel({}, this);
    QFont mono("monospace");
    mono.setStyleHint(QFont::Monospace);
    mono.setPointSize(11);
    stats_->setFont(mono);
    stats_->setStyleSheet(
        "QLabel { color: white; background: rgba(0,0,0,166); border-radius: 8px; padding: 8px; }");
    stats_->setAttribute(Qt::WA_TransparentForMouseEvents);
    notice_ = plainLabel({}, this);
    notice_->setStyleSheet(
        "QLabel { color: white; background: rgba(0,0,0,178); border-radius: 14px; padding: 7px 12px; }");
    notice_->setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Hands off and what the host allows, over the picture; only the badge's Stop takes clicks.
void ViewerScreen::addBadges() {
    handsOffBadge_ = new QWidget(this);
    handsOffBadge_->setObjectName("handsOffBadge");
    handsOffBadge_->setAttribute(Qt::WA_StyledBackground);
    handsOffBadge_->setStyleSheet("#handsOffBadge { background: rgba(0,0,0,178); border-radius: 15px; }");
    auto* badgeRow = new QHBoxLayout(handsOffBadge_);
    badgeRow->setContentsMargins(12, 5, 6, 5);
    badgeRow->setSpacing(10);
    auto* badgeText = plainLabel("Hands Off", handsOffBadge_);
    colour(badgeText, Qt::white);
    handsOffStop_ = new QPushButton("Stop", handsOffBadge_);
    handsOffStop_->setAccessibleName("End hands off");
    connect(handsOffStop_, &QPushButton::clicked, this,
            [this] { controls_.connection().setWatchOnly(false); });
    badgeRow->addWidget(badgeText);
    badgeRow->addWidget(handsOffStop_);
    handsOffBadge_->hide();
    adminBadge_ = plainLabel(AdminWindowNotice::words, this);
    adminBadge_->setStyleSheet(
        "QLabel { color: white; background: rgba(0,0,0,178); border-radius: 15px; padding: 7px 12px; }");
    adminBadge_->setAttribute(Qt::WA_TransparentForMouseEvents);
    adminBadge_->hide();
    watchOnlyNotice_ = plainLabel({}, this);
    watchOnlyNotice_->setStyleSheet(
        "QLabel { color: white; background: rgba(0,0,0,153); border-radius: 8px; padding: 8px; }");
    watchOnlyNotice_->setAttribute(Qt::WA_TransparentForMouseEvents);
    watchOnlyNotice_->hide();
}

// The link notice, when the connection does not keep up.
void ViewerScreen::addLinkNotice() {
    linkNotice_ = new QWidget(this);
    linkNotice_->setObjectName("linkNotice");
    linkNotice_->setAttribute(Qt::WA_StyledBackground);
    linkNotice_->setStyleSheet("#linkNotice { background: rgba(0,0,0,191); border-radius: 16px; }");
    auto* linkRow = new QHBoxLayout(linkNotice_);
    linkRow->setContentsMargins(14, 6, 8, 6);
    linkRow->setSpacing(10);
    linkText_ = plainLabel({}, linkNotice_);
    colour(linkText_, Qt::white);
    linkAction_ = new QPushButton(linkNotice_);
    connect(linkAction_, &QPushButton::clicked, this, [this] {
        LinkWatch& watch = controls_.linkWatch();
        if (watch.notice() == LinkWatch::Notice::offer)
            watch.useDataSaver();
        else if (watch.notice() == LinkWatch::Notice::taken)
            watch.stopSavingDataForSession();
    });
    linkClose_ = new QPushButton("\u2715", linkNotice_);
    linkClose_->setAccessibleName("Close");
    linkClose_->setFlat(true);
    linkClose_->setMinimumSize(22, 22);
    colour(linkClose_, white(0.7));
    connect(linkClose_, &QPushButton::clicked, this, [this] { controls_.linkWatch().close(); });
    linkRow->addWidget(linkText_);
    linkRow->addWidget(linkAction_);
    linkRow->addWidget(linkClose_);
    linkNotice_->hide();
}

// The typing progress: how much is left, and a way to stop.
void ViewerScreen::addTypingBar() {
    typingBar_ = new QWidget(this);
    typingBar_->setObjectName("typingBar");
    typingBar_->setAttribute(Qt::WA_StyledBackground);
    typingBar_->setStyleSheet("#typingBar { background: rgba(0,0,0,191); border-radius: 18px; }");
    auto* typingRow = new QHBoxLayout(typingBar_);
    typingRow->setContentsMargins(14, 8, 14, 8);
    typingRow->setSpacing(10);
    typingText_ = plainLabel({}, typingBar_);
    colour(typingText_, Qt::white);
    typingStop_ = new QPushButton("Stop", typingBar_);
    typingStop_->setStyleSheet("QPushButton { background: #D93A2B; color: white; border-radius: 6px; "
                               "padding: 3px 12px; }");
    connect(typingStop_, &QPushButton::clicked, this, [this] { controls_.clipboard().stopTyping(); });
    typingRow->addWidget(typingText_);
    typingRow->addWidget(typingStop_);
    typingBar_->hide();
}

// The host's window bar, while the model has one.
void ViewerScreen::addWindowStrip() {
    if (!controls_.windowBar()) return;
    windowStrip_ = new WindowBarStrip(controls_.windowBar(), controls_.hostMenus(), this);
    // The Dock bar and the typing progress sit above the window bar: they move when it comes and goes.
    windowStrip_->shownChanged = [this] { layoutLayers(); };
}

// The drop target, over everything while files are dragged in.
void ViewerScreen::addDropTarget() {
    dropTarget_ = new QWidget(this);
    dropTarget_->setAttribute(Qt::WA_TransparentForMouseEvents);
    dropTarget_->setStyleSheet("background: rgba(255,181,71,38); border: 3px solid #FFB547;");
    auto* dropColumn = new QVBoxLayout(dropTarget_);
    dropText_ = plainLabel({}, dropTarget_);
    dropText_->setStyleSheet("QLabel { background: rgba(40,40,40,220); color: white; border: none; "
                             "border-radius: 12px; padding: 16px; font-size: 15pt; }");
    dropColumn->addWidget(dropText_, 0, Qt::AlignCenter);
    dropTarget_->hide();
}

// The window's commands that act on this screen (the newest screen holds them).
void ViewerScreen::takeControlsHooks() {
    controls_.hooksOwner = this;
    controls_.togglePointerLock = [this] { view_->togglePointerLock(); };
    controls_.releasePointer = [this] { view_->letGo("Let Go of Keyboard and Pointer"); };
    controls_.savePicture = [this] {
        if (auto file = savePicture())
            controls_.notices().showNotice("Saved to Pictures/Quorvane");
        else
            controls_.notices().showNotice("No picture to save yet");
    };
}

// The statistics and the link's notice follow the model by themselves; the window refreshes the rest.
void ViewerScreen::followConnection() {
    QPointer<ViewerScreen> self(this);
    statsObserved_ = controls_.connection().observeStats([self] {
        if (self) self->refreshStats();
    });
    linkObserved_ = controls_.linkWatch().observe([self] {
        if (!self) return;
        self->refreshLinkNotice();
        self->layoutLayers();
    });
}

// What the run asks for once the screen is up: the floating-picture test, and taking the system's shortcuts
// when the user chose that for the start of a session.
void ViewerScreen::scheduleStartActions() {
    QPointer<ViewerScreen> self(this);
    const auto& args = controls_.switches();
    if (args.pipTest) {
        QTimer::singleShot(6000, this, [self] {
            if (self && self->log_) self->log_("pip-test: supported true; asking for it");
            if (self) self->controls_.setPictureInPicture(true);
        });
        QTimer::singleShot(11000, this, [self] {
            if (self && self->log_) self->log_("pip-test: asking it to stop");
            if (self) self->controls_.setPictureInPicture(false);
        });
    }
    if (args.menusTest && windowStrip_ && controls_.hostMenus())
        new HostMenusTest(*args.menusTest, controls_.windowBar(), controls_.hostMenus(), windowStrip_, log_,
                          this);
    const auto& defaults = controls_.defaults();
    if (defaults && defaults->boolean("captureShortcutsAtStart") && !args.noCapture && !args.inputTest) {
        // Queued: the screen is up before the keyboard is taken.
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (self && self->controls_.hostAllows().control && !self->controls_.captureSystemShortcuts())
                    self->controls_.setCaptureSystemShortcuts(true);
            },
            Qt::QueuedConnection);
    }
}

ViewerScreen::~ViewerScreen() {
    // A newer screen may have taken the hooks over already.
    if (controls_.hooksOwner != this) return;
    controls_.hooksOwner = nullptr;
    controls_.togglePointerLock = nullptr;
    controls_.releasePointer = nullptr;
    controls_.savePicture = nullptr;
}

// The host's picture stream and pointer, while this screen's session is the connection's.
class ViewerScreen::Replies final : public HostReplies {
public:
    explicit Replies(ViewerScreen& screen) : screen_(&screen) {}
    void streamInfoReceived(const StreamInfo& info) override {
        if (mine()) screen_->applyStreamInfo(info);
    }
    void cursorPositionReceived(const CursorPosition& position) override {
        if (mine()) screen_->view_->hostPointer(position);
    }
    void cursorShapeReceived(const CursorShape& shape) override {
        if (mine()) screen_->applyShape(shape);
    }

private:
    // A screen whose session was replaced waits for its deletion; the new session's replies are not its.
    bool mine() const { return screen_ && screen_->controls_.connection().session() == screen_->session_; }

    const QPointer<ViewerScreen> screen_;
};

void ViewerScreen::wireSession() {
    if (!session_) return;
    QPointer<ViewerScreen> self(this);
    auto callbacks = session_->callbacks();
    callbacks.onPictureResized = [self] {
        if (!self) return;
        self->view_->updateGeometry();
        self->view_->dim(false);
    };
    session_->setCallbacks(std::move(callbacks));
    replies_ = std::make_shared<Replies>(*this);
    controls_.connection().replies().add(replies_);
    // What the session already knows shows at once.
    for (const auto& [id, shape] : session_->cursorShapes())
        applyShape(shape);
    if (auto info = session_->streamInfo()) applyStreamInfo(*info);
    if (auto position = session_->cursorPosition()) view_->hostPointer(*position);
}

void ViewerScreen::applyShape(const CursorShape& shape) {
    view_->hostShape(shape);
}

void ViewerScreen::applyStreamInfo(const StreamInfo& info) {
    view_->setStreamSize(QSize(int(info.width), int(info.height)));
    if (info.width > 0 && info.height > 0) pip_->setStreamSize(QSize(int(info.width), int(info.height)));
    if (info.pointsWide && info.pointsHigh && *info.pointsWide > 0 && *info.pointsHigh > 0)
        view_->setDesktopPoints(QSizeF(double(*info.pointsWide), double(*info.pointsHigh)));
}

void ViewerScreen::refresh() {
    const ScreenFacts facts = controls_.facts();
    const Connection& connection = controls_.connection();

    // The session view follows the settings.
    view_->shortcuts = controls_.shortcuts().shortcuts();
    view_->setDrawsPointer(!controls_.cursorInVideo() && !connection.secondDisplay());
    view_->setReverseScroll(controls_.reverseScroll());
    view_->setHoldToDrag(controls_.holdToDrag());
    view_->setWatchOnly(controls_.watchOnly());
    const bool live = facts.live();
    view_->setSessionLive(live);
    wasLive_ = live;
    mayControl_ = controls_.hostAllows().control;
    view_->setMayControl(mayControl_);
    view_->setAlwaysRelative(controls_.pointerAlwaysRelative());
    view_->setSendsGestures(controls_.sendTrackpadGestures());
    // The host's front app holding its pointer engages the lock, by the view's own rule.
    if (connection.hostSays().holdsPointer() != hostHeld_) {
        hostHeld_ = connection.hostSays().holdsPointer();
        view_->hostHeldPointer(hostHeld_);
    }
    if (controls_.pictureInPicture() != pip_->isActive()) {
        if (controls_.pictureInPicture()) {
            pip_->show();
            view_->setPictureShown(false);
        } else {
            pip_->close();
            view_->setPictureShown(true);
        }
    }
    // System-shortcut capture: a refused switch-on turns the setting back off once, with a message.
    const bool wanted = controls_.captureSystemShortcuts();
    if (wanted != capturing_ && !refused_) {
        const bool ok = view_->setSystemShortcutCapture(wanted);
        capturing_ = ok && wanted;
        if (wanted && !ok) {
            refused_ = true;
            QPointer<ViewerScreen> self(this);
            QMetaObject::invokeMethod(
                this,
                [self] {
                    if (!self) return;
                    self->controls_.setCaptureSystemShortcuts(false);
                    self->controls_.notices().showNotice(
                        "This desktop did not let Quorvane take the keyboard; system shortcuts stay here.",
                        5);
                },
                Qt::QueuedConnection);
        }
    }
    if (!wanted) refused_ = false;

    // The layers.
    const bool waiting = rules::coverShown(facts);
    coverHost_->setText(QString::fromStdString(facts.hostName));
    coverWord_->setText(QString::fromStdString(rules::coverWord(facts) + "…"));
    const auto reason = QString::fromStdString(facts.waitingReason.value_or(""));
    if (coverReason_->text() != reason) coverReason_->setText(reason);
    {
        // A wrapped label in a centred column is given its narrow guess of a width, which breaks the
        // sentence into half lines: it gets the width of the whole sentence, up to the cover's measure.
        const auto margins = coverReason_->contentsMargins();
        const int natural =
            coverReason_->fontMetrics().horizontalAdvance(reason) + margins.left() + margins.right() + 2;
        const int widest = std::max(120, std::min(coverReasonWidth, width() - 32));
        coverReason_->setFixedWidth(std::min(natural, widest));
    }
    coverReason_->setVisible(facts.waitingReason.has_value());
    coverButton_->setText(QString::fromStdString(rules::coverButton(facts)));
    // The cover fades in and out with a short ease-out. Fading out it takes nothing: the picture under it is
    // live from the moment it shows, so a click or a key meant for it reaches the host, and neither lands on
    // the cover's Cancel.
    cover_->setAttribute(Qt::WA_TransparentForMouseEvents, !waiting);
    coverButton_->setEnabled(waiting);
    if (!waiting && cover_->isAncestorOf(QApplication::focusWidget())) view_->setFocus(Qt::OtherFocusReason);
    shared::Fade::run(cover_, waiting, shared::motion::easeOut(0.35));
    placeholder_->setVisible(controls_.pictureInPicture() && facts.connected());
    stats_->setVisible(controls_.showStats() && facts.connected());
    refreshStats();
    const auto& notice = controls_.notices().notice();
    notice_->setVisible(notice.has_value());
    if (notice) {
        notice_->setText(QString::fromStdString(*notice));
        notice_->adjustSize();
    }
    dropText_->setText(QString::fromStdString(rules::dropTargetText(facts)));
    refreshTyping(facts.hostWord());
    refreshBadges(facts);
    refreshLinkNotice();
    refreshDock(facts);
    layoutLayers();
}

// The Dock bar while it is on and the session connected; each showing is a new bar with its own wait.
void ViewerScreen::refreshDock(const ScreenFacts& facts) {
    const auto& dock = controls_.dock();
    const bool on = dock && dock->shown() && facts.connected();
    if (on && !dockBar_) {
        dockBar_ = new DockBar(
            dock, controls_.remoteApps(), [this] { return controls_.facts().hostWord(); }, this);
        dockBar_->show();
    } else if (!on && dockBar_) {
        dockBar_->hide();
        dockBar_->deleteLater();
        dockBar_ = nullptr;
    }
}

void ViewerScreen::refreshLinkNotice() {
    const LinkWatch& watch = controls_.linkWatch();
    const StreamQuality& quality = controls_.connection().quality();
    std::optional<std::pair<std::string, const char*>> shown;
    // A frozen picture says so first: the link's other notices wait until something comes again.
    const auto quiet = watch.quietSentence();
    if (quiet) {
        shown = {*quiet, nullptr};
    } else if (const auto notice = watch.notice()) {
        switch (*notice) {
        case LinkWatch::Notice::offer:
            if (!quality.dataSaverOn()) shown = {"The connection is not keeping up", "Use data saver"};
            break;
        case LinkWatch::Notice::taken:
            if (quality.sessionDataSaver()) shown = {"Data saver is on for this session", "Undo"};
            break;
        case LinkWatch::Notice::evenSaving:
            shown = {"The connection is not keeping up, even with data saver", nullptr};
            break;
        }
    }
    linkNotice_->setVisible(shown.has_value());
    if (!shown) return;
    linkText_->setText(QString::fromStdString(shown->first));
    linkAction_->setVisible(shown->second != nullptr);
    if (shown->second) linkAction_->setText(shown->second);
    linkClose_->setVisible(!quiet);
    linkNotice_->adjustSize();
}

void ViewerScreen::refreshBadges(const ScreenFacts& facts) {
    const Connection& connection = controls_.connection();
    handsOffBadge_->setVisible(facts.watchOnly && facts.hasSession && facts.hostAllows.control);
    handsOffBadge_->adjustSize();
    adminBadge_->setVisible(AdminWindowNotice::shows(connection.hostSays().adminWindowBlocks(),
                                                     facts.connected(), facts.watchOnly, facts.hostLocked));
    adminBadge_->adjustSize();
    const auto sentence = connection.watchOnlyNotice();
    watchOnlyNotice_->setVisible(sentence.has_value());
    if (sentence) {
        watchOnlyNotice_->setText(QString::fromStdString(*sentence));
        watchOnlyNotice_->adjustSize();
    }
}

QMessageBox* ViewerScreen::typingQuestion() const {
    return static_cast<QMessageBox*>(typingQuestion_.data());
}

void ViewerScreen::refreshTyping(const std::string& hostWord) {
    ClipboardSharing& clipboard = controls_.clipboard();
    const auto left = clipboard.typingLeft();
    typingBar_->setVisible(left.has_value());
    if (left) {
        typingText_->setText(
            QString::fromStdString(fmt::format("Typing on the {}… {} to go", hostWord, *left)));
        typingBar_->adjustSize();
    }
    const auto& waiting = clipboard.typingToConfirm();
    if (!waiting) {
        // Answered elsewhere or dropped with the session: the question goes too.
        if (typingQuestion_) typingQuestion_->close();
        return;
    }
    if (typingQuestion_) return;
    auto* box = new QMessageBox(this);
    box->setTextFormat(Qt::PlainText);
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle("Quorvane");
    box->setText(QString::fromStdString("Type the clipboard on the " + hostWord + "?"));
    box->setInformativeText(QString::fromStdString(rules::typingQuestion(*waiting, hostWord)));
    QPushButton* typeIt = box->addButton("Type it", QMessageBox::AcceptRole);
    box->addButton("Cancel", QMessageBox::RejectRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // Every way of closing it answers the question; only "Type it" types.
    connect(box, &QMessageBox::buttonClicked, this,
            [typeIt, box](QAbstractButton* button) { box->setProperty("typeIt", button == typeIt); });
    connect(box, &QDialog::finished, this, [this, box] {
        ClipboardSharing& sharing = controls_.clipboard();
        const auto text = sharing.typingToConfirm();
        sharing.dropTypingQuestion();
        if (box->property("typeIt").toBool() && text) sharing.startTyping(*text);
    });
    typingQuestion_ = box;
    box->open();
}

void ViewerScreen::refreshStats() {
    if (!stats_->isVisible()) return;
    stats_->setText(QString::fromStdString(StatsText::overlay(controls_.connection().stats())));
    stats_->adjustSize();
}

void ViewerScreen::layoutLayers() {
    view_->setGeometry(rect());
    cover_->setGeometry(rect());
    placeholder_->setGeometry(rect());
    dropTarget_->setGeometry(rect());
    stats_->move(10, 10);
    // The notice column: the badges, then the notice, centred under the top edge.
    int top = 10;
    for (QWidget* w :
         {handsOffBadge_, static_cast<QWidget*>(adminBadge_), static_cast<QWidget*>(notice_), linkNotice_}) {
        if (w->isHidden()) continue;
        w->move((width() - w->width()) / 2, top);
        top += w->height() + 6;
    }
    watchOnlyNotice_->move(10, height() - 8 - watchOnlyNotice_->height());
    if (fileStatus_) fileStatus_->move(width() - 10 - fileStatus_->width(), 10);
    // The window bar takes the bottom edge; the typing progress sits above it.
    int bottom = height();
    if (windowStrip_) {
        const int h = windowStrip_->stripHeight();
        windowStrip_->setGeometry(0, height() - h, width(), h);
        if (!windowStrip_->isHidden()) bottom -= h;
    }
    // The Dock bar floats over the bottom of the picture, above the window bar.
    if (dockBar_) {
        dockBar_->setGeometry(12, bottom - 12 - DockBar::barHeight, std::max(0, width() - 24),
                              DockBar::barHeight);
        bottom -= 12 + DockBar::barHeight;
    }
    typingBar_->move((width() - typingBar_->width()) / 2, bottom - 24 - typingBar_->height());
    // The cover hides the picture; the notices stay above it.
    view_->lower();
    stats_->raise();
    notice_->raise();
    handsOffBadge_->raise();
    adminBadge_->raise();
    watchOnlyNotice_->raise();
    linkNotice_->raise();
    if (fileStatus_) fileStatus_->raise();
    typingBar_->raise();
    if (windowStrip_) windowStrip_->raise();
    if (dockBar_) dockBar_->raise();
    dropTarget_->raise();
}

void ViewerScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutLayers();
}

void ViewerScreen::dragEnterEvent(QDragEnterEvent* event) {
    if (!event->mimeData()->hasUrls()) return;
    dropTargeted_ = true;
    dropText_->setText(QString::fromStdString(rules::dropTargetText(controls_.facts())));
    dropTarget_->show();
    dropTarget_->raise();
    event->acceptProposedAction();
}

void ViewerScreen::dragLeaveEvent(QDragLeaveEvent*) {
    dropTargeted_ = false;
    dropTarget_->hide();
}

void ViewerScreen::dropEvent(QDropEvent* event) {
    dropTargeted_ = false;
    dropTarget_->hide();
    // A host that does not take files refuses the drop; its reason was on the target.
    if (!controls_.facts().hostTakesFiles) {
        event->ignore();
        return;
    }
    std::vector<std::filesystem::path> files;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) files.emplace_back(url.toLocalFile().toStdString());
    if (files.empty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    controls_.sendFiles(files);
}

std::optional<std::string> ViewerScreen::savePicture() {
    if (!media_) return std::nullopt;
    const QImage picture = media_->snapshot();
    if (picture.isNull()) return std::nullopt;
    const auto folder = platform::Paths::pictures() / "Quorvane";
    if (!platform::Paths::ensureFolder(folder)) return std::nullopt;
    const std::string name =
        fmt::format("{} {}.png", session_ ? session_->hostName() : "Quorvane",
                    QDateTime::currentDateTime().toString("yyyy-MM-dd HH.mm.ss").toStdString());
    // The host's name is the peer's text: it names a file only without path separators.
    std::string safe = name;
    for (char& c : safe)
        if (c == '/' || c == '\0') c = '-';
    if (!safe.empty() && safe[0] == '.') safe[0] = '-';
    const auto file = folder / safe;
    if (!picture.save(QString::fromStdString(file.string()), "PNG")) return std::nullopt;
    if (log_) log_("screenshot: saved " + file.string());
    return file.string();
}

} // namespace quorvane::client
