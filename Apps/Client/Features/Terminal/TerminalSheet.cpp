/*
 * Keeps a dialog open for the model's current terminal and replaces or removes it when that
 * terminal changes. The model's observers drive follow, and the dialog's buttons call back into
 * the model, so closing goes through the model rather than straight to the window.
 */
#include "Client/Features/Terminal/TerminalSheet.hpp"

#include "Client/Features/Terminal/TerminalLink.hpp"
#include "Client/Features/Terminal/TerminalScreen.hpp"
#include "Client/Features/Terminal/TerminalView.hpp"
#include "Client/Features/Terminal/Terminals.hpp"

#include <QDialog>
#include <QGuiApplication>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvane::client {

TerminalSheet::TerminalSheet(std::shared_ptr<Terminals> terminals, QWidget* window)
    : terminals_(std::move(terminals)), window_(window) {
    watch_ = terminals_->observe([self = QPointer<TerminalSheet>(this)] {
        if (self) self->follow();
    });
    // Sleep and wake reach the terminal through the model.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) terminals_->cameToFront();
    });
}

TerminalSheet::~TerminalSheet() {
    if (dialog_) delete dialog_;
}

void TerminalSheet::follow() {
    const auto& link = terminals_->terminal();
    // Compared by address, so other changes in the model leave an open dialog and its screen
    // alone.
    if (link.get() == shown_) return;
    shown_ = link.get();
    if (dialog_) {
        // hide does not emit rejected, so swapping dialogs does not close the new terminal.
        // Deletion waits for the event loop, since this may run inside a signal from one of the
        // dialog's own buttons.
        dialog_->hide();
        dialog_->deleteLater();
        dialog_ = nullptr;
    }
    if (!link) return;
    dialog_ = new QDialog(window_);
    dialog_->setObjectName("terminal-sheet");
    dialog_->setWindowTitle(QString::fromStdString("Terminal on " + link->host()));
    dialog_->setWindowModality(Qt::WindowModal);
    dialog_->setMinimumSize(780, 500);
    dialog_->resize(860, 560);
    auto* layout = new QVBoxLayout(dialog_);
    layout->setContentsMargins(0, 0, 0, 0);
    std::weak_ptr<Terminals> weak = terminals_;
    screen_ = new TerminalScreen(
        link,
        [weak] {
            if (const auto terminals = weak.lock()) terminals->closeTerminal();
        },
        [weak] {
            if (const auto terminals = weak.lock()) terminals->leaveTerminalRunning();
        });
    layout->addWidget(screen_);
    terminals_->shownText = [view = QPointer<TerminalView>(screen_->view())]() -> std::string {
        if (!view) return {};
        auto& e = view->emulator();
        // At most 50 lines of history: with 200 in scrollback and 24 rows, rows -50 to 23 are
        // read.
        const int back = int(std::min<std::size_t>(e.scrollback(), 50));
        return e.text(-back, 0, e.rows() - 1, e.columns());
    };
    // The window's own close button is the Done button.
    connect(dialog_, &QDialog::rejected, this, [weak] {
        if (const auto terminals = weak.lock()) terminals->closeTerminal();
    });
    dialog_->show();
}

} // namespace quorvane::client
