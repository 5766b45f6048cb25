#include "Client/Home/MacCard.hpp"

#include "Client/Home/CardDrag.hpp"
#include "Client/Home/HomeLook.hpp"

#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>

namespace quorvane::client::home {

namespace {

// Seconds since 2001-01-01, the reference the dots count from, so every row shows the same count.
double sinceReference() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count() - 978307200.0;
}

QPixmap thumbnail(const QImage& image) {
    const QSize size(64, 40);
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1;
    QPixmap out(size * ratio);
    out.setDevicePixelRatio(ratio);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(0.5, 0.5, size.width() - 1, size.height() - 1), 6, 6);
    p.setClipPath(shape);
    // Scaled to fill, centred; the overflow is cut.
    const QImage scaled =
        image.scaled(size * ratio, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    const QRect source((scaled.width() - size.width() * ratio) / 2,
                       (scaled.height() - size.height() * ratio) / 2, size.width() * ratio,
                       size.height() * ratio);
    p.drawImage(QRectF(0, 0, size.width(), size.height()), scaled, source);
    p.setClipping(false);
    p.setPen(QPen(look::line, 1));
    p.drawPath(shape);
    return out;
}

} // namespace

QPixmap computerIcon(const QColor& colour) {
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1;
    QPixmap out(QSize(30, 26) * ratio);
    out.setDevicePixelRatio(ratio);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, 1.6));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(2, 2, 26, 16), 2.5, 2.5);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawRect(QRectF(13, 18.5, 4, 4));
    p.drawRoundedRect(QRectF(9, 22, 12, 2.2), 1, 1);
    return out;
}

QPixmap trashIcon(const QColor& colour) {
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1;
    QPixmap out(QSize(16, 18) * ratio);
    out.setDevicePixelRatio(ratio);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, 1.4));
    p.drawLine(QPointF(1.5, 4), QPointF(14.5, 4));
    p.drawLine(QPointF(6, 1.5), QPointF(10, 1.5));
    p.drawRoundedRect(QRectF(3.5, 4, 9, 12.5), 1.5, 1.5);
    p.drawLine(QPointF(6.5, 7), QPointF(6.5, 13.5));
    p.drawLine(QPointF(9.5, 7), QPointF(9.5, 13.5));
    return out;
}

MacCard::MacCard(QWidget* parent) : QFrame(parent) {
    setObjectName("macCard");
    setStyleSheet(look::cardStyle("macCard", look::surface, look::line));
    setAcceptDrops(true);
    setMinimumWidth(300);
    setMaximumWidth(420);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(14, 14, 14, 14);
    outer->setSpacing(6);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    outer->addLayout(row);
    row_ = row;
    outer_ = outer;

    picture_ = new QLabel(this);
    picture_->setFixedSize(30, 40);
    picture_->setAlignment(Qt::AlignCenter);
    picture_->setStyleSheet("background: transparent;");
    row->addWidget(picture_);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    name_ = look::label({}, look::cream, look::inter(look::Style::body, QFont::DemiBold), this, false);
    texts->addWidget(name_);
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(6);
    dot_ = new QLabel(this);
    dot_->setFixedSize(7, 7);
    statusRow->addWidget(dot_, 0, Qt::AlignVCenter);
    status_ = look::label({}, look::muted, look::mono(look::Style::caption), this);
    statusRow->addWidget(status_, 1);
    texts->addLayout(statusRow);
    dots_ = look::label({}, look::accent, look::mono(look::Style::caption), this, false);
    texts->addWidget(dots_);
    reason_ = look::label({}, look::warn, look::mono(look::Style::caption), this);
    texts->addWidget(reason_);
    row->addLayout(texts, 1);

    connect_ = new QPushButton("Connect", this);
    row->addWidget(connect_);
    connect_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    QObject::connect(connect_, &QPushButton::clicked, this, [this] {
        if (view_.connectingHere) {
            if (onCancel) onCancel();
        } else if (onConnect) {
            onConnect();
        }
    });

    menu_ = new QToolButton(this);
    menu_->setText("\u2026");
    menu_->setPopupMode(QToolButton::InstantPopup);
    menu_->setMinimumSize(30, 44);
    menu_->setStyleSheet(
        QString("QToolButton { color: %1; background: transparent; border: none; font-weight: 600; "
                "font-size: 16px; } QToolButton::menu-indicator { image: none; }")
            .arg(look::css(look::accent)));
    menu_->setMenu(new QMenu(menu_));
    row->addWidget(menu_);

    readout_ = new QWidget(this);
    readoutLines_ = new QVBoxLayout(readout_);
    readoutLines_->setSpacing(3);
    outer->addWidget(readout_);

    dotTimer_ = new QTimer(this);
    dotTimer_->setInterval(420);
    QObject::connect(dotTimer_, &QTimer::timeout, this, [this] { tickDots(); });
}

