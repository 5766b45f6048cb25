/*
 * Builds the game controller dialog, a page that is thrown away and rebuilt from stored state
 * whenever the input, the connection or a choice changes. Widgets hold no state of their own: a
 * handler reads the current mapping afresh, changes one part and passes it to store(), which saves
 * it for the session's host and rebuilds. Without a session the page shows the standard mapping
 * with its editing controls disabled. When controllers play as pads, the stick sections, action
 * menus and reset button are left out and the button rows only light up.
 */
#include "Client/Controllers/ControllerSettings.hpp"

#include "Client/Controllers/ControllerChoices.hpp"
#include "Client/Controllers/ControllerWiring.hpp"
#include "Client/Controllers/GameControllerInput.hpp"
#include "Client/Controllers/SheetLabels.hpp"
#include "Client/Core/Connection.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvane::client {

namespace {

// A row read as one line: the input's name at the start and, when given, its action at the end in the
// secondary colour, the button's own menu arrow after it.
void sidedRow(QToolButton* row, const QString& name, const QString& action) {
    // The button has no text of its own; the labels laid over it are what is read.
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(8, 3, action.isEmpty() ? 8 : 22, 3);
    auto* left = new QLabel(name, row);
    // Clicks must pass through the label to the button beneath, or the menu would not open where
    // the text is.
    left->setAttribute(Qt::WA_TransparentForMouseEvents);
    line->addWidget(left);
    line->addStretch(1);
    if (!action.isEmpty()) {
        auto* right = new QLabel(action, row);
        right->setForegroundRole(QPalette::PlaceholderText);
        // Greyed with the name while the row cannot be changed.
        QPalette greyed = right->palette();
        greyed.setColor(QPalette::Disabled, QPalette::PlaceholderText,
                        greyed.color(QPalette::Disabled, QPalette::WindowText));
        right->setPalette(greyed);
        right->setAttribute(Qt::WA_TransparentForMouseEvents);
        line->addWidget(right);
    }
    // Screen readers get one phrase from the two labels, such as "A, Left click".
    row->setAccessibleName(action.isEmpty() ? name : name + ", " + action);
    // A tool button sizes itself by its own text and icon, not by a layout inside it, so the
    // height is taken from the label.
    row->setMinimumHeight(left->sizeHint().height() + 10);
}

} // namespace

