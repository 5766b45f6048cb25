#include "Client/Settings/HostSettingsSheet.hpp"

#include "Client/Core/OwnerGate.hpp"
#include "Client/Core/SavedHosts.hpp"
#include "Client/Features/Status/StatusProbes.hpp"
#include "Client/Home/HomeLook.hpp"
#include "Client/Home/MacCard.hpp"
#include "Client/Model/ClientModel.hpp"
#include "Shared/BrandViews.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvane::client {

namespace look = home::look;
using Screen = CardChoices::Screen;
using OnEnd = CardChoices::OnEnd;

namespace {

QLabel* note(const QString& text, QWidget* parent) {
    return look::label(text, look::muted, look::inter(look::Style::footnote), parent);
}

QComboBox* menuPicker(const QString& title, const char* id, QWidget* parent, QVBoxLayout* into) {
    auto* row = new QHBoxLayout;
    // The label wraps so that the row fits the sheet's width; the picker keeps its own width.
    // The size of the sheet's switches: a row's words are no louder than the switch above it.
    auto* label = look::label(title, look::cream, look::inter(look::Style::callout), parent);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* picker = new QComboBox(parent);
    picker->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    picker->setObjectName(id);
    // The hidden label still names the picker.
    picker->setAccessibleName(title);
    label->setBuddy(picker);
    row->addWidget(label, 1);
    row->addSpacing(8);
    row->addWidget(picker, 0, Qt::AlignVCenter);
    into->addLayout(row);
    return picker;
}

// Toggles and pickers in the brand's dark colours: readable words on the night ground and the cards. Set on
// the controls' own holders, not the sheet, so the brand labels keep choosing their colours by the ground.
QString controlsStyle() {
    return QString("QCheckBox { color: %1; spacing: 8px; }"
                   "QCheckBox:disabled { color: %2; }"
                   "QComboBox { color: %1; background: %3; border: 1px solid %4; border-radius: 6px; "
                   "padding: 3px 8px; }"
                   "QComboBox:disabled { color: %2; }"
                   "QComboBox QAbstractItemView { color: %1; background: %3; "
                   "selection-background-color: %5; selection-color: %6; }")
        .arg(look::css(look::cream), look::css(look::muted), look::css(look::night), look::css(look::line),
             look::css(look::accent), look::css(look::night));
}

} // namespace

// The rows.

Screen CardChoicesRows::shownScreen(const CardChoices& c) {
    return c.privacy ? Screen::dark : c.screen;
}

OnEnd CardChoicesRows::shownEnd(const CardChoices& c) {
    if (c.privacy || c.onEnd == OnEnd::logOut) return OnEnd::lock;
    return c.onEnd;
}

std::vector<OnEnd> CardChoicesRows::offeredEnds(const CardChoices& c) {
    if (c.privacy) return {OnEnd::lock};
    return {OnEnd::mac, OnEnd::lock, OnEnd::sleepDisplay, OnEnd::nothing};
}

const char* CardChoicesRows::screenTitle(Screen screen) {
    switch (screen) {
    case Screen::mac:
        return "As the computer is set";
    case Screen::dark:
        return "Dark";
    case Screen::lit:
        return "Lit";
    }
    return "";
}

const char* CardChoicesRows::endTitle(OnEnd onEnd) {
    switch (onEnd) {
    case OnEnd::mac:
        return "As the computer is set";
    case OnEnd::lock:
        return "Lock";
    case OnEnd::logOut:
        return "Log out";
    case OnEnd::sleepDisplay:
        return "Sleep the display";
    case OnEnd::nothing:
        return "Do nothing";
    }
    return "";
}

std::string CardChoicesRows::privacyRefusal(const SavedHost& host) {
    return "Off: privacy mode locks " + host.name +
           " when you leave, and its last answer said this device cannot lock it (it needs a session "
           "manager there, and its settings must allow it).";
}

CardChoicesRows::CardChoicesRows(const SavedHost& host, std::shared_ptr<CardChoicesStore> store,
                                 QWidget* parent, bool cannotLock)
    : QWidget(parent), keyID_(host.id()), store_(std::move(store)), choices_(store_->choices(keyID_)),
      cannotLock_(cannotLock) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* privacyBlock = new QVBoxLayout;
    privacyBlock->setSpacing(6);
    privacy_ = new QCheckBox("Privacy mode", this);
    privacy_->setFont(look::inter(look::Style::callout));
    privacy_->setObjectName("card-choices-privacy");
    privacyBlock->addWidget(privacy_);
    privacyBlock->addWidget(note(
        QString::fromStdString(host.name +
                               "'s screens go dark, its own keyboard and mouse are blocked, and it locks "
                               "when you leave. Press Ctrl+Alt+Shift+D at that computer to end the "
                               "session."),
        this));
    if (cannotLock_) {
        // Asked of a host that cannot lock, the session would open unprotected: the switch is off, with why.
        privacy_->setEnabled(false);
        privacy_->setToolTip(QString::fromStdString(privacyRefusal(host)));
        auto* why = note(QString::fromStdString(privacyRefusal(host)), this);
        why->setObjectName("card-choices-privacy-refusal");
        privacyBlock->addWidget(why);
        // A privacy mode chosen before would be asked of a host that cannot keep it: it goes off, as shown.
        if (choices_.privacy) {
            choices_.privacy = false;
            store_->set(choices_, keyID_);
        }
    }
    column->addLayout(privacyBlock);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);
    // "This computer" on this device is this device itself: the host the sheet is titled with is "it".
    screen_ = menuPicker("Its screen while connected", "card-choices-screen", this, column);
    end_ = menuPicker("When the session ends", "card-choices-end", this, column);
    for (Screen s : {Screen::mac, Screen::dark, Screen::lit})
        screen_->addItem(screenTitle(s), int(s));

    connect(privacy_, &QCheckBox::toggled, this, [this](bool on) {
        auto next = choices_;
        next.privacy = on;
        change(next);
    });
    connect(screen_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        auto next = choices_;
        next.screen = Screen(screen_->itemData(index).toInt());
        change(next);
    });
    connect(end_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        auto next = choices_;
        next.onEnd = OnEnd(end_->itemData(index).toInt());
        change(next);
    });
    redraw();
}

