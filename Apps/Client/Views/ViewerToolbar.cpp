/*
 * Draws a running session's controls as a fixed row of buttons and fills them from the item list
 * that the rules work out from the current facts. An item and its button are matched only by
 * position, so the order of that list decides what each button shows and does. The refresh
 * rewrites words, icons, help and enabled state, but makes a button's menu or action just once, on
 * first need. Clicks run commands through the shared controls object, which also gets a hook for
 * opening the sound popover. The popover's switch and notice are renewed by the same refresh.
 */
#include "Client/Views/ViewerToolbar.hpp"

#include "Client/Core/Connection.hpp"
#include "Client/Core/Settings.hpp"
#include "Client/Views/KeyNames.hpp"
#include "Client/Views/MenuBuilder.hpp"
#include "Client/Views/ScreenControls.hpp"

#include <QCheckBox>
#include <QCursor>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <map>

namespace quorvane::client {

namespace {

// Desktop theme icons for the controls' symbols; a theme without one shows the title alone.
QIcon iconFor(const std::string& symbol) {
    static const std::map<std::string, const char*> names{
        {"command", "preferences-desktop-keyboard"},
        {"doc.on.clipboard", "edit-paste"},
        {"arrow.up.arrow.down.circle", "folder-remote"},
        {"camera", "camera-photo"},
        {"speaker.wave.2.fill", "audio-volume-high"},
        {"speaker.slash.fill", "audio-volume-muted"},
        {"eye", "view-visible"},
        {"dial.medium", "preferences-system"},
        {"desktopcomputer", "computer"},
    };
    // A symbol missing from the table gets a null icon, so a new control works without an entry
    // here and shows only its title.
    auto found = names.find(symbol);
    return found == names.end() ? QIcon() : QIcon::fromTheme(found->second);
}

} // namespace

ViewerToolbar::ViewerToolbar(ScreenControls& controls, QWidget* parent)
    : QToolBar("Session", parent), controls_(controls) {
    setObjectName("viewerToolbar");
    setMovable(false);
    setFloatable(false);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // "Disconnect", eight controls and the debug picker at most.
    constexpr std::size_t mostControls = 10;
    // The buttons are made once and reused. With seven items, the refresh fills buttons 0 to 6 and
    // hides 7 to 9; an eleventh item would have no button, so raise the limit when adding
    // controls.
    for (std::size_t i = 0; i < mostControls; ++i) {
        auto* button = new QToolButton(this);
        button->setAutoRaise(true);
        if (i == 1) addSeparator();
        addWidget(button);
        // The expanding spacer follows the first button and takes up the free width, which pushes
        // the separator and the other buttons to the far end.
        if (i == 0) {
            auto* spacer = new QWidget(this);
            spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
            addWidget(spacer);
        }
        buttons_.push_back(button);
    }

    popover_ = new QWidget(this, Qt::Popup);
    auto* column = new QVBoxLayout(popover_);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);
    soundSwitch_ = new QCheckBox("Sound", popover_);
    volume_ = new QSlider(Qt::Horizontal, popover_);
    volume_->setFixedWidth(180);
    // The range has to come before the value: a slider's default maximum is 99, which would clamp
    // a full volume of 100.
    volume_->setRange(0, 100);
    // The setting runs from 0 to 1 and the slider from 0 to 100, so 0.5 becomes 50. This is set
    // before valueChanged is connected, so loading the stored volume does not write it back.
    volume_->setValue(int(controls_.settings().values().soundVolume * 100));
    noSound_ = new QLabel(QString::fromStdString(Connection::noSoundSentence), popover_);
    noSound_->setWordWrap(true);
    noSound_->setFixedWidth(220);
    noSound_->setVisible(false);
    column->addWidget(soundSwitch_);
    column->addWidget(volume_);
    column->addWidget(noSound_);
    // Listens to clicked, not toggled, because the refresh calls setChecked: that emits toggled
    // and would run the sound command without the user asking.
    connect(soundSwitch_, &QCheckBox::clicked, this, [this] { controls_.run(Command::sound); });
    connect(volume_, &QSlider::valueChanged, this,
            [this](int value) { controls_.settings().setSoundVolume(value / 100.0); });
    controls_.toggleSoundPopover = [this] { toggleSoundPopover(); };
    // Must stay after the popover's widgets are made, since the refresh uses the switch, slider
    // and notice without null checks.
    refresh();
}

void ViewerToolbar::toggleSoundPopover() {
    if (popover_->isVisible()) {
        popover_->hide();
        return;
    }
    // Refreshing first brings the button titles up to date for the lookup below, and settles
    // whether the notice shows before adjustSize measures the popover.
    refresh();
    if (QToolButton* sound = control("Sound")) {
        popover_->adjustSize();
        // Places the popover's top left corner at the button's bottom left corner, in screen
        // coordinates because a popup is a window of its own. Without a Sound button it opens
        // wherever it last was.
        popover_->move(sound->mapToGlobal(QPoint(0, sound->height())));
    }
    popover_->show();
}