ControllerSettings::ControllerSettings(std::shared_ptr<ControllerParts> parts,
                                       std::shared_ptr<Connection> connection, QWidget* parent)
    : QDialog(parent), parts_(std::move(parts)), connection_(connection) {
    setWindowTitle("Game controller");
    setMinimumSize(460, 560);
    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    // Lets the page's size follow its content as rebuild() swaps the rows.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll, 1);
    content_ = new QWidget(scroll);
    layout_ = new QVBoxLayout(content_);
    scroll->setWidget(content_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // Close has the reject role, so it is this signal that the button box emits.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    outer->addWidget(buttons);
    // Guards against a notification that arrives once the dialog is gone.
    QPointer<ControllerSettings> self(this);
    const auto again = [self] {
        if (self) self->rebuild();
    };
    watches_.push_back(parts_->input->observe(again));
    // The connection may be null; the page then stays in its state without a session.
    if (connection) watches_.push_back(connection->observe(again));
    rebuild();
}

// Asked anew each time, since a session can start or end while the dialog is open. A connection
// that no longer exists counts as no session.
std::optional<std::string> ControllerSettings::currentHost() const {
    const auto c = connection_.lock();
    return c && c->session() ? std::optional(c->session()->hostName()) : std::nullopt;
}

std::string ControllerSettings::hostPlace() const {
    // The host's own name, whatever kind it is: "this computer" would read as the viewer's own.
    if (const auto host = currentHost()) return *host;
    return "the computer you connect to";
}

ControllerMapping ControllerSettings::currentMapping() const {
    const auto host = currentHost();
    return host ? parts_->choices->mapping(*host) : ControllerMapping::standard();
}

// Without a session nothing is saved, and the rebuild puts the controls back to the standard
// mapping.
void ControllerSettings::store(const ControllerMapping& mapping) {
    if (const auto host = currentHost()) parts_->choices->setMapping(mapping, *host);
    rebuild();
}

// The position in this list is the kind's number. kindOf() gives the index of the variant's
// alternative and withKind() switches on the same number, so a new or moved kind must change in
// all three places alike.
const std::vector<std::string>& ControllerSettings::stickKinds() {
    static const std::vector<std::string> kinds{"Nothing", "Moves the pointer", "Scrolls", "Arrow keys",
                                                "W A S D"};
    return kinds;
}

std::size_t ControllerSettings::kindOf(const StickMode& mode) {
    return mode.kind.index();
}

// A speed carries over between pointer and scrolling: a pointer speed of 1800 becomes a scroll
// speed of 1800. The other kinds hold no speed, so going from there to the pointer starts at 1400,
// and to scrolling at 800.
StickMode ControllerSettings::withKind(const StickMode& mode, std::size_t kind) {
    std::optional<float> speed;
    if (const auto* m = mode.as<StickMode::Mouse>()) speed = m->speed;
    if (const auto* s = mode.as<StickMode::Scroll>()) speed = s->speed;
    switch (kind) {
    case 1:
        return StickMode::mouse(speed.value_or(1400));
    case 2:
        return StickMode::scroll(speed.value_or(800));
    case 3:
        return StickMode::arrows();
    case 4:
        return StickMode::wasd();
    default:
        return StickMode::none();
    }
}

// Triggers report how far they are pulled, so they light at the mapping's own threshold: with
// triggerPress at 0.5, a pull of 0.6 lights and 0.4 does not. The other inputs are either in the
// pressed set or not.
bool ControllerSettings::lit(ControllerInput input) const {
    const auto& state = parts_->input->liveState();
    const float press = currentMapping().triggerPress;
    if (input == ControllerInput::l2) return state.l2 >= press;
    if (input == ControllerInput::r2) return state.r2 >= press;
    return state.pressed.count(input) > 0;
}

// Resets what the inputs do but keeps whether the controller is used at all, so a controller
// switched off stays off.
void ControllerSettings::reset() {
    auto standard = ControllerMapping::standard();
    standard.enabled = currentMapping().enabled;
    store(standard);
}

QWidget* ControllerSettings::stickSection(const std::string& title, const std::string& id, bool left,
                                          const ControllerMapping& m) {
    auto* box = new QWidget(content_);
    auto* layout = new QFormLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    const StickMapping& stick = left ? m.leftStick : m.rightStick;
    auto* does = new QComboBox(box);
    does->setObjectName(QString::fromStdString("controller-stick-" + id));
    for (const auto& kind : stickKinds())
        does->addItem(QString::fromStdString(kind));
    does->setCurrentIndex(int(kindOf(stick.mode)));
    // activated comes only from the user's choice, so the index set above does not store anything.
    // The mapping is read again here because m belongs to the rebuild that made this section.
    connect(does, &QComboBox::activated, this, [this, left](int index) {
        auto mapping = currentMapping();
        auto& s = left ? mapping.leftStick : mapping.rightStick;
        s.mode = withKind(s.mode, std::size_t(index));
        store(mapping);
    });
    layout->addRow(header(QString::fromStdString(title), box));
    layout->addRow("Does", does);
    const auto* mouse = stick.mode.as<StickMode::Mouse>();
    const auto* scroll = stick.mode.as<StickMode::Scroll>();
    if (mouse || scroll) {
        auto* slider = new QSlider(Qt::Horizontal, box);
        slider->setObjectName(QString::fromStdString("controller-speed-" + id));
        // The range has to come before the value: a new slider runs from 0 to 99 and would cut a
        // speed of 1400 down to 99.
        slider->setRange(mouse ? 200 : 100, mouse ? 3000 : 2000);
        const float speed = mouse ? mouse->speed : scroll->speed;
        slider->setValue(int(speed));
        slider->setAccessibleName(QString::fromStdString(title + " speed"));
        // Saved on release, not during the drag, because store() rebuilds the page and would take
        // the slider away from under the mouse. The kind is captured as a bool, since the pointer
        // leads into a mapping that is gone by the time this runs.
        connect(slider, &QSlider::sliderReleased, this, [this, left, slider, mouse = bool(mouse)] {
            auto mapping = currentMapping();
            auto& s = left ? mapping.leftStick : mapping.rightStick;
            s.mode =
                mouse ? StickMode::mouse(float(slider->value())) : StickMode::scroll(float(slider->value()));
            store(mapping);
        });
        layout->addRow("Speed", slider);
    }
    return box;
}

void ControllerSettings::rebuild() {
    // takeAt hands over the layout item, which is why it is deleted below. Spacings and the
    // stretch are items without a widget.
    while (QLayoutItem* item = layout_->takeAt(0)) {
        // Out of the page at once (a deferred delete would leave it drawn and findable until then).
        if (QWidget* w = item->widget()) {
            w->hide();
            w->setParent(nullptr);
            // Deferred because a rebuild often runs inside a signal from one of these very
            // widgets, which must outlive its own handler.
            w->deleteLater();
        }
        delete item;
    }
    const auto host = currentHost();
    // The choices are kept per host: without a session there is none to keep them for.
    const bool editable = host.has_value();
    const auto mapping = currentMapping();
    const bool asPad = parts_->choices->asPad(parts_->hostTakesController(), host);

    if (parts_->hostTakesController()) {
        auto* playBox = new QWidget(content_);
        auto* form = new QFormLayout(playBox);
        form->setContentsMargins(0, 0, 0, 0);
        auto* playAs = new QComboBox(playBox);
        playAs->setObjectName("controller-play-as");
        playAs->addItems({"Controller", "Keys and Mouse"});
        // Without a session this is false, so the box shows Controller, disabled.
        const bool keys = host && parts_->choices->playAs(*host) == ControllerChoices::PlayAs::keys;
        playAs->setCurrentIndex(keys ? 1 : 0);
        playAs->setEnabled(editable);
        connect(playAs, &QComboBox::activated, this, [this](int index) {
            if (const auto h = currentHost())
                parts_->choices->setPlayAs(
                    index == 1 ? ControllerChoices::PlayAs::keys : ControllerChoices::PlayAs::controller, *h);
            // The choice decides which of the two page forms is shown, so the whole page is built
            // again.
            rebuild();
        });
        form->addRow("Play As", playAs);
        layout_->addWidget(playBox);
        if (!keys)
            layout_->addWidget(
                note(QString::fromStdString("Games on " + hostPlace() +
                                            " see a PlayStation controller. Rumble comes back to yours."),
                     content_));
        layout_->addSpacing(10);
    }

    const auto& name = parts_->input->controllerName();
    auto* status = name ? new QLabel(QString::fromStdString(*name), content_) : note(noController, content_);
    status->setObjectName(name ? "controller-name" : "controller-none");
    // The name is shown as it is; by default a label would treat text that looks like markup as
    // rich text.
    status->setTextFormat(Qt::PlainText);
    layout_->addWidget(status);
    if (!asPad) layout_->addWidget(note(QString::fromStdString("Mapped for " + hostPlace() + "."), content_));
    if (!host)
        layout_->addWidget(
            note("Open this screen while connected to change how the controller plays on that computer.",
                 content_));
    layout_->addSpacing(10);

    auto* enabled = new QCheckBox("Use the controller", content_);
    enabled->setObjectName("controller-enabled");
    enabled->setChecked(mapping.enabled);
    enabled->setEnabled(editable);
    // Connected after setChecked, because toggled also fires for changes made in code. The other
    // way round, a mapping that is enabled would store and rebuild from within its own rebuild,
    // again and again.
    connect(enabled, &QCheckBox::toggled, this, [this](bool on) {
        auto m = currentMapping();
        m.enabled = on;
        store(m);
    });
    layout_->addWidget(enabled);

    // Stick kinds and speeds belong to the mapping, which is not what plays while the controller
    // is a pad.
    if (!asPad) {
        for (QWidget* section : {stickSection("Left stick", "left", true, mapping),
                                 stickSection("Right stick", "right", false, mapping)}) {
            section->setEnabled(editable);
            layout_->addWidget(section);
        }
    }
    layout_->addWidget(header("Buttons and triggers", content_));
    for (const auto input : allControllerInputs) {
        // Home gets no row in either form of the page, so its action cannot be changed here.
        if (input == ControllerInput::home) continue;
        const QString id = QString::fromStdString(std::string(toString(input)));
        auto* row = new QToolButton(content_);
        row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        row->setAutoRaise(true);
        row->setToolButtonStyle(Qt::ToolButtonTextOnly);
        const QString title = QString::fromStdString(displayName(input));
        // Colour is fixed when the row is made; a press or release shows through the rebuild that
        // the input's notification brings.
        if (lit(input)) row->setStyleSheet("QToolButton { background: rgba(10,132,255,77); }");
        if (asPad) {
            row->setObjectName("controller-light-" + id);
            sidedRow(row, title, {});
            // Enabled even without a session, as the row changes nothing and only shows that an
            // input is pressed.
            row->setEnabled(true);
            layout_->addWidget(row);
            continue;
        }
        row->setObjectName("controller-row-" + id);
        const ControllerAction action = mapping.action(input);
        sidedRow(row, title, QString::fromStdString(action.displayName()));
        // The row has no action of its own, so a plain press opens the menu.
        row->setPopupMode(QToolButton::InstantPopup);
        // setMenu does not take ownership; having the row as parent is what deletes the menu along
        // with it.
        auto* menu = new QMenu(row);
        // Starts from the mapping stored at the moment of choosing, so the other inputs keep what
        // they have by then.
        const auto choose = [this, input](const ControllerAction& chosen) {
            auto m = currentMapping();
            // An explicit none is stored too.
            m.actions[input] = chosen;
            store(m);
        };
        const auto add = [&](QMenu* into, const std::string& label, const ControllerAction& a) {
            QAction* item = into->addAction(QString::fromStdString(label));
            item->setCheckable(true);
            item->setChecked(a == action);
            // The action and the chooser are copied, since the menu is used long after this loop's
            // variables are gone.
            connect(item, &QAction::triggered, this, [choose, a] { choose(a); });
            return a == action;
        };
        // Tells whether any entry matched the current action. In the loops add() stands before the
        // "or" on purpose: with found first, the entries after a match would be skipped and
        // missing from the menu.
        bool found = false;
        for (const auto& [label, a] : std::vector<std::pair<std::string, ControllerAction>>{
                 {"None", ControllerAction::none()},
                 {"Left click", ControllerAction::mouseButton(0)},
                 {"Right click", ControllerAction::mouseButton(1)},
                 {"Middle click", ControllerAction::mouseButton(2)},
                 {"Scroll up", ControllerAction::scrollUp()},
                 {"Scroll down", ControllerAction::scrollDown()}})
            found = add(menu, label, a) || found;
        QMenu* keys = menu->addMenu("Keys");
        for (const auto& [label, a] : ControllerAction::keyChoices())
            found = add(keys, label, a) || found;
        // A stored action that neither list offers would leave nothing ticked, so it is shown as a
        // disabled line. It stays in force until another is picked.
        if (!found) {
            menu->addSection("Now");
            QAction* now = menu->addAction("✓ " + QString::fromStdString(action.displayName()));
            now->setEnabled(false);
        }
        row->setMenu(menu);
        row->setEnabled(editable);
        layout_->addWidget(row);
    }
    if (!asPad) {
        auto* resetButton = new QPushButton("Reset to standard", content_);
        resetButton->setObjectName("controller-reset");
        resetButton->setEnabled(editable);
        // A confirmReset that is set answers in place of the message box. Cancelling leaves the
        // mapping untouched.
        connect(resetButton, &QPushButton::clicked, this, [this] {
            const bool yes = confirmReset ? confirmReset()
                                          : QMessageBox::question(this, "Reset the mapping to standard?",
                                                                  "Reset the mapping to standard?",
                                                                  QMessageBox::Reset | QMessageBox::Cancel) ==
                                                QMessageBox::Reset;
            if (yes) reset();
        });
        layout_->addWidget(resetButton, 0, Qt::AlignLeft);
    }
    // Takes up the spare height at the end so the rows stay together at the top; it must be added
    // last.
    layout_->addStretch(1);
}

} // namespace quorvane::client