void MacCard::tickDots() {
    const int n = connectingDots(sinceReference());
    // The dots that are not yet shown keep their room, so the word never shifts.
    QString text = QString::fromStdString(view_.connectingWord);
    text += QString(".").repeated(n);
    text += QString("\u2007").repeated(3 - n);
    dots_->setText(text);
}

void MacCard::present(const CardView& view) {
    view_ = view;
    const QString name = QString::fromStdString(view.name);
    name_->setText(name);
    if (view.shot) {
        picture_->setFixedSize(64, 40);
        picture_->setPixmap(thumbnail(*view.shot));
        picture_->setAccessibleName(name + "'s screen, last seen " + QString::fromStdString(view.shotAge));
        picture_->setObjectName("last-screen");
    } else {
        picture_->setFixedSize(30, 40);
        picture_->setPixmap({});
        picture_->setPixmap(computerIcon(look::muted));
        picture_->setAccessibleName({});
    }

    const QColor tone = look::colour(view.status.tone);
    const bool here = view.connectingHere;
    dot_->setVisible(!here);
    status_->setVisible(!here);
    dots_->setVisible(here);
    reason_->setVisible(here && view.waitingReason.has_value());
    dot_->setStyleSheet(QString("background: %1; border-radius: 3px;").arg(look::css(tone)));
    status_->setText(QString::fromStdString(view.status.shown));
    status_->setStyleSheet("color: " + look::css(tone) + "; background: transparent;");
    status_->setAccessibleName(QString::fromStdString(view.status.spoken));
    if (view.waitingReason) reason_->setText(QString::fromStdString(*view.waitingReason));
    if (here) {
        tickDots();
        dotTimer_->start();
    } else {
        dotTimer_->stop();
    }

    if (here) {
        connect_->setText("Cancel");
        look::quiet(connect_);
        connect_->setEnabled(true);
        connect_->setAccessibleDescription("Stops connecting to " + name);
    } else {
        connect_->setText("Connect");
        look::filled(connect_);
        connect_->setEnabled(!view.busy);
        connect_->setAccessibleDescription("Connects to " + name);
    }
    menu_->setAccessibleName("More for " + name);
    rebuildMenu();

    while (auto* item = readoutLines_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    readoutLines_->setContentsMargins(int(readoutIndent(view.shot.has_value(), false)), 0, 0, 0);
    for (const auto& note : view.notes) {
        auto* l = look::label(QString::fromStdString(note.text), note.warning ? look::warn : look::accent,
                              look::mono(look::Style::caption2), readout_, false);
        readoutLines_->addWidget(l);
    }
    readout_->setVisible(!view.notes.empty());
    chooseLayout();
    fitHeight();
}

void MacCard::chooseLayout() {
    // The one-row layout when it fits the card's width, else the stacked one with a full-width button.
    const int picture = view_.shot ? 64 : 30;
    const int texts =
        std::max(name_->sizeHint().width(), status_->fontMetrics().horizontalAdvance(status_->text()) + 13);
    const int wide =
        28 + picture + 12 + texts + 8 + connect_->sizeHint().width() + 12 + menu_->minimumWidth();
    const bool tall = wide > width();
    const bool inRow = row_->indexOf(connect_) >= 0;
    if (inRow == !tall) return;
    tall_ = tall;
    row_->removeWidget(connect_);
    outer_->removeWidget(connect_);
    if (tall) {
        outer_->addWidget(connect_);
        name_->setWordWrap(true);
    } else {
        row_->insertWidget(row_->indexOf(menu_), connect_);
        name_->setWordWrap(false);
    }
}

void MacCard::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    chooseLayout();
    fitHeight();
    // Once the new layout has settled, measure again.
    QTimer::singleShot(0, this, [this] { fitHeight(); });
}