QToolButton* ViewerToolbar::control(const std::string& title) const {
    // Compares against menuText(title) because the refresh passes titles through the same function
    // before setting them. Callers must handle the null result when nothing matches.
    for (QToolButton* button : buttons_)
        if (button->text() == menuText(title)) return button;
    return nullptr;
}

QString ViewerToolbar::helpFor(const Item& item) const {
    QString help = QString::fromStdString(item.help);
    if (!item.shortcut) return help;
    // The keys as they are set now, as the desktop writes them ("Super+Ctrl+S").
    const auto key = controls_.shortcuts().menuKey(*item.shortcut);
    if (!key) return help;
    const QString keys = keysText(QString::fromStdString(*key));
    if (keys.isEmpty()) return help;
    // Moves the full stop behind the keys: "Save the picture." with Super+Ctrl+S becomes "Save the
    // picture (Super+Ctrl+S)."
    if (help.endsWith('.')) help.chop(1);
    return help + " (" + keys + ").";
}

void ViewerToolbar::refresh() {
    const ScreenFacts facts = controls_.facts();
    const auto items = rules::toolbar(facts);
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        QToolButton* button = buttons_[i];
        if (i >= items.size()) {
            button->setVisible(false);
            continue;
        }
        const Item& item = items[i];
        button->setVisible(true);
        button->setText(menuText(item.title));
        button->setIcon(iconFor(item.symbol));
        button->setToolTip(helpFor(item));
        button->setEnabled(item.enabled);
        if (item.kind == Item::Kind::submenu) {
            QMenu* menu = button->menu();
            if (!menu) {
                // The menu reads the rules again each time it opens, so it always shows the current state.
                const std::size_t index = i;
                // Captures the position, not the item, because the item list is gone once this
                // refresh returns. The bounds check gives an empty menu if the list has become
                // shorter by the time it opens.
                const auto children = [this, index] {
                    auto now = rules::toolbar(controls_.facts());
                    return index < now.size() ? now[index].children : std::vector<Item>{};
                };
                if (item.command == Command::shortcuts) {
                    // The quick actions, read from their store each time the menu opens.
                    menu = new QMenu(QString::fromStdString(item.title), button);
                    const auto fill = [this, menu, children] {
                        if (controls_.fillQuickActions)
                            controls_.fillQuickActions(*menu);
                        else
                            fillMenu(menu, children(), controls_);
                    };
                    connect(menu, &QMenu::aboutToShow, menu, fill);
                    // Fills the menu once now as well, so it has entries before its first opening.
                    fill();
                } else {
                    menu = liveMenu(QString::fromStdString(item.title), children, controls_, button);
                }
                button->setMenu(menu);
                button->setPopupMode(QToolButton::InstantPopup);
                // The menu took the pointer's leave event: without this the raised frame stays drawn
                // after the menu closes with the pointer elsewhere.
                connect(menu, &QMenu::aboutToHide, button, [button] {
                    // aboutToHide comes before the menu is really hidden, so the reset waits for
                    // the next turn of the event loop. With the button as context, the call is
                    // dropped if the button is destroyed first.
                    QTimer::singleShot(0, button, [button] {
                        button->setDown(false);
                        button->setAttribute(Qt::WA_UnderMouse,
                                             button->rect().contains(button->mapFromGlobal(QCursor::pos())));
                        button->update();
                    });
                });
            }
        } else if (!button->defaultAction()) {
            auto* action = new QAction(button);
            const Command command = item.command;
            // The command is bound when the action is made and later refreshes do not change it,
            // so a position must keep the same command while its title, icon and enabled state may
            // vary.
            connect(action, &QAction::triggered, this, [this, command] { controls_.run(command); });
            button->setDefaultAction(action);
        }
        // A button with a default action takes its text, icon, tooltip and enabled state from it,
        // so these are set on the action too. Menu buttons have none and keep the values set
        // directly above.
        if (QAction* action = button->defaultAction()) {
            action->setText(menuText(item.title));
            action->setIcon(iconFor(item.symbol));
            action->setToolTip(helpFor(item));
            action->setEnabled(item.enabled);
        }
    }
    soundSwitch_->setChecked(facts.soundOn);
    noSound_->setVisible(facts.soundCannotPlay);
    // The cast gives both pointers one type, which the braced list needs. Switch and slider are
    // disabled together when the host does not allow sound.
    for (QWidget* w : {static_cast<QWidget*>(soundSwitch_), static_cast<QWidget*>(volume_)}) {
        w->setEnabled(facts.hostAllows.sound);
        w->setToolTip(QString::fromStdString(
            "How loud the " + facts.hostWord() +
            "'s sound is here, from silent to full, within this computer's own volume."));
    }
}

} // namespace quorvane::client
