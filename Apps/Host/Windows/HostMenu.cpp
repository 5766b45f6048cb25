#include "Host/Windows/HostMenu.hpp"

#include "Host/Windows/InstallNotice.hpp"
#include "Host/Windows/UpdateNotice.hpp"
#include "Host/Windows/WindowRules.hpp"
#include "Shared/Brand.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QWindow>

namespace quorvane::host::windows {

const char* const noTrayNote =
    "This desktop has no tray: start Quorvane Host again (or quorvane-host --show) to open this panel.";

HostMenu::HostMenu(DeviceListContext context, Actions actions)
    : HostWindow("Quorvane Host"), context_(context), actions_(std::move(actions)) {
    setObjectName("host-menu");
    // A menu: no frame, above the others, closed by a click or a key elsewhere, never in the window list.
    setWindowFlags(Qt::Popup);
    setFixedWidth(340);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);
    top_ = new QVBoxLayout;
    top_->setSpacing(10);
    column->addLayout(top_);
    column->addWidget(divider());

    auto* header = new QHBoxLayout;
    header->addWidget(text("Paired devices", -1, true));
    header->addStretch();
    pairButton_ = button("Pair a Device…", [this] {
        // A code that ended since the menu was drawn leaves nothing to bring back.
        hide();
        if (actions_.pair) actions_.pair();
    });
    pairButton_->setObjectName("pair");
    header->addWidget(pairButton_);
    column->addLayout(header);

    devices_ = new DeviceList(context_);
    auto* scroll = new QScrollArea;
    scroll->setWidget(devices_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFixedWidth(312);
    column->addWidget(scroll);
    devicesScroll_ = scroll;

    notes_ = new QVBoxLayout;
    column->addLayout(notes_);
    column->addWidget(divider());

    auto* bottom = new QHBoxLayout;
    // A button that opens another window closes the menu first, as a menu item does.
    auto* settings = button("Settings…", [this] {
        hide();
        actions_.settings();
    });
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    bottom->addWidget(settings);
    bottom->addWidget(button("Set-up Guide…", [this] {
        hide();
        actions_.guide();
    }));
    bottom->addStretch();
    quit_ = button("Quit", [this] { actions_.quit(); });
    quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    bottom->addWidget(quit_);
    column->addLayout(bottom);
    refresh();

    // The application turns inactive some time after its active window went (Qt waits for the focus to come
    // to another of its windows, and a busy machine tells it late), closing the open menu then. The place
    // waits for that before it opens the menu (see MenuPlace::toggle); a menu opened in the last second that
    // it closed all the same opens again. One closed by a click or a key elsewhere stays closed.
    knownState_ = QGuiApplication::applicationState();
    QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                     [this](Qt::ApplicationState now) {
                         const bool again = closedByDeactivation_ && !isVisible() && shown_.isValid() &&
                                            shown_.elapsed() < 1000;
                         knownState_ = now;
                         closedByDeactivation_ = false;
                         if (again)
                             QTimer::singleShot(0, this, [this] {
                                 if (!isVisible() && openAgain) openAgain();
                             });
                     });
}

