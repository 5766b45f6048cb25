#include "Client/Home/MacCard.hpp"

#include "Client/Home/CardDrag.hpp"
#include "Client/Home/HomeLook.hpp"
#include "Shared/BrandViews.hpp"
#include "Shared/MotionCover.hpp"

#include <QAction>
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
#include <QTimer>
#include <QToolButton>
#include <QUrl>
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

// A clear picture of `size` points at the screen's pixel ratio.
QPixmap canvas(QSize size) {
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1;
    QPixmap out(size * ratio);
    out.setDevicePixelRatio(ratio);
    out.fill(Qt::transparent);
    return out;
}

QPixmap thumbnail(const QImage& image) {
    const QSize size(64, 40);
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1;
    QPixmap out = canvas(size);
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
    p.setPen(QPen(look::line.now(), 1));
    p.drawPath(shape);
    return out;
}

QPixmap statusDot(const QColor& colour, int height) {
    QPixmap out = canvas(QSize(7, height));
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(QRectF(0, (height - 7) / 2.0, 7, 7));
    return out;
}

} // namespace

QPixmap computerIcon(const QColor& colour) {
    QPixmap out = canvas(QSize(30, 26));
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
    QPixmap out = canvas(QSize(16, 18));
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
    look::card(this, look::surface, look::line);
    setAcceptDrops(true);
    setMinimumWidth(300);
    setMaximumWidth(420);

    picture_ = new QLabel(this);
    picture_->setFixedSize(30, 40);
    picture_->setAlignment(Qt::AlignCenter);
    picture_->setStyleSheet("background: transparent;");

    name_ = look::label({}, look::cream, look::inter(look::Style::body, QFont::DemiBold), this, false);
    name_->setObjectName("card-name");

    statusArea_ = new QWidget(this);
    statusArea_->setStyleSheet("background: transparent;");
    auto* area = new QVBoxLayout(statusArea_);
    area->setContentsMargins(0, 0, 0, 0);
    area->setSpacing(4);
    statusLine_ = new QWidget(statusArea_);
    auto* statusRow = new QHBoxLayout(statusLine_);
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->setSpacing(6);
    dot_ = new QLabel(statusLine_);
    dot_->setFixedSize(7, 7);
    statusRow->addWidget(dot_, 0, Qt::AlignTop);
    statusFont_ = look::mono(look::Style::caption);
    status_ = look::label({}, look::muted, statusFont_, statusLine_);
    // Its first line stays beside the dot; a status cut at its line limit loses its end, not its start.
    status_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    statusRow->addWidget(status_, 1, Qt::AlignTop);
    area->addWidget(statusLine_);
    dots_ = look::label({}, look::accent, look::mono(look::Style::caption), statusArea_, false);
    area->addWidget(dots_);
    reason_ = look::label({}, look::warn, look::mono(look::Style::caption), statusArea_);
    area->addWidget(reason_);

    connect_ = new shared::BrandButton("Connect", shared::BrandButton::Style::filled, this);
    connect_->setColours(shared::Brand::amber, shared::Brand::amberInk);
    cancel_ = new shared::BrandButton("Cancel", shared::BrandButton::Style::quiet, this);
    cancel_->hide();
    QObject::connect(connect_, &QAbstractButton::clicked, this, [this] {
        if (onConnect) onConnect();
    });
    QObject::connect(cancel_, &QAbstractButton::clicked, this, [this] {
        if (onCancel) onCancel();
    });

    menu_ = new QToolButton(this);
    menu_->setText("\u2026");
    menu_->setPopupMode(QToolButton::InstantPopup);
    menu_->setMinimumSize(30, 44);
    look::styled(menu_, [] {
        return QString("QToolButton { color: %1; background: transparent; border: none; font-weight: 600; "
                       "font-size: 16px; } QToolButton::menu-indicator { image: none; }")
            .arg(look::css(look::accent));
    });
    auto* menu = new QMenu(menu_);
    // Drawn by its own rules: under a styled parent a menu otherwise takes the platform's look, which on a
    // bare X server is black with items showing only under the pointer.
    look::styled(menu, [] {
        return QString("QMenu { background: %1; color: %2; border: 1px solid %3; padding: 4px; }"
                       "QMenu::item { padding: 5px 18px; background: transparent; }"
                       "QMenu::item:selected { background: %4; color: %5; border-radius: 4px; }"
                       "QMenu::item:disabled { color: %6; }"
                       "QMenu::separator { height: 1px; background: %3; margin: 4px 6px; }")
            .arg(look::css(look::surface), look::css(look::cream), look::css(look::line),
                 look::css(look::accent), look::css(look::night), look::css(look::muted));
    });
    menu_->setMenu(menu);
    QObject::connect(menu, &QMenu::aboutToHide, this, [this] {
        // Made anew once it has closed, after the click on an item has been handled.
        QTimer::singleShot(0, this, [this] {
            if (menuStale_) rebuildMenu();
        });
    });

    readout_ = new QWidget(this);
    readout_->setStyleSheet("background: transparent;");
    readoutLines_ = new QVBoxLayout(readout_);
    readoutLines_->setSpacing(3);

    dotTimer_ = new QTimer(this);
    dotTimer_->setInterval(420);
    QObject::connect(dotTimer_, &QTimer::timeout, this, [this] { tickDots(); });
    arrange(layout_);
    // The pictures drawn in the brand's colours (the icon, the dot, the last screen's outline) follow the
    // appearance too.
    look::followAppearance(this, [this] {
        if (presented_) present(view_);
    });
}

