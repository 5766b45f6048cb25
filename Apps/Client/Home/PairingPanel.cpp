/*
 * Builds the panel for pairing with another computer and redraws it from state that the pairing
 * object and the saved hosts hold. The constructor makes the fixed widgets once, and `refresh`
 * then decides what is visible and makes the rows or the attempt card anew. Clicks go the other
 * way: a handler sets the open flag or calls a pairing step, then runs `changed` if it is set. No
 * handler here calls `refresh` itself, so whoever owns the panel has to do so, once after
 * construction and again whenever the state moves on.
 */
#include "Client/Home/PairingPanel.hpp"

#include "Client/Core/SavedHosts.hpp"
#include "Client/Features/Status/Pairing.hpp"
#include "Client/Home/HomeLook.hpp"
#include "Client/Home/HomeRules.hpp"
#include "Client/Home/HostSource.hpp"
#include "Client/Home/MacCard.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorvane::client::home {

namespace {

// Shared by the nearby rows and the attempt card. The parent owns the frame, and callers put their
// own layout into it.
QFrame* card(const char* name, const look::Colour& fill, QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    look::card(frame, fill, look::line);
    return frame;
}

} // namespace

// Both pointers are used without a null check later, so they must be set. Nothing here chooses
// between the folded button and the body; that waits for the first `refresh`.
PairingPanel::PairingPanel(std::shared_ptr<Pairing> pairing, std::shared_ptr<const SavedHosts> savedHosts,
                           bool open, QWidget* parent)
    : QWidget(parent), pairing_(std::move(pairing)), savedHosts_(std::move(savedHosts)), open_(open) {
    // The pairing part runs the nearby attempt; the rows and the attempt card only ask it.
    pairNearby = [this](const NearbyMac& mac) { pairing_->pairNearby(mac); };
    // These defaults are public members and may be replaced. A nearby row copies its step when it
    // is built, so a replacement reaches the rows at the next `refresh`, while the attempt card's
    // buttons look theirs up at the click.
    pairOverCable = [this](const NearbyMac& mac) { pairing_->pairOverCable(mac); };
    confirmNearby = [this] { pairing_->confirmNearby(); };
    cancelNearby = [this] { pairing_->cancelNearby(); };
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(10);

    folded_ = new QPushButton("+  Pair another computer", this);
    look::quiet(folded_);
    outer->addWidget(folded_);
    connect(folded_, &QPushButton::clicked, this, [this] {
        setPairingOpen(true);
        if (changed) changed();
    });

    body_ = new QWidget(this);
    auto* body = new QVBoxLayout(body_);
    body->setContentsMargins(0, 14, 0, 0);
    body->setSpacing(10);
    outer->addWidget(body_);

    auto* header = new QHBoxLayout;
    header->addWidget(look::label("Pair with a Computer", look::cream,
                                  look::inter(look::Style::title3, QFont::ExtraBold), body_, false));
    header->addStretch(1);
    close_ = new QPushButton("Close", body_);
    look::plain(close_);
    // Qt does not fire a button's shortcut while the button is hidden, so Escape closes the panel
    // only while Close is on screen.
    close_->setShortcut(Qt::Key_Escape);
    header->addWidget(close_);
    connect(close_, &QPushButton::clicked, this, [this] {
        setPairingOpen(false);
        if (changed) changed();
    });
    body->addLayout(header);

    guidance_ = new QWidget(body_);
    auto* guidance = new QVBoxLayout(guidance_);
    guidance->setContentsMargins(0, 0, 0, 0);
    guidance->setSpacing(6);
    guidance->addWidget(
        look::label(hostsource::pairingGuidance, look::muted, look::inter(look::Style::callout), guidance_));
    auto* download =
        look::label(hostsource::notThereYet, look::muted, look::inter(look::Style::callout), guidance_);
    download->setObjectName("host-download-line");
    guidance->addWidget(download);
    body->addWidget(guidance_);

    list_ = new QWidget(body_);
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(8);
    body->addWidget(list_);

    auto* codeRow = new QHBoxLayout;
    codeRow->setSpacing(10);
    code_ = new QLineEdit(body_);
    code_->setPlaceholderText("or paste the code here");
    code_->setAccessibleName("Pairing code");
    code_->setFont(look::mono(look::Style::callout));
    look::styled(code_, [] {
        return QString("QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 10px; "
                       "padding: 10px; }")
            .arg(look::css(look::surface), look::css(look::cream), look::css(look::line));
    });
    codeRow->addWidget(code_, 1);
    pair_ = new QPushButton("Pair", body_);
    look::quiet(pair_);
    codeRow->addWidget(pair_);
    body->addLayout(codeRow);
    progress_ = look::label("Pairing\u2026", look::muted, look::inter(look::Style::callout), body_, false);
    body->addWidget(progress_);

    connect(code_, &QLineEdit::returnPressed, this, [this] { submitCode(); });
    connect(pair_, &QPushButton::clicked, this, [this] { submitCode(); });
    // This follows edits to the text. A pairing that starts or ends without an edit is covered by
    // the same rule at the end of `refresh`.
    connect(code_, &QLineEdit::textChanged, this,
            [this] { pair_->setEnabled(pairButtonEnabled(code_->text().toStdString(), pairingNow())); });
}