void HostMenu::fillTop() {
    auto& model = context_.bridge->model();
    const auto& status = model.status();
    clear(top_);
    top_->addWidget(text("Quorvane Host", 1, true));
    if (const auto& offer = model.updateOffer(); offer && model.updates())
        top_->addWidget(new UpdateNotice(*offer, model.updates()->sentence(*offer)));
    if (auto* install = InstallNotice::make(model.installOffer())) top_->addWidget(install);

    auto* block = new QVBoxLayout;
    block->setSpacing(3);
    if (status.keyProblem) {
        block->addWidget(text("Cannot read this computer's Quorvane key"));
        ink(block->itemAt(0)->widget(), "#c62828");
        auto* hint = caption("The key store did not give it. Restart the computer and try again.");
        hint->setToolTip(QString::fromStdString(*status.keyProblem));
        block->addWidget(hint);
    } else if (status.listening) {
        if (!model.clientName()) {
            const auto words =
                reachWords(status.onLocalNetwork, status.tailscaleIP, status.tailscaleInstalled);
            auto* reach = text("✓ Nobody connected · " + words.shortText);
            reach->setToolTip(QString::fromStdString(words.sentence));
            reach->setAccessibleName(QString::fromStdString("Nobody connected. " + words.sentence));
            block->addWidget(reach);
        }
        if (status.onLocalNetwork && !status.announced)
            block->addWidget(caption("Devices on the local network cannot find this computer yet. If this "
                                     "stays, check that the Avahi daemon runs.",
                                     "#d9730d"));
    } else if (!status.tailscaleIP && !model.localNetwork()) {
        block->addWidget(text("Waiting for Tailscale"));
    } else {
        block->addWidget(text("⚠ Not listening"));
    }
    if (!status.note.empty() && status.note != "Waiting for Tailscale") {
        auto* note = caption(shownText(status.note, 300));
        note->setToolTip(QString::fromStdString(status.noteDetail.empty() ? status.note : status.noteDetail));
        block->addWidget(note);
    }
    top_->addLayout(block);

    const bool noPicture = model.screenRecording() && !*model.screenRecording();
    if (noPicture || !model.accessibility()) {
        auto* warnings = new QVBoxLayout;
        warnings->setSpacing(4);
        if (noPicture) warnings->addWidget(caption("No screen to share: nothing can be shown", "#c62828"));
        if (!model.accessibility())
            warnings->addWidget(caption("Remote input is off: devices can watch but not control", "#d9730d"));
        warnings->addWidget(button("Open Set-up Guide…", [this] {
            hide();
            actions_.guide();
        }));
        warnings->addWidget(caption("The set-up guide shows what this computer is missing and what to do."));
        top_->addLayout(warnings);
    }

    // A rule above the terminals and the session only when they show: the menu's own rule follows.
    const auto client = model.clientName();
    if (!status.terminals.empty() || client || model.holdingDisplay()) top_->addWidget(divider());
    if (!status.terminals.empty()) {
        auto* line = new QHBoxLayout;
        auto* terminals = caption(model.terminalSummary(std::chrono::system_clock::now()));
        line->addWidget(terminals, 1);
        auto* end = button("End", [this] { context_.bridge->model().server().endTerminals(); });
        end->setObjectName("end-terminals");
        end->setAccessibleName("End Terminals");
        end->setToolTip("End the terminals open on this computer");
        line->addWidget(end, 0, Qt::AlignVCenter);
        top_->addLayout(line);
    }
    if (client) {
        auto* session = new QVBoxLayout;
        session->setSpacing(3);
        auto* row = new QHBoxLayout;
        auto* who = new QVBoxLayout;
        who->setSpacing(1);
        who->addWidget(text(shownText(*client)));
        who->addWidget(caption(sessionDetail(status.secondDisplay, status.path)));
        row->addLayout(who, 1);
        auto* disconnect =
            button("Disconnect", [this] { context_.bridge->model().server().disconnectClient(); });
        disconnect->setObjectName("disconnect");
        row->addWidget(disconnect, 0, Qt::AlignTop);
        session->addLayout(row);
        if (!status.stream.empty())
            session->addWidget(caption(streamLine(status.stream, status.fps, status.mbps)));
        top_->addLayout(session);
    } else if (model.holdingDisplay()) {
        top_->addWidget(text(keepingLabel(model.holdingSecondDisplay(), model.graceSeconds())));
        auto* restore = button(model.holdingSecondDisplay() ? "Remove the Second Display Now"
                                                            : "Restore This Computer's Display Now",
                               [this] { context_.bridge->model().restoreDisplaysNow(); });
        restore->setObjectName("restore-display");
        top_->addWidget(restore, 0, Qt::AlignLeft);
    }
}