QAbstractButton* MacCard::connectButton() const {
    return view_.connectingHere ? static_cast<QAbstractButton*>(cancel_) : connect_;
}

void MacCard::tickDots() {
    const int n = connectingDots(sinceReference());
    // The dots that are not yet shown keep their room, so the word never shifts.
    QString text = QString::fromStdString(view_.connectingWord);
    text += QString(".").repeated(n);
    text += QString("\u2007").repeated(3 - n);
    dots_->setText(text);
}

void MacCard::applyFonts() {
    const double scale = view_.fontScale;
    if (scale == fontScale_) return;
    fontScale_ = scale;
    // The line limits are heights in lines of these faces.
    arranged_ = false;
    name_->setFont(look::inter(look::Style::body, QFont::DemiBold, scale));
    connect_->setTextScale(scale);
    cancel_->setTextScale(scale);
    statusFont_ = look::mono(look::Style::caption, QFont::Medium, scale);
    for (QLabel* label : {status_, dots_, reason_})
        label->setFont(statusFont_);
}

void MacCard::fitStatus() {
    // A status too long for its lines at its own size is set a little smaller (the layout allows it), and
    // back at its own size when it fits again. Measured at the status's own size, so the choice is stable.
    QFont font = statusFont_;
    const int width = status_->width();
    if (layout_.statusShrink < 1 && layout_.statusLines > 0 && width > 0 && !status_->text().isEmpty()) {
        const QFontMetrics metrics(statusFont_);
        const int needed =
            metrics.boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap, status_->text()).height();
        if (needed > layout_.statusLines * metrics.lineSpacing())
            font.setPointSizeF(font.pointSizeF() * layout_.statusShrink);
    }
    if (status_->font() != font) status_->setFont(font);
}

