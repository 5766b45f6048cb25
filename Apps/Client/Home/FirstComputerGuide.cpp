/*
 * Builds a card with three numbered steps for setting up a first host, the first of them holding a
 * copy button and the command as selectable text. The constructor creates these controls and
 * passes them to step(), which lays out one numbered row. arrange() then puts button and command
 * side by side or stacked, once at the end of construction and again at each resize.
 */
#include "Client/Home/FirstComputerGuide.hpp"

#include "Client/Home/HomeLook.hpp"
#include "Client/Home/HostSource.hpp"

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

namespace quorvane::client {

namespace look = home::look;

FirstComputerGuide::FirstComputerGuide(QWidget* parent) : QFrame(parent) {
    // Set before look::card(), which writes this name into the style sheet's selector.
    setObjectName("firstMacGuide");
    setAccessibleName("first-mac-guide");
    look::card(this, look::night, look::line);
    setMaximumWidth(620);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(14);

    QFont heading = look::inter(look::Style::title3, QFont::ExtraBold);
    // Manrope is tried first, and the family that inter() chose remains as the fallback.
    heading.setFamilies({"Manrope", heading.family()});
    auto* title = look::label("Start on your computer", look::cream, heading, this);
    title->setAccessibleDescription("heading");
    column->addWidget(title);

    auto* controls = new QWidget(this);
    // Its width follows the card: the controls stack rather than widen a narrow window.
    controls->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    get_ = new QBoxLayout(QBoxLayout::LeftToRight, controls);
    get_->setContentsMargins(0, 0, 0, 0);
    copy_ = new QPushButton(hostsource::copyCommand, controls);
    copy_->setObjectName("copy-host-command");
    look::filled(copy_);
    connect(copy_, &QPushButton::clicked, this, [this] {
        QApplication::clipboard()->setText(QString::fromUtf8(hostsource::command));
        copy_->setText("Copied");
        // The button is the timer's context object, so if it is destroyed within the two seconds
        // the callback never runs on a dangling pointer.
        QTimer::singleShot(2000, copy_, [button = copy_] { button->setText(hostsource::copyCommand); });
    });
    command_ = new QLabel(QString::fromUtf8(hostsource::command), controls);
    command_->setObjectName("host-command");
    command_->setTextFormat(Qt::PlainText);
    command_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    command_->setFont(look::mono(look::Style::callout));
    // The colour is read inside the callback, so each change of appearance picks up the accent
    // anew; a value read once here would stay at the first appearance.
    look::followAppearance(
        command_, [this] { command_->setStyleSheet(QString("color: %1;").arg(look::accent.now().name())); });
    get_->addWidget(copy_, 0, Qt::AlignLeft);
    get_->addWidget(command_, 0, Qt::AlignLeft);
    // Takes up the spare room, which keeps the button and the command together at the start.
    get_->addStretch(1);

    column->addWidget(step("1", hostsource::getTitle, hostsource::getDetail, controls));
    column->addWidget(step("2", hostsource::openTitle, hostsource::openDetail, nullptr));
    column->addWidget(step("3", hostsource::pairTitle, hostsource::pairDetail, nullptr));
    // Has to come last, since it measures both controls and changes their layout.
    arrange();
}

// The optional extra widget goes under the detail text and is reparented to the row, so the row
// owns it from then on.
QWidget* FirstComputerGuide::step(const QString& number, const QString& title, const QString& detail,
                                  QWidget* extra) {
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* digit =
        look::label(number, look::accent, look::mono(look::Style::headline, QFont::Medium), row, false);
    // A fixed width lines up the texts of all three steps. This 18 and the spacing of 12 above are
    // repeated in arrange(), so they must change together.
    digit->setFixedWidth(18);
    digit->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(digit, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto* heading = look::label(title, look::cream, look::inter(look::Style::body, QFont::DemiBold), row);
    // The digit is a label of its own, so the heading carries the number for a screen reader, as
    // in "Step 1: " and the title.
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

bool FirstComputerGuide::sideBySide() const {
    return get_->direction() == QBoxLayout::LeftToRight;
}

void FirstComputerGuide::arrange() {
    // 18 points of number column, 12 of gap and the card's padding come before the controls.
    const int room = width() - 14 * 2 - 18 - 12;
    // The 16 is the gap used when side by side. At a width of 620 the room is 620 - 28 - 18 - 12 =
    // 562, so controls of 150 and 390 fit with 556; at 600 the room is 542 and they stack.
    const int needed = copy_->sizeHint().width() + 16 + command_->sizeHint().width();
    const bool fits = needed <= room;
    get_->setDirection(fits ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    get_->setSpacing(fits ? 16 : 10);
}

void FirstComputerGuide::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    arrange();
}

} // namespace quorvane::client