bool PairingPanel::pairingNow() const {
    return pairing_->pairing();
}

bool PairingPanel::anyPaired() const {
    return !savedHosts_->paired().empty();
}

void PairingPanel::submitCode() {
    const QString text = code_->text();
    // The code stays in the field until it has paired: after a failure (its reason is on the home screen)
    // the same code can be tried again, or corrected.
    QPointer<QLineEdit> field(code_);
    // The callback may come after the panel is gone, so it holds a guarded pointer to the field
    // instead of `this`. It also compares the text: if "A" was sent and the field reads "B" by the
    // time "A" has paired, "B" is kept.
    pairing_->pair(text.toStdString(), [field, text](bool paired) {
        if (paired && field && field->text() == text) field->clear();
    });
    if (changed) changed();
}

// Sets the flag and nothing more; the widgets follow at the next `refresh`.
void PairingPanel::setPairingOpen(bool open) {
    open_ = open;
}

bool PairingPanel::pairingClosed() const {
    // The `home::` is needed, since inside the class the plain name finds this member and not the
    // free function. The open flag is one of four inputs, in the same order as in `refresh`, so
    // the two must be kept in step.
    return home::pairingClosed({open_, anyPaired(), pairing_->nearbyAttempt().has_value(), pairingNow()});
}

void PairingPanel::refresh(bool firstMacGuideShown) {
    guideShown_ = firstMacGuideShown;
    // Read once, so that the fold, the rows, the Pair button and the progress line all go by the
    // same answer.
    const bool pairing = pairingNow();
    const PanelInputs in{open_, anyPaired(), pairing_->nearbyAttempt().has_value(), pairing};
    const bool closed = home::pairingClosed(in);
    folded_->setVisible(closed);
    body_->setVisible(!closed);
    // While folded, the list and the code row keep their last contents; they are brought up to
    // date when a `refresh` finds the panel open.
    if (closed) return;
    close_->setVisible(pairingCloseShown(in));
    guidance_->setVisible(!firstMacGuideShown);

    // `takeAt` hands the item over to the caller, and a layout item does not own its widget, so
    // both are deleted. Without the first delete the old rows would stay as children of `list_`.
    while (auto* item = listLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // A running attempt takes the place of the whole list, so no other computer can be picked from
    // a row meanwhile.
    if (const auto& attempt = pairing_->nearbyAttempt()) {
        listLayout_->addWidget(attemptCard(*attempt));
    } else {
        for (const auto& mac : pairing_->nearbyMacs())
            listLayout_->addWidget(nearbyRow(mac, pairing));
    }
    // Something always stands before the code field's "or": what the search finds, that it looks, or that
    // no search runs here.
    if (listLayout_->count() == 0) {
        // With no `searchRuns` set, the search counts as running and the "Looking for" line is
        // shown.
        const bool runs = !searchRuns || searchRuns();
        auto* line =
            look::label(runs ? "Looking for computers on this network\u2026 none found yet."
                             : "Computers on this network cannot be listed here: no search of the "
                               "local network runs (the Avahi daemon is not running). Paste the code "
                               "from the other computer instead.",
                        look::muted, look::inter(look::Style::callout), list_);
        line->setObjectName(runs ? "nearby-searching" : "nearby-no-search");
        listLayout_->addWidget(line);
    }
    list_->setVisible(listLayout_->count() > 0);
    pair_->setEnabled(pairButtonEnabled(code_->text().toStdString(), pairing));
    progress_->setVisible(pairing);
}

QWidget* PairingPanel::nearbyRow(const NearbyMac& mac, bool pairing) {
    auto* row = card("nearbyRow", look::night, list_);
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
    texts->addWidget(look::label(QString::fromStdString(mac.name), look::cream,
                                 look::inter(look::Style::body), row, false));
    // The extra text is joined on only when there is some: an `apart` of "Office" adds " · Office"
    // to the caption, an empty one adds nothing, not even the dot.
    texts->addWidget(
        look::label(QString::fromStdString(nearbyCaption(mac.byCable, mac.readyToPair, mac.overCable) +
                                           (mac.apart.empty() ? "" : " · " + mac.apart)),
                    look::muted, look::inter(look::Style::caption), row));
    layout->addLayout(texts, 1);
    const auto button = nearbyRowButton(mac.readyToPair, mac.overCable, pairing);
    auto* pair = new QPushButton(QString::fromStdString(button.title), row);
    look::quiet(pair);
    // The step is chosen and copied as the row is built. The click handler keeps copies of it and
    // of `mac`, because the reference passed in need not outlive this call.
    const auto step = mac.overCable ? pairOverCable : pairNearby;
    // A step that was replaced by an empty function leaves the button disabled, whatever the row
    // rule says.
    pair->setEnabled(button.enabled && step != nullptr);
    connect(pair, &QPushButton::clicked, this, [this, mac, step] {
        if (step) step(mac);
        if (changed) changed();
    });
    layout->addWidget(pair);
    return row;
}

QWidget* PairingPanel::attemptCard(const NearbyAttempt& attempt) {
    auto* box = card("attemptCard", look::surface, list_);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);
    const auto shown = attemptShown(attempt);
    auto centred = [](QLabel* l) {
        l->setAlignment(Qt::AlignHCenter);
        return l;
    };
    // While waiting for the cable or asking, the number and its explanation are left out, and so
    // is the "Same number" button below. The number may also be absent in other states, hence the
    // last test.
    if (shown != AttemptShown::cableWait && shown != AttemptShown::asking && attempt.number) {
        QFont number = look::mono(look::Style::body, QFont::DemiBold);
        number.setPointSizeF(44);
        layout->addWidget(
            centred(look::label(QString::fromStdString(*attempt.number), look::cream, number, box, false)));
        layout->addWidget(centred(look::label(QString::fromStdString(attemptExplanation(attempt.hostName)),
                                              look::muted, look::inter(look::Style::callout), box)));
    }
    const auto progress = attemptProgress(attempt);
    if (!progress.empty()) {
        // The dotted circle marks a line that still waits for something; once the other computer
        // has allowed, the line stands without it.
        const bool waiting = shown != AttemptShown::allowedThere;
        auto* l = centred(look::label(QString::fromStdString(progress) + (waiting ? "  \u25cc" : ""),
                                      look::cream, look::inter(look::Style::callout), box));
        if (shown == AttemptShown::cableWait) l->setObjectName("cable-pairing-wait");
        layout->addWidget(l);
    } else if (shown == AttemptShown::compare) {
        // The line that comes when the computer allows is held open from the start, so that "Same number"
        // does not move under the pointer when it comes.
        NearbyAttempt allowed = attempt;
        // Setting the flag on a copy gets the exact wording that will come later, so the room kept
        // has the height of the real line. Its font and margins must stay the same as those of the
        // progress line above.
        allowed.allowed = true;
        auto* room = centred(look::label(QString::fromStdString(attemptProgress(allowed)), look::cream,
                                         look::inter(look::Style::callout), box));
        QSizePolicy keep = room->sizePolicy();
        // A hidden widget normally gives up its place in a layout; this makes it keep it, so
        // `hide` below leaves the gap standing.
        keep.setRetainSizeWhenHidden(true);
        room->setSizePolicy(keep);
        room->setObjectName("allowed-room");
        room->hide();
        layout->addWidget(room);
    }
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addStretch(1);
    auto* cancel = new QPushButton("Cancel", box);
    look::quiet(cancel);
    // Cancel is offered in every state of the attempt, unlike "Same number".
    connect(cancel, &QPushButton::clicked, this, [this] {
        if (cancelNearby) cancelNearby();
        if (changed) changed();
    });
    buttons->addWidget(cancel);
    if (shown != AttemptShown::cableWait && shown != AttemptShown::asking) {
        auto* same = new QPushButton("Same number", box);
        look::filled(same);
        // Once this side has confirmed, the button stays visible but cannot be pressed a second
        // time.
        same->setEnabled(!attempt.confirmed);
        connect(same, &QPushButton::clicked, this, [this] {
            if (confirmNearby) confirmNearby();
            if (changed) changed();
        });
        buttons->addWidget(same);
    }
    buttons->addStretch(1);
    layout->addLayout(buttons);
    return box;
}

} // namespace quorvane::client::home