void MacCard::present(const CardView& view) {
    // Into or out of connecting: the old face fades over the new one.
    const auto change = cardChange(view_.connectingHere, view.connectingHere);
    QPixmap before;
    if (presented_ && isVisible() && change.curve != shared::motion::Curve::none) before = grab();
    presented_ = true;

    view_ = view;
    applyFonts();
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
        picture_->setPixmap(computerIcon(look::muted.now()));
        picture_->setAccessibleName({});
        picture_->setObjectName({});
    }

    const auto& tone = look::colour(view.status.tone);
    const bool here = view.connectingHere;
    statusLine_->setVisible(!here);
    dots_->setVisible(here);
    reason_->setVisible(here && view.waitingReason.has_value());
    // The dot sits at the middle of the status's first line, however large the text.
    const int lineHeight = QFontMetrics(statusFont_).height();
    dot_->setFixedSize(7, lineHeight);
    dot_->setPixmap(statusDot(tone.now(), lineHeight));
    status_->setText(QString::fromStdString(view.status.shown));
    look::recolour(status_, tone);
    status_->setAccessibleName(QString::fromStdString(view.status.spoken));
    if (view.waitingReason) reason_->setText(QString::fromStdString(*view.waitingReason));
    if (here) {
        tickDots();
        dotTimer_->start();
    } else {
        dotTimer_->stop();
    }

    connect_->setVisible(!here);
    cancel_->setVisible(here);
    connect_->setEnabled(!view.busy);
    connect_->setAccessibleDescription("Connects to " + name);
    cancel_->setAccessibleDescription("Stops connecting to " + name);
    menu_->setAccessibleName("More for " + name);
    rebuildMenu();

    while (auto* item = readoutLines_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const auto& note : view.notes) {
        auto* l = look::label(QString::fromStdString(note.text), note.warning ? look::warn : look::accent,
                              look::mono(look::Style::caption2, QFont::Medium, view.fontScale), readout_,
                              view.largeText);
        readoutLines_->addWidget(l);
    }
    readout_->setVisible(!view.notes.empty());
    chooseLayout();
    fitHeight();

    if (!before.isNull()) shared::MotionCover::start(this, change, {{before, 1, 0}});
}

void MacCard::chooseLayout() {
    // The one-row layout when it fits the card's width, else the stacked one with a full-width button.
    const int picture = view_.shot ? 64 : 30;
    // The status itself does not choose: it changes as the checks answer and wraps within its lines, and a
    // card that changed its layout under the pointer would move its button. A short status of the usual
    // kinds is what the row must hold beside the name.
    const QFontMetrics nameMetrics(name_->font());
    const QFontMetrics statusMetrics(statusFont_);
    const int texts =
        std::max(nameMetrics.horizontalAdvance(name_->text()),
                 statusMetrics.horizontalAdvance(QStringLiteral("This network \u00b7 locked")) + 13);
    const int button = std::max(connect_->sizeHint().width(), cancel_->sizeHint().width());
    const int wide = 28 + picture + 12 + texts + 8 + 12 + button + 12 + menu_->minimumWidth();
    const CardLayout chosen = cardLayout(view_.largeText, view_.shot.has_value(), wide <= width());
    if (arranged_ && chosen == layout_) return;
    arrange(chosen);
}