void HostMenu::fillNotes() {
    auto& model = context_.bridge->model();
    clear(notes_);
    if (context_.permissions) notes_->addWidget(permissionNote(*context_.permissions));
    if (!context_.desktopNote.empty()) {
        auto* note = caption(context_.desktopNote);
        note->setObjectName("desktop-note");
        notes_->addWidget(note);
    }
    if (!model.pairingNote().empty()) notes_->addWidget(caption(model.pairingNote()));
    if (!placeNote.empty()) {
        auto* note = caption(placeNote);
        note->setObjectName("place-note");
        notes_->addWidget(note);
    }
}

void HostMenu::refresh() {
    auto& model = context_.bridge->model();
    fillTop();
    devices_->refresh();
    fillNotes();
    // Measured once the new rows and notes show (on the next turn of the event loop, after the shows they
    // asked for; a note added after this was left out of the height and squeezed the lines above it): a
    // short list shows whole, a long one scrolls within 240 points.
    QTimer::singleShot(0, this, [this] {
        auto* rows = devices_->layout();
        rows->activate();
        const int listHeight =
            std::max(rows->totalHeightForWidth(devicesScroll_->width() - 16), rows->totalSizeHint().height());
        devicesScroll_->setFixedHeight(std::min(240, std::max(listHeight, 20)));
        // The height its wrapped lines need at its own width (a plain adjustSize works the height out for
        // the width the content would like, and squeezes lines over each other at this one).
        layout()->invalidate();
        layout()->activate();
        const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width())
                                                         : layout()->totalSizeHint().height();
        const QSize size(width(), std::max(height, layout()->totalMinimumSize().height()));
        // An open menu takes its new size and place in one step: moved after the resize, it stood for a
        // moment with its new height at the old place, reaching below the screen.
        if (isVisible() && placeFor)
            setGeometry(QRect(placeFor(size), size));
        else
            resize(size);
    });
    const bool offering = model.pairingCode().has_value();
    pairButton_->setText(offering ? "Pairing…" : "Pair a Device…");
    pairButton_->setEnabled(offering || !model.status().keyProblem);
    pairButton_->setToolTip(!offering && model.status().keyProblem
                                ? "This computer's Quorvane key could not be read. Restart it and try again."
                                : "");
    quit_->setToolTip(QString::fromStdString(quitHelp(model.loginItemStatus())));
}

void HostMenu::showEvent(QShowEvent* event) {
    shown_.start();
    HostWindow::showEvent(event);
}

void HostMenu::hideEvent(QHideEvent* event) {
    closed_.start();
    closedAt_ = QCursor::pos();
    // Qt closes every popup as the application turns inactive, before it says so: a state other than the
    // one last said is that.
    closedByDeactivation_ = QGuiApplication::applicationState() != knownState_;
    HostWindow::hideEvent(event);
}

namespace {

// The brand mark: blue while listening; green with a green badge while a device is connected; grey with a
// red badge (a white bar across it) for a problem.
QIcon trayIcon(TrayState state) {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor mark = state == TrayState::connected ? QColor(0x2e, 0x9e, 0x44)
                        : state == TrayState::problem ? QColor(0x8a, 0x8f, 0x98)
                                                      : QColor(0x3d, 0x7e, 0xff);
    painter.fillPath(shared::brandMarkPath(QRectF(4, 4, 56, 56)), mark);
    if (state != TrayState::listening) {
        painter.setPen(QPen(QColor(0xff, 0xff, 0xff), 4));
        painter.setBrush(state == TrayState::connected ? QColor(0x2e, 0x9e, 0x44) : QColor(0xd3, 0x2f, 0x2f));
        painter.drawEllipse(QRectF(36, 36, 26, 26));
        if (state == TrayState::problem) painter.fillRect(QRectF(42, 47, 14, 4), Qt::white);
    }
    return QIcon(pixmap);
}

} // namespace

