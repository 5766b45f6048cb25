#include "Host/Windows/HostMenu.hpp"

#include "Host/Windows/InstallNotice.hpp"
#include "Host/Windows/UpdateNotice.hpp"
#include "Host/Windows/WindowRules.hpp"
#include "Shared/Brand.hpp"

#include <QCursor>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>

namespace quorvane::host::windows {

HostMenu::HostMenu(DeviceListContext context, Actions actions)
    : HostWindow("Quorvane Host"), context_(context), actions_(std::move(actions)) {
    setObjectName("host-menu");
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
    auto* settings = button("Settings…", [this] { actions_.settings(); });
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    bottom->addWidget(settings);
    bottom->addWidget(button("Set-up Guide…", [this] { actions_.guide(); }));
    bottom->addStretch();
    quit_ = button("Quit", [this] { actions_.quit(); });
    quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    bottom->addWidget(quit_);
    column->addLayout(bottom);
    refresh();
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
        block->itemAt(0)->widget()->setStyleSheet("color: #c62828;");
        auto* hint = caption("The key store did not give it. Restart the computer and try again.");
        hint->setToolTip(QString::fromStdString(*status.keyProblem));
        block->addWidget(hint);
    } else if (status.listening) {
        if (!model.clientName()) {
            const auto words = reachWords(status.onLocalNetwork, status.tailscaleIP);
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
        warnings->addWidget(button("Open Set-up Guide…", [this] { actions_.guide(); }));
        warnings->addWidget(caption("The set-up guide shows what this computer is missing and what to do."));
        top_->addLayout(warnings);
    }

    top_->addWidget(divider());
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
    if (const auto client = model.clientName()) {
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
    if (!model.pairingNote().empty()) notes_->addWidget(caption(model.pairingNote()));
}

void HostMenu::refresh() {
    auto& model = context_.bridge->model();
    fillTop();
    devices_->refresh();
    // Measured once the new rows show (on the next turn of the event loop): a short list shows whole, a long
    // one scrolls within 240 points.
    QTimer::singleShot(0, this, [this] {
        auto* rows = devices_->layout();
        rows->activate();
        const int listHeight =
            std::max(rows->totalHeightForWidth(devicesScroll_->width() - 16), rows->totalSizeHint().height());
        devicesScroll_->setFixedHeight(std::min(240, std::max(listHeight, 20)));
        layout()->activate();
        adjustSize();
    });
    fillNotes();
    const bool offering = model.pairingCode().has_value();
    pairButton_->setText(offering ? "Pairing…" : "Pair a Device…");
    pairButton_->setEnabled(offering || !model.status().keyProblem);
    pairButton_->setToolTip(!offering && model.status().keyProblem
                                ? "This computer's Quorvane key could not be read. Restart it and try again."
                                : "");
    quit_->setToolTip(QString::fromStdString(quitHelp(model.loginItemStatus())));
}

namespace {

QIcon trayIcon() {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(shared::brandMarkPath(QRectF(4, 4, 56, 56)), QColor(0x3d, 0x7e, 0xff));
    return QIcon(pixmap);
}

} // namespace

MenuPlace::MenuPlace(HostMenu* menu) : menu_(menu) {
    menu_->setWindowIcon(trayIcon());
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // No tray on this desktop: the menu stands as a small window of its own.
        menu_->present();
        return;
    }
    tray_ = new QSystemTrayIcon(trayIcon(), menu_);
    tray_->setToolTip("Quorvane Host");
    QObject::connect(tray_, &QSystemTrayIcon::activated, menu_, [this](QSystemTrayIcon::ActivationReason) {
        if (menu_->isVisible()) {
            menu_->hide();
            return;
        }
        menu_->setWindowFlag(Qt::Popup, true);
        menu_->move(QCursor::pos() - QPoint(menu_->width() / 2, 0));
        menu_->show();
        menu_->raise();
        menu_->activateWindow();
    });
    tray_->show();
}

} // namespace quorvane::host::windows
