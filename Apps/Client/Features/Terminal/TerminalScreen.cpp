/*
 * Builds the window content around a remote shell and keeps it in step with the link behind it.
 * Output passes from the link to the terminal view in counted blocks, and the view's taken counts
 * go back for the link to acknowledge; typing and size changes travel towards the link too. A
 * state change leads to refresh, which picks the notice's text and buttons, then to place, which
 * sets its shape and position. The destructor unhooks the output path and settles the remaining
 * count, because the link is shared and may live on.
 */
#include "Client/Features/Terminal/TerminalScreen.hpp"

#include "Client/Features/Terminal/TerminalLink.hpp"
#include "Client/Features/Terminal/TerminalView.hpp"
#include "QuorvaneKit/Protocol/TermKeeping.hpp"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorvane::client {

using Kind = TerminalLink::State::Kind;

TerminalScreen::TerminalScreen(std::shared_ptr<TerminalLink> link, std::function<void()> close,
                               std::function<void()> leave, QWidget* parent)
    : QWidget(parent), link_(std::move(link)), close_(std::move(close)), leaveRunning_(std::move(leave)) {
    setObjectName("terminal-screen");
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    palette.setColor(QPalette::WindowText, Qt::white);
    setPalette(palette);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(14, 9, 14, 9);
    header->setSpacing(8);
    auto* name = new QLabel(QString::fromStdString(link_->host()));
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    auto* done = new QPushButton("Done");
    done->setObjectName("terminal-done");
    done->setFont(bold);
    // Without focus of its own, the button leaves the keyboard with the terminal when clicked.
    done->setFocusPolicy(Qt::NoFocus);
    connect(done, &QPushButton::clicked, this, [this] {
        if (close_) close_();
    });
    // Done hangs the shell up; where the host keeps shells the person may leave it running instead.
    doneNote_ = new QLabel;
    doneNote_->setObjectName("terminal-done-note");
    doneNote_->setTextFormat(Qt::PlainText);
    QPalette dim = doneNote_->palette();
    dim.setColor(QPalette::WindowText, QColor(255, 255, 255, 166));
    doneNote_->setPalette(dim);
    leave_ = new QPushButton("Leave Running");
    leave_->setObjectName("terminal-leave-running");
    leave_->setFocusPolicy(Qt::NoFocus);
    connect(leave_, &QPushButton::clicked, this, [this] {
        if (leaveRunning_) leaveRunning_();
    });
    header->addWidget(name);
    header->addStretch(1);
    header->addWidget(doneNote_);
    header->addWidget(leave_);
    header->addWidget(done);
    column->addLayout(header);

    area_ = new QWidget;
    column->addWidget(area_, 1);
    auto* stack = new QGridLayout(area_);
    stack->setContentsMargins(0, 0, 0, 0);
    view_ = new TerminalView(area_);
    notice_ = new QFrame(area_);
    notice_->setMaximumWidth(360);
    // View and notice share one grid cell, so the notice lies over the terminal and takes no room
    // from it.
    stack->addWidget(view_, 0, 0);
    stack->addWidget(notice_, 0, 0, Qt::AlignCenter);
    notice_->setObjectName("terminal-notice");
    notice_->setStyleSheet("#terminal-notice { background: rgba(48, 48, 52, 235); border-radius: 12px; }"
                           "#terminal-notice QLabel { color: white; }");
    auto* card = new QVBoxLayout(notice_);
    card->setContentsMargins(18, 18, 18, 18);
    card->setSpacing(10);
    noticeLabel_ = new QLabel;
    noticeLabel_->setWordWrap(true);
    noticeLabel_->setAlignment(Qt::AlignCenter);
    // QLabel would otherwise guess at rich text; messages from the link appear letter for letter.
    noticeLabel_->setTextFormat(Qt::PlainText);
    card->addWidget(noticeLabel_);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addStretch(1);
    secondary_ = new QPushButton("Close");
    primary_ = new QPushButton;
    buttons->addWidget(secondary_);
    buttons->addWidget(primary_);
    buttons->addStretch(1);
    card->addLayout(buttons);
    connect(secondary_, &QPushButton::clicked, this, [this] {
        if (close_) close_();
    });
    // One button serves several states, so its action is chosen at the click: reconnect when
    // detached, a new shell when ended with canStartNew, close otherwise. The state is a reference
    // into the link and is not read again after the call that may change it.
    connect(primary_, &QPushButton::clicked, this, [this] {
        const auto& state = link_->state();
        if (state.kind == Kind::detached) return link_->reconnectAsked();
        if (state.kind == Kind::ended && state.canStartNew) return link_->newShell();
        if (close_) close_();
    });

    // Output that came while the sheet opened is shown first, in order, then what comes later: fed to the
    // terminal in slices between the window's other work, and acknowledged to the host as it is taken, so
    // a flood of output waits at the host instead of here.
    QPointer<TerminalView> view(view_);
    // Weak, since the view is a child widget and is deleted after the screen's own members, link_
    // included; a late report cannot then reach a freed link.
    view_->onTaken = [weak = std::weak_ptr<TerminalLink>(link_)](std::uint64_t counted) {
        if (const auto link = weak.lock()) link->taken(counted);
    };
    for (auto& block : link_->takeEarlyBlocks())
        view_->feedLater(std::move(block.bytes), block.counted);
    // Set after the early blocks are queued, or newer output could overtake them. The QPointer
    // turns null with the view, which the link may outlast.
    link_->onPacedOutput = [view](const TerminalLink::Block& block) {
        if (view) view->feedLater(block.bytes, block.counted);
    };
    view_->onInput = [weak = std::weak_ptr<TerminalLink>(link_)](const Bytes& bytes) {
        if (const auto link = weak.lock()) link->type(bytes);
    };
    view_->onSize = [weak = std::weak_ptr<TerminalLink>(link_)](int columns, int rows) {
        if (const auto link = weak.lock()) link->viewSize(columns, rows);
    };
    watch_ = link_->observe([self = QPointer<TerminalScreen>(this)] {
        if (self) self->refresh();
    });
    // Runs once the layouts have given the labels and buttons a parent; showing a widget without
    // one would open it as a window of its own.
    refresh();
    view_->setFocus();
}