void CardChoicesRows::change(const CardChoices& next) {
    // Only the one field edited changes: privacy on leaves the stored screen and end as they were.
    choices_ = next;
    redraw();
    store_->set(choices_, keyID_);
}

void CardChoicesRows::redraw() {
    const CardChoices& shown = choices_;
    {
        const QSignalBlocker quiet(privacy_);
        privacy_->setChecked(shown.privacy);
    }
    screen_->setCurrentIndex(screen_->findData(int(shownScreen(shown))));
    screen_->setEnabled(!shown.privacy);
    end_->clear();
    for (OnEnd e : offeredEnds(shown))
        end_->addItem(endTitle(e), int(e));
    end_->setCurrentIndex(end_->findData(int(shownEnd(shown))));
}

// The sheet.

QString HostSettingsSheet::forgetTitle(const SavedHost& host) {
    return QString::fromStdString("Forget This " + HostKind::title(host.kind) + "\u2026");
}

HostSettingsSheet::HostSettingsSheet(std::shared_ptr<ClientModel> model, SavedHost host, QWidget* parent)
    : QDialog(parent), model_(std::move(model)), host_(std::move(host)) {
    setWindowTitle(QString::fromStdString(host_.name + " Settings"));
    setObjectName("hostSettingsSheet");
    const auto brandPalette = [this] {
        QPalette palette = this->palette();
        palette.setColor(QPalette::Window, look::night.now());
        palette.setColor(QPalette::WindowText, look::cream.now());
        palette.setColor(QPalette::Text, look::cream.now());
        palette.setColor(QPalette::ButtonText, look::cream.now());
        palette.setColor(QPalette::Highlight, look::accent.now());
        return palette;
    };
    look::followAppearance(this, [this, brandPalette] { setPalette(brandPalette()); });
    setAutoFillBackground(true);
    setFont(look::inter(look::Style::body));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The content takes the sheet's width and wraps; nothing scrolls sideways out of sight.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    look::followAppearance(content, [content, brandPalette] { content->setPalette(brandPalette()); });
    content->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(18);
    scroll->setWidget(content);

    auto* header = new QHBoxLayout;
    auto* title = shared::makeSectionTitle(host_.name, content);
    // A long name wraps, or is cut at the sheet's edge, rather than pushing Done out of the sheet.
    title->setMinimumWidth(1);
    title->setToolTip(QString::fromStdString(host_.name));
    for (auto* part : title->findChildren<QLabel*>())
        if (part->text() != "/") {
            part->setWordWrap(true);
            if (auto* row = qobject_cast<QBoxLayout*>(title->layout())) row->setStretchFactor(part, 1);
        }
    header->addWidget(title, 1);
    header->addSpacing(12);
    done_ = new QPushButton("Done", content);
    done_->setObjectName("card-choices-done");
    done_->setDefault(true);
    look::plain(done_);
    connect(done_, &QPushButton::clicked, this, &QDialog::accept);
    header->addWidget(done_);
    column->addLayout(header);

    const auto group = [&](const std::string& title, const QString& footnote) {
        auto* block = new QVBoxLayout;
        block->setSpacing(8);
        block->addWidget(shared::makeEyebrow(title, content));
        auto* card = new QFrame(content);
        card->setObjectName("group");
        look::card(card, look::surface, look::line);
        auto* inside = new QVBoxLayout(card);
        inside->setContentsMargins(14, 14, 14, 14);
        inside->setSpacing(12);
        block->addWidget(card);
        if (!footnote.isEmpty()) block->addWidget(note(footnote, content));
        column->addLayout(block);
        return inside;
    };

    auto* before = group("Before connecting", {});
    askFirst_ = new QCheckBox(QString::fromStdString("Ask for " + model_->ownerGate()->checkName()));
    askFirst_->setFont(look::inter(look::Style::callout));
    askFirst_->setObjectName("mac-ask-first");
    look::styled(askFirst_, controlsStyle);
    before->addWidget(askFirst_);
    connect(askFirst_, &QCheckBox::toggled, this, [this](bool on) {
        model_->savedHosts()->setAskFirst(current(), on);
        // Until the owner check lets it go, the toggle shows what is stored.
        refresh();
    });

    auto* during =
        group("During a session",
              QString::fromStdString("For " + host_.name +
                                     ", on this device: each session you start with it asks for "
                                     "these. A computer whose Quorvane Host or settings do not "
                                     "allow a choice says so when the session opens, and keeps its "
                                     "own."));
    const auto& probes = model_->probes();
    rows_ = new CardChoicesRows(host_, model_->cardChoices(), nullptr,
                                probes && probes->hostsRefusingLock().contains(host_.id()));
    look::styled(rows_, controlsStyle);
    during->addWidget(rows_);

    auto* forgetCard = new QFrame(content);
    forgetCard->setObjectName("forgetCard");
    look::card(forgetCard, look::surface, look::line);
    auto* forgetRow = new QHBoxLayout(forgetCard);
    forgetRow->setContentsMargins(14, 0, 14, 0);
    forget_ = new QPushButton(forgetTitle(host_), forgetCard);
    look::followAppearance(forget_, [this] { forget_->setIcon(QIcon(home::trashIcon(look::warn.now()))); });
    forget_->setIconSize(QSize(16, 18));
    forget_->setObjectName("mac-forget");
    forget_->setMinimumHeight(44);
    forget_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    look::styled(forget_, [] {
        return QString(
                   "QPushButton{color:%1;background:transparent;border:none;text-align:left;padding-left:0}")
            .arg(look::css(look::warn));
    });
    connect(forget_, &QPushButton::clicked, this, [this] { askToForget(); });
    forgetRow->addWidget(forget_);
    column->addWidget(forgetCard);
    column->addStretch(1);

    // A wrapped text never widens the sheet: a word longer than the width (a host's name without spaces) is
    // cut at the edge instead.
    for (auto* text : content->findChildren<QLabel*>())
        if (text->wordWrap()) text->setMinimumWidth(1);
    content_ = content;
    fitHeight(content);

    QPointer<HostSettingsSheet> self(this);
    watches_.push_back(model_->savedHosts()->observe([self] {
        if (self) self->refresh();
    }));
    refresh();
}

