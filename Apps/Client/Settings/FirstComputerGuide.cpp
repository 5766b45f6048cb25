/*
 * Builds a card of three numbered steps for setting up the computer to be reached, the first with
 * a copy button and a download link. The constructor makes these two controls and hands them to
 * `step`, then calls `arrange`, which puts them side by side or stacks them by the width of the
 * card. A resize runs `arrange` again.
 */
#include "Client/Settings/FirstComputerGuide.hpp"

#include "Client/Home/HomeLook.hpp"

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

namespace quorvane::client {

namespace look = home::look;

FirstComputerGuide::FirstComputerGuide(QWidget* parent) : QFrame(parent) {
    setObjectName("firstMacGuide");
    setAccessibleName("first-mac-guide");
    look::card(this, look::night, look::line);
    setMaximumWidth(620);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(14);

    QFont heading = look::inter(look::Style::title3, QFont::ExtraBold);
    // Manrope is tried first, with the family the font came with as the fallback where it is not
    // installed.
    heading.setFamilies({"Manrope", heading.family()});
    auto* title = look::label("Start on your computer", look::cream, heading, this);
    title->setAccessibleDescription("heading");
    column->addWidget(title);

    auto* controls = new QWidget(this);
    // Its width follows the card: the controls stack rather than widen a narrow window.
    controls->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    download_ = new QBoxLayout(QBoxLayout::LeftToRight, controls);
    download_->setContentsMargins(0, 0, 0, 0);
    copy_ = new QPushButton("Copy the link for your computer", controls);
    copy_->setObjectName("send-host-link");
    look::filled(copy_);
    connect(copy_, &QPushButton::clicked, this, [this] {
        QApplication::clipboard()->setText(QString::fromUtf8(hostDownloadAddress));
        copy_->setText("Link copied");
        // The button is also the timer's context object, so the call is dropped if the button is
        // destroyed within the two seconds.
        QTimer::singleShot(2000, copy_,
                           [button = copy_] { button->setText("Copy the link for your computer"); });
    });
    address_ = new QLabel(controls);
    address_->setObjectName("host-download-link");
    address_->setTextFormat(Qt::RichText);
    address_->setOpenExternalLinks(true);
    address_->setFont(look::mono(look::Style::callout));
    // The colour is part of the HTML, so a new accent colour shows only once the text is built
    // again.
    look::followAppearance(address_, [this] {
        address_->setText(QString("<a href='%1' style='color:%2; text-decoration:none'>%3</a>")
                              .arg(hostDownloadAddress, look::accent.now().name(), hostDownloadShown));
    });
    download_->addWidget(copy_, 0, Qt::AlignLeft);
    download_->addWidget(address_, 0, Qt::AlignLeft);
    // The stretch takes the spare room, which keeps both controls together at the start.
    download_->addStretch(1);

    column->addWidget(step("1", "Get Quorvane Host",
                           "Free, for the computer you want to reach (Linux with an X11 desktop). Paste the "
                           "link there, or open it on this computer.",
                           controls));
    column->addWidget(step("2", "Open it and allow what it asks",
                           "Its set-up guide checks what it needs to show the screen, move the pointer and "
                           "type: the X display, input, and the sound server.",
                           nullptr));
    column->addWidget(step("3", "Pair this computer",
                           "Click Quorvane Host in the tray (or its own small window), choose Pair a "
                           "Device\u2026, then pick the computer below or paste its code.",
                           nullptr));
    // Must come after both controls have their text and font, because it measures their size
    // hints. It replaces the direction set above with one chosen by width.
    arrange();
}

// Lays out one row with the number on the left and the heading, detail and `extra` stacked beside
// it. `extra` may be null; otherwise it moves from its old parent to the row, which then owns it.
QWidget* FirstComputerGuide::step(const QString& number, const QString& title, const QString& detail,
                                  QWidget* extra) {
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* digit =
        look::label(number, look::accent, look::mono(look::Style::headline, QFont::Medium), row, false);
    // This 18 and the row spacing of 12 are counted again in `arrange`, as are the card's side
    // margins of 14; change them together.
    digit->setFixedWidth(18);
    digit->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(digit, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto* heading = look::label(title, look::cream, look::inter(look::Style::body, QFont::DemiBold), row);
    // Gives assistive tools the number and title as one name, since the digit is a label of its
    // own.
    heading->setAccessibleName("Step " + number + ": " + title);
    texts->addWidget(heading);
    texts->addWidget(look::label(detail, look::muted, look::inter(look::Style::callout), row));
    if (extra) {
        texts->addSpacing(6);
        extra->setParent(row);
        texts->addWidget(extra);
    }
    layout->addLayout(texts, 1);
    return row;
}

// Reads the answer from the layout itself, so there is no separate flag to keep in step with
// `arrange`.
bool FirstComputerGuide::sideBySide() const {
    return download_->direction() == QBoxLayout::LeftToRight;
}

void FirstComputerGuide::arrange() {
    // 18 points of number column, 12 of gap and the card's padding come before the controls.
    const int room = width() - 14 * 2 - 18 - 12;
    // Size hints do not depend on the current direction, so the choice cannot flip back and forth.
    // At a card width of 400 the room is 400 - 28 - 18 - 12 = 342: a button of 200 and a link of
    // 120 need 336 and stay side by side, while a link of 130 needs 346 and they stack.
    const int needed = copy_->sizeHint().width() + 16 + address_->sizeHint().width();
    const bool fits = needed <= room;
    download_->setDirection(fits ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    // The 16 is the gap already counted in `needed`; a wider one here would make the row overrun
    // the room it was tested against.
    download_->setSpacing(fits ? 16 : 10);
}

void FirstComputerGuide::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    arrange();
}

} // namespace quorvane::client