void MacCard::fitHeight() {
    // The grid asks for the height hint only; wrapped texts need the height for this width.
    layout()->invalidate();
    layout()->activate();
    if (layout()->hasHeightForWidth()) setMinimumHeight(layout()->heightForWidth(width()));
}

void MacCard::rebuildMenu() {
    QMenu* menu = menu_->menu();
    menu->clear();
    auto* handsOff = menu->addAction("Connect in Hands off", this, [this] {
        if (onHandsOff) onHandsOff();
    });
    handsOff->setEnabled(!view_.busy);
    if (view_.offersTerminal)
        menu->addAction("Terminal", this, [this] {
            if (onTerminal) onTerminal();
        });
    menu->addSeparator();
    if (view_.freshReading)
        menu->addAction("How It's Doing", this, [this] {
            if (onHowItsDoing) onHowItsDoing();
        });
    menu->addAction(QString::fromStdString(view_.name) + " Settings\u2026", this, [this] {
        if (onSettings) onSettings();
    });
    // Assistive technology moves cards without dragging.
    if (view_.canMoveUp)
        menu->addAction("Move up", this, [this] {
            if (onMove) onMove(-1);
        });
    if (view_.canMoveDown)
        menu->addAction("Move down", this, [this] {
            if (onMove) onMove(1);
        });
}

void MacCard::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        pressed_ = true;
        pressedAt_ = event->position().toPoint();
    }
    QFrame::mousePressEvent(event);
}

void MacCard::mouseMoveEvent(QMouseEvent* event) {
    if (!pressed_ || !(event->buttons() & Qt::LeftButton) ||
        (event->position().toPoint() - pressedAt_).manhattanLength() < QApplication::startDragDistance())
        return QFrame::mouseMoveEvent(event);
    pressed_ = false;
    if (onDragStart) onDragStart();
    auto* drag = new QDrag(this);
    auto* data = new QMimeData;
    data->setText(QString::fromStdString(cardPayload(view_.id)));
    drag->setMimeData(data);
    drag->setPixmap(grab().scaledToWidth(200, Qt::SmoothTransformation));
    drag->exec(Qt::MoveAction);
    // However the drag ended, it is over: the next drop starts from a clean memo.
    if (onDragEnded) onDragEnded();
}

void MacCard::dragEnterEvent(QDragEnterEvent* event) {
    if (!event->mimeData()->hasText()) return event->ignore();
    event->acceptProposedAction();
    if (onDragOver) onDragOver();
}

void MacCard::dragMoveEvent(QDragMoveEvent* event) {
    if (!event->mimeData()->hasText()) return event->ignore();
    event->setDropAction(Qt::MoveAction);
    event->accept();
    if (onDragOver) onDragOver();
}

void MacCard::dragLeaveEvent(QDragLeaveEvent* event) {
    if (onDragLeft) onDragLeft();
    event->accept();
}

void MacCard::dropEvent(QDropEvent* event) {
    std::optional<std::string> text;
    if (event->mimeData()->hasText()) text = event->mimeData()->text().toStdString();
    const bool taken = onDrop ? onDrop(text) : false;
    if (taken) {
        event->setDropAction(Qt::MoveAction);
        event->accept();
    } else {
        event->ignore();
    }
}

} // namespace quorvane::client::home