void HostSettingsSheet::fitHeight(QWidget* content) {
    // As tall as what it holds at its width, so that everything down to Forget shows when it opens; a screen
    // too short for that scrolls.
    // Measured in the faces and paddings the styles give, which come with polishing.
    ensurePolished();
    content->ensurePolished();
    auto* layout = content->layout();
    layout->invalidate();
    layout->activate();
    const int wanted = layout->hasHeightForWidth() ? layout->totalHeightForWidth(sheetWidth)
                                                   : layout->totalSizeHint().height();
    const QScreen* shownOn = screen() ? screen() : QGuiApplication::primaryScreen();
    // Room for the window's own title bar is left.
    const int room = shownOn ? shownOn->availableGeometry().height() - 40 : wanted;
    int height = std::max(200, std::min(wanted, room));
    // The estimate runs short where wrapped words take more lines than it counted: what the laid-out content
    // still scrolls is added, as far as the screen has room.
    if (auto* scroll = findChild<QScrollArea*>(); scroll && isVisible()) {
        setFixedSize(sheetWidth, height);
        QDialog::layout()->activate();
        scroll->widget()->adjustSize();
        if (const int over = scroll->verticalScrollBar()->maximum(); over > 0)
            height = std::max(200, std::min(height + over, room));
    }
    setFixedSize(sheetWidth, height);
}

void HostSettingsSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    fitHeight(content_);
    // Once more after the window system placed it, when its screen and the laid-out content are known.
    QTimer::singleShot(0, this, [this] { fitHeight(content_); });
}

SavedHost HostSettingsSheet::current() const {
    const auto& paired = model_->savedHosts()->paired();
    const auto it =
        std::find_if(paired.begin(), paired.end(), [this](const SavedHost& h) { return h.key == host_.key; });
    return it != paired.end() ? *it : host_;
}

void HostSettingsSheet::refresh() {
    const QSignalBlocker quiet(askFirst_);
    askFirst_->setChecked(current().askFirst.value_or(false));
}

void HostSettingsSheet::askToForget() {
    if (question_) return;
    question_ =
        new QMessageBox(QMessageBox::Warning, QString::fromStdString("Forget " + host_.name + "?"),
                        QString::fromStdString("Forget " + host_.name + "?"), QMessageBox::NoButton, this);
    question_->setTextFormat(Qt::PlainText);
    question_->setInformativeText("This device will have to be paired with it again before it can connect.");
    auto* forget = question_->addButton("Forget", QMessageBox::DestructiveRole);
    question_->addButton(QMessageBox::Cancel);
    question_->setAttribute(Qt::WA_DeleteOnClose);
    connect(question_, &QMessageBox::finished, this, [this, forget] {
        const bool confirmed = question_ && question_->clickedButton() == forget;
        question_ = nullptr;
        if (!confirmed) return;
        model_->forget(current());
        accept();
    });
    question_->open();
}

} // namespace quorvane::client