void MacCard::arrange(const CardLayout& chosen) {
    layout_ = chosen;
    arranged_ = true;
    // The widgets stay; only the layouts around them are made anew.
    delete layout();
    const int reach = chosen.menuTrailingReach;
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(14, 14, 14 - reach, 14);
    outer->setSpacing(6);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    if (chosen.pictureInTopRow) {
        auto* top = new QHBoxLayout;
        top->setContentsMargins(0, 0, 0, 0);
        top->addWidget(picture_, 0, Qt::AlignTop);
        top->addStretch(1);
        top->addSpacing(8);
        top->addWidget(menu_, 0, Qt::AlignTop);
        texts->addLayout(top);
    }
    texts->addWidget(name_);
    texts->addWidget(statusArea_);
    name_->setWordWrap(chosen.nameLines != 1);
    const int nameLine = QFontMetrics(name_->font()).lineSpacing();
    name_->setMaximumHeight(chosen.nameLines > 0 ? chosen.nameLines * nameLine + 2 : QWIDGETSIZE_MAX);
    const int statusLine = QFontMetrics(statusFont_).lineSpacing();
    status_->setMaximumHeight(chosen.statusLines > 0 ? chosen.statusLines * statusLine + 2 : QWIDGETSIZE_MAX);
    // Its lines are kept whatever the status says now, so the card keeps its height as the checks answer.
    status_->setMinimumHeight(chosen.statusLines > 0 ? chosen.statusLines * statusLine : 0);

    const Qt::Alignment rowAlign = chosen.headerTopAligned ? Qt::AlignTop : Qt::AlignVCenter;
    if (chosen.pictureInTopRow) {
        outer->addLayout(texts);
    } else {
        auto* row = new QHBoxLayout;
        row->setSpacing(12);
        row->addWidget(picture_, 0, rowAlign);
        row->addLayout(texts, 1);
        row->addSpacing(8);
        if (!chosen.tall) {
            for (auto* button : {connect_, cancel_}) {
                button->setControlSize(shared::ControlSize::regular);
                button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
                row->addWidget(button, 0, Qt::AlignVCenter);
            }
        }
        row->addWidget(menu_, 0, rowAlign);
        outer->addLayout(row);
    }
    readoutLines_->setContentsMargins(int(chosen.readoutIndent), 0, reach, 0);
    outer->addWidget(readout_);
    if (chosen.tall) {
        outer->addSpacing(6);
        auto* buttons = new QHBoxLayout;
        buttons->setContentsMargins(0, 0, reach, 0);
        for (auto* button : {connect_, cancel_}) {
            button->setControlSize(shared::ControlSize::large);
            button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            buttons->addWidget(button);
        }
        outer->addLayout(buttons);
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
    fitStatus();
    // The grid asks for the height hint only; wrapped texts need the height for this width.
    layout()->invalidate();
    layout()->activate();
    if (layout()->hasHeightForWidth()) setMinimumHeight(layout()->heightForWidth(width()));
}

void MacCard::rebuildMenu() {
    QMenu* menu = menu_->menu();
    if (menu->isVisible()) {
        menuStale_ = true;
        if (handsOff_) handsOff_->setEnabled(!view_.busy);
        return;
    }
    menuStale_ = false;
    menu->clear();
    auto* handsOff = menu->addAction("Connect in Hands Off", this, [this] {
        if (onHandsOff) onHandsOff();
    });
    handsOff->setEnabled(!view_.busy);
    handsOff_ = handsOff;
    if (view_.offersTerminal)
        menu->addAction("Terminal", this, [this] {
            if (onTerminal) onTerminal();
        });
    menu->addSeparator();
    if (view_.freshReading)
        menu->addAction("How It's Doing", this, [this] {
            if (onHowItsDoing) onHowItsDoing();
        });
    auto* settings = menu->addAction(QString::fromStdString(view_.name) + " Settings\u2026", this, [this] {
        if (onSettings) onSettings();
    });
    settings->setEnabled(bool(onSettings)); // only where the app has the host's settings to show
    menu->addAction("Forget\u2026", this, [this] {
        if (onForget) onForget();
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

void MacCard::mouseReleaseEvent(QMouseEvent* event) {
    const bool click = pressed_ && event->button() == Qt::LeftButton;
    pressed_ = false;
    QFrame::mouseReleaseEvent(event);
    if (click && connect_->isVisible() && connect_->isEnabled() && onConnect) onConnect();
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

std::vector<std::filesystem::path> MacCard::localFiles(const QMimeData& data) {
    std::vector<std::filesystem::path> files;
    if (!data.hasUrls()) return files;
    for (const QUrl& url : data.urls())
        if (url.isLocalFile() && !url.toLocalFile().isEmpty())
            files.emplace_back(url.toLocalFile().toStdString());
    return files;
}

// Files dragged from elsewhere carry links (and often their paths as text too): they are files for the host,
// never a card being moved. A card's own drag carries its payload text alone.
void MacCard::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls()) {
        if (!view_.takesFiles || localFiles(*event->mimeData()).empty()) return event->ignore();
        event->setDropAction(Qt::CopyAction);
        return event->accept();
    }
    if (!event->mimeData()->hasText()) return event->ignore();
    event->acceptProposedAction();
    if (onDragOver) onDragOver();
}

void MacCard::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData()->hasUrls()) {
        if (!view_.takesFiles || localFiles(*event->mimeData()).empty()) return event->ignore();
        event->setDropAction(Qt::CopyAction);
        return event->accept();
    }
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
    if (event->mimeData()->hasUrls()) {
        const auto files = localFiles(*event->mimeData());
        if (view_.takesFiles && !files.empty() && onDropFiles && onDropFiles(files)) {
            event->setDropAction(Qt::CopyAction);
            event->accept();
        } else {
            event->ignore();
        }
        return;
    }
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