MenuPlace::MenuPlace(HostMenu* menu, ModelBridge* bridge) : menu_(menu), bridge_(bridge) {
    menu_->setWindowIcon(trayIcon(TrayState::listening));
    menu_->placeFor = [this](QSize size) { return spotFor(size); };
    menu_->openAgain = [this] { open(); };
    // Without a tray the host's windows say so once the log is open, and the menu says how it comes back.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        menu_->placeNote = noTrayNote;
        refresh();
        return;
    }
    tray_ = new QSystemTrayIcon(menu_);
    QObject::connect(tray_, &QSystemTrayIcon::activated, menu_,
                     [this](QSystemTrayIcon::ActivationReason why) {
                         if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::Context) toggle();
                     });
    refresh();
}

MenuPlace::~MenuPlace() {
    delete tray_;
}

void MenuPlace::refresh() {
    auto& model = bridge_->model();
    const auto look = trayLook(model.status(), model.clientName(), model.screenRecording());
    if (tray_ && (!lookShown_ || look.state != look_.state)) tray_->setIcon(trayIcon(look.state));
    if (tray_ && (!lookShown_ || look.toolTip != look_.toolTip))
        tray_->setToolTip(QString::fromStdString(look.toolTip));
    look_ = look;
    lookShown_ = true;
    // While this copy waits for another to go, the other's icon is the one in the tray.
    if (tray_) tray_->setVisible(!model.waitingForOtherCopy());
}

void MenuPlace::toggle() {
    if (menu_->isVisible()) {
        menu_->hide();
        return;
    }
    // A press on the icon closes the open menu (a popup closes at a press outside it) and then reaches the
    // icon: that is the same click, and it leaves the menu closed. A click elsewhere does not count.
    const bool geometryKnown = tray_ && tray_->geometry().isValid();
    if (menu_->sinceClosed() < 300 && (!geometryKnown || tray_->geometry().contains(menu_->closedAt())))
        return;
    // Right after a window of this program went (a password prompt answered), Qt still counts the
    // application active with the focus on the gone window, and turns it inactive a moment later, which
    // closes a popup.
    const QWindow* focus = QGuiApplication::focusWindow();
    if (QGuiApplication::applicationState() == Qt::ApplicationActive && focus && !focus->isVisible())
        return openWhenSettled();
    open();
}

void MenuPlace::openWhenSettled() {
    // Once the application has turned inactive or the focus came to another of its windows, at most half a
    // second on; opened after the change has gone through all of Qt (whose popups close at its end).
    auto* settle = new QObject(menu_);
    const auto opened = std::make_shared<bool>(false);
    const auto openOnce = [this, settle, opened] {
        if (*opened) return;
        *opened = true;
        settle->deleteLater();
        QTimer::singleShot(0, menu_, [this] {
            if (!menu_->isVisible()) open();
        });
    };
    QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, settle, openOnce);
    QObject::connect(qGuiApp, &QGuiApplication::focusWindowChanged, settle, openOnce);
    QTimer::singleShot(500, settle, openOnce);
}

QRect MenuPlace::anchor() const {
    if (tray_ && tray_->geometry().isValid()) return tray_->geometry();
    const auto* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 720);
    // A tray that does not say where its icon is: the click was on it, under the pointer.
    if (tray_) return QRect(QCursor::pos(), QSize(1, 1));
    // No tray: the top-right corner, where trays usually are.
    return QRect(area.right() - 8, area.top(), 1, 1);
}

QPoint MenuPlace::spotFor(QSize size) const {
    const QRect icon = anchor();
    const auto* screen = QGuiApplication::screenAt(icon.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 720);
    int x = icon.center().x() - size.width() / 2;
    x = std::clamp(x, area.left() + 4, std::max(area.left() + 4, area.right() - size.width() - 4));
    // Under the icon where there is room (a tray at the top), else above it (a tray at the bottom).
    int y = icon.bottom() + 4;
    if (y + size.height() > area.bottom()) y = icon.top() - size.height() - 4;
    y = std::clamp(y, area.top() + 4, std::max(area.top() + 4, area.bottom() - size.height() - 4));
    return {x, y};
}

void MenuPlace::open() {
    menu_->refresh();
    menu_->move(spotFor(menu_->size()));
    menu_->show();
    menu_->raise();
}

} // namespace quorvane::host::windows