TerminalScreen::~TerminalScreen() {
    link_->onOutput = nullptr;
    link_->onPacedOutput = nullptr;
    // What the terminal had yet to take is let go of with it.
    view_->onTaken = nullptr;
    // The whole remainder is reported in one call: with 300 bytes read and 100 taken, this passes
    // 200. onTaken is cleared first so that a late slice is not counted twice.
    link_->taken(link_->untaken());
}

QString TerminalScreen::noticeText() const {
    // isHidden tells of the notice's own hiding, so the text is also given while the window around
    // it is not on show, when isVisible would be false.
    return notice_->isHidden() ? QString() : noticeLabel_->text();
}

QString TerminalScreen::doneNote() const {
    return doneNote_->isHidden() ? QString() : doneNote_->text();
}

void TerminalScreen::refresh() {
    const auto& state = link_->state();
    const bool leavable = bool(leaveRunning_) && link_->canLeaveRunning();
    leave_->setVisible(leavable);
    doneNote_->setVisible(state.kind == Kind::open);
    doneNote_->setText(QString::fromStdString(
        leavable ? "Done hangs up the shell; Leave Running keeps it on " + link_->host() + " for " +
                       TermKeeping::words(link_->track().seconds) + "."
                 : "Done hangs up the shell."));
    // Back to the common layout first, primary button alone and no pill, so nothing lingers from
    // the state before: going from detached to reconnecting must drop the Close button.
    pill_ = false;
    secondary_->hide();
    primary_->show();
    primary_->setDefault(true);
    primary_->setObjectName("");
    switch (state.kind) {
    case Kind::open:
        notice_->hide();
        return place();
    case Kind::connecting:
        noticeLabel_->setText(QString::fromStdString("Connecting to " + link_->host() + "…"));
        primary_->hide();
        break;
    case Kind::reconnecting:
        pill_ = true;
        noticeLabel_->setText("Reconnecting…");
        primary_->hide();
        break;
    case Kind::detached:
        noticeLabel_->setText(QString::fromStdString(state.text));
        secondary_->show();
        primary_->setText("Reconnect");
        primary_->setObjectName("terminal-reconnect");
        break;
    case Kind::ended:
        noticeLabel_->setText(QString::fromStdString(state.text));
        if (state.canStartNew) {
            secondary_->show();
            primary_->setText("New Shell");
            primary_->setObjectName("terminal-new-shell");
        } else {
            primary_->setText("Close");
        }
        break;
    }
    notice_->show();
    notice_->raise();
    place();
}

void TerminalScreen::place() {
    // The pill sits at the top, 8 points down, and leaves the terminal under it to the mouse.
    auto* stack = static_cast<QGridLayout*>(area_->layout());
    stack->setAlignment(notice_, pill_ ? Qt::AlignTop | Qt::AlignHCenter : Qt::AlignCenter);
    notice_->setStyleSheet(
        QString("#terminal-notice { background: rgba(48, 48, 52, 235); border-radius: %1px; "
                "margin-top: %2px; } #terminal-notice QLabel { color: white; }")
            .arg(pill_ ? 11 : 12)
            .arg(pill_ ? 8 : 0));
    // The order is left, top, right, bottom. The pill's top of 13 is its margin of 8 plus 5, to
    // match the 5 below the text.
    notice_->layout()->setContentsMargins(pill_ ? 10 : 18, pill_ ? 13 : 18, pill_ ? 10 : 18, pill_ ? 5 : 18);
    notice_->setAttribute(Qt::WA_TransparentForMouseEvents, pill_);
}

// Enter presses the notice's main button while the shell is detached or ended; otherwise the key
// goes on to QWidget. Keys get here when the focused child widget leaves them unhandled.
void TerminalScreen::keyPressEvent(QKeyEvent* event) {
    const auto kind = link_->state().kind;
    if (kind == Kind::detached || kind == Kind::ended) {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) return primary_->click();
    }
    QWidget::keyPressEvent(event);
}

} // namespace quorvane::client
