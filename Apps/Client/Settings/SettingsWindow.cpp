/*
 * Builds the client's settings dialog as a scrolling column of group boxes and keeps its controls
 * in step with the stored values. The constructor adds the sections, subscribes to the connection,
 * the settings and the update checker, then calls refresh, which needs the sections' controls to
 * exist. A user's change goes from a control's signal handler to the object that stores it;
 * refresh brings values back with signals blocked, so showing a value does not store it again.
 * Frame rate, scale and shortcut capture stay outside that loop: they are read once, while their
 * section is built.
 */
#include "Client/Settings/SettingsWindow.hpp"

#include "Client/Core/Updates.hpp"

#include "Client/Controllers/ControllerSettings.hpp"
#include "Client/Core/Connection.hpp"
#include "Client/Core/Notices.hpp"
#include "Client/Core/OwnerGate.hpp"
#include "Client/Core/Settings.hpp"
#include "Client/Core/StreamQuality.hpp"
#include "Client/Home/LastScreens.hpp"
#include "Client/Model/ClientModel.hpp"
#include "Client/Views/ShortcutSettings.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/Defaults.hpp"
#include "Platform/Paths.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Base/SupportReport.hpp"
#include "QuorvaneKit/Desktop/OwnVolume.hpp"
#include "Shared/DesktopOpener.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace quorvane::client {

namespace {

// Plain text, because some notes carry names and paths from outside: a "<" or "&" in a computer's
// name shows as typed instead of being read as markup. The size follows the widget's own font, so
// 10 pt becomes 8.5 pt.
QLabel* footnote(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// Returns the layout inside the new box, not the box, so that callers add their rows straight to
// it. The box has no parent until addWidget hands it to the widget that owns the column.
QVBoxLayout* section(QVBoxLayout* column, const QString& header) {
    auto* box = new QGroupBox(header);
    auto* layout = new QVBoxLayout(box);
    layout->setSpacing(8);
    column->addWidget(box);
    return layout;
}

} // namespace

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The order is the menu's order; the settings store the number itself, not its position, so a rate
// added between 30 and 60 would not change what a stored 60 means.
const std::vector<int>& SettingsWindow::frameRates() {
    static const std::vector<int> rates{30, 60, 120};
    return rates;
}

const std::vector<int>& SettingsWindow::scales() {
    static const std::vector<int> percents{50, 75, 100, 125, 150, 175, 200};
    return percents;
}

// The sections come first, in the order they appear on screen, because refresh dereferences the
// controls they create. Observers are added after that, so that none of them can reach refresh
// while a control's pointer is still unset.
SettingsWindow::SettingsWindow(Parts parts, QWidget* parent) : QDialog(parent), parts_(std::move(parts)) {
    setWindowTitle("Quorvane Settings");
    setFixedWidth(520);
    setMinimumHeight(420);
    resize(520, 640);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    // The layout is given its widget before any section is added: section and toggle rely on
    // addWidget giving new widgets a parent at once.
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(14);
    scroll->setWidget(content);

    addSessions(column);
    addStarts(column);
    column->addWidget(new ShortcutSettings(parts_.shortcuts, content));
    addController(column);
    addList(column);
    addUpdates(column);
    addSupport(column);
    column->addStretch(1);

    // The callbacks are held by objects that can outlive the window. The QPointer turns null when
    // the window is destroyed, and a late call then does nothing.
    QPointer<SettingsWindow> self(this);
    const auto again = [self] {
        if (self) self->refresh();
    };
    watches_.push_back(parts_.model->connection()->observe(again));
    watches_.push_back(parts_.model->settings()->observe(again));
    watches_.push_back(parts_.model->updates()->observe(again));
    // There is a single callback here rather than a list of observers, so the one already set is
    // copied into the new one before the assignment replaces it, and is called first. The new
    // callback stays in place after the window closes; self is null by then and just the earlier
    // one runs.
    if (parts_.lastScreens)
        parts_.lastScreens->changed = [self, chained = parts_.lastScreens->changed] {
            if (chained) chained();
            if (self) self->refresh();
        };
    refresh();
}

// The box comes back unchecked and unconnected. Callers connect their own handler, and the stored
// state is put in later, by refresh or by the caller. An empty description adds no note.
QCheckBox* SettingsWindow::toggle(QVBoxLayout* layout, const QString& title, const QString& description,
                                  const char* name) {
    auto* box = new QCheckBox(title);
    box->setObjectName(name);
    layout->addWidget(box);
    if (!description.isEmpty()) {
        // parentWidget is the group box here because the checkbox was added to the layout just
        // above; before that it would be null.
        auto* note = footnote(description, box->parentWidget());
        note->setContentsMargins(24, 0, 0, 0);
        layout->addWidget(note);
    }
    return box;
}

// The toggles are connected while still unchecked, and refresh later sets them with signals
// blocked, so opening the window stores nothing. The handlers hold their own copy of the settings
// handle and do not go through the window for it.
void SettingsWindow::addSessions(QVBoxLayout* column) {
    auto* s = section(column, "Sessions");
    const auto settings = parts_.model->settings();
    keepAwake_ = toggle(s, "Keep this screen awake during a session", {}, "keep-awake");
    connect(keepAwake_, &QCheckBox::toggled, this, [settings](bool on) { settings->setKeepScreenAwake(on); });
    holdBack_ =
        toggle(s, "Do not share what a password manager copies on this computer", {}, "hold-back-secrets");
    connect(holdBack_, &QCheckBox::toggled, this, [settings](bool on) { settings->setHoldBackSecrets(on); });
    reverseScroll_ = toggle(s, "Reverse scroll direction", {}, "reverse-scroll");
    connect(reverseScroll_, &QCheckBox::toggled, this,
            [settings](bool on) { settings->setReverseScroll(on); });
    alwaysRelative_ = toggle(s, "Always relative pointer",
                             "A click on the picture locks the pointer there and sends only how the mouse "
                             "moves, as games and 3D apps want. Let go with the Lock or Release the Pointer "
                             "shortcut, or by leaving the window.",
                             "always-relative");
    connect(alwaysRelative_, &QCheckBox::toggled, this,
            [settings](bool on) { settings->setPointerAlwaysRelative(on); });
    auto* row = new QHBoxLayout;
    auto* label = new QLabel("Hold to drag on a touch screen");
    holdToDrag_ = new QComboBox;
    holdToDrag_->setObjectName("hold-to-drag");
    label->setBuddy(holdToDrag_);
    // The name is passed with its length, so it need not end in a zero byte. The seconds travel as
    // the item's data, which the handler below stores and refresh compares.
    for (const auto& [name, seconds] : HoldToDrag::choices)
        holdToDrag_->addItem(QString::fromUtf8(name.data(), int(name.size())), seconds);
    row->addWidget(label);
    row->addStretch(1);
    row->addWidget(holdToDrag_);
    s->addLayout(row);
    s->addWidget(footnote("A tap clicks; a finger that rests this long presses and drags.", this));
    // activated comes from the user's choice alone, unlike currentIndexChanged, so a selection
    // made by code does not reach the settings through here.
    connect(holdToDrag_, qOverload<int>(&QComboBox::activated), this, [this, settings](int index) {
        if (index >= 0) settings->setHoldToDrag(holdToDrag_->itemData(index).toDouble());
    });
    // Empty until refresh writes the text, which names the owner check by what the gate currently
    // calls it.
    ownerNote_ = footnote({}, this);
    s->addWidget(ownerNote_);
}

void SettingsWindow::addStarts(QVBoxLayout* column) {
    auto* s = section(column, "Each computer starts with");
    const auto settings = parts_.model->settings();
    // Makes one labelled row and selects the item whose data equals the stored value. The number
    // is the data and the unit is just for show: 60 gives the item "60 fps" with data 60.
    const auto picker = [&](const QString& title, const char* name, const std::vector<int>& values,
                            const char* unit, std::int64_t current) {
        auto* row = new QHBoxLayout;
        auto* label = new QLabel(title);
        auto* combo = new QComboBox;
        combo->setObjectName(name);
        label->setBuddy(combo);
        // The first item added to an empty combo box becomes the selection and emits
        // currentIndexChanged. The handlers are therefore connected after both pickers are filled;
        // connected earlier, they would store 30 fps and 50 % each time the window is built.
        for (int v : values)
            combo->addItem(QString::number(v) + unit, v);
        // A stored value among none of the choices shows no selection, and stays stored.
        combo->setCurrentIndex(combo->findData(int(current)));
        row->addWidget(label);
        row->addStretch(1);
        row->addWidget(combo);
        s->addLayout(row);
        return combo;
    };
    // Read once: a default stored elsewhere later does not move the pickers.
    frameRate_ = picker("Frame rate", "frame-rate", frameRates(), " fps", settings->defaultFrameRate());
    scale_ = picker("Scale", "scale", scales(), "%", settings->defaultScalePercent());
    // Only a change of selection by the user stores anything: the first selection and choosing the one
    // already selected do not count.
    connect(frameRate_, qOverload<int>(&QComboBox::currentIndexChanged), this, [this, settings](int index) {
        // Index -1 means no selection. Its item data is invalid and would convert to 0, so without
        // this check a frame rate of 0 would be stored. The scale below needs the same check.
        if (index >= 0) settings->setDefaultFrameRate(frameRate_->itemData(index).toInt());
    });
    connect(scale_, qOverload<int>(&QComboBox::currentIndexChanged), this, [this, settings](int index) {
        if (index >= 0) settings->setDefaultScalePercent(scale_->itemData(index).toInt());
    });
    sharpText_ = toggle(s, "Sharp text", {}, "sharp-text");
    sharpTextNote_ = footnote({}, this);
    sharpTextNote_->setContentsMargins(24, 0, 0, 0);
    s->addWidget(sharpTextNote_);
    // Every computer from now on, and the session's own picture at once.
    connect(sharpText_, &QCheckBox::toggled, this, [this, settings](bool on) {
        // Looked up at the time of the change, since a session may have begun or ended after the
        // window was built. Without a session there is no picture to change and just the default
        // is stored.
        const auto connection = parts_.model->connection();
        if (connection->session()) connection->quality().chooseSharpText(on);
        settings->setDefaultSharpText(on);
    });
    capture_ = toggle(s, "Capture system shortcuts",
                      "Keys such as Alt+Tab and the Super key go to the other computer while its picture has "
                      "the keyboard.",
                      "capture-at-start");
    // Set before the handler is connected, so that reading the stored value does not write it
    // back. refresh leaves this box alone: a change stored elsewhere while the window is open does
    // not show here.
    capture_->setChecked(parts_.standard->boolean(captureKey));
    connect(capture_, &QCheckBox::toggled, this, [this](bool on) { parts_.standard->set(captureKey, on); });
    s->addWidget(footnote("A change made during a session is kept for that computer only.", this));
}

void SettingsWindow::addController(QVBoxLayout* column) {
    auto* s = section(column, "Game controller");
    mapController_ = new QPushButton("Map the controller\u2026");
    mapController_->setObjectName("settings-controller");
    mapController_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    s->addWidget(mapController_);
    controllerNote_ = footnote({}, this);
    s->addWidget(controllerNote_);
    // Keeps one mapping sheet at a time: a second press raises the open one. The sheet deletes
    // itself when closed, so this test depends on controllerSheet_ reading as null again by then.
    connect(mapController_, &QPushButton::clicked, this, [this] {
        if (controllerSheet_) {
            controllerSheet_->raise();
            return;
        }
        auto* sheet = new ControllerSettings(parts_.controllers, parts_.model->connection(), this);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        controllerSheet_ = sheet;
        // open returns at once and blocks just this window, so the session and the observers keep
        // running while the sheet is up.
        sheet->open();
    });
}

void SettingsWindow::addList(QVBoxLayout* column) {
    auto* s = section(column, "The list");
    lastScreens_ =
        toggle(s, "Show each computer's last screen",
               "The pictures stay on this computer. Turning this off deletes them.", "show-last-screens");
    // The comparison skips a call that would change nothing. Without a store of last screens the
    // handler does nothing, and refresh shows the box unchecked and disabled.
    connect(lastScreens_, &QCheckBox::toggled, this, [this](bool on) {
        // Turning it off deletes every kept picture; while on, the program keeps one every 30 s.
        if (parts_.lastScreens && parts_.lastScreens->enabled() != on) parts_.lastScreens->setEnabled(on);
    });
}

// The button and the note below follow the toggle: refresh hides both while looking for new
// versions is off, so no check can be started from here then.
void SettingsWindow::addUpdates(QVBoxLayout* column) {
    auto* s = section(column, "Updates");
    lookForUpdates_ =
        toggle(s, "Look for new versions", QString("Asks ") + UpdateCheck::makerDomain + " once a day.",
               "look-for-updates");
    connect(lookForUpdates_, &QCheckBox::toggled, this,
            [this](bool on) { parts_.model->updates()->setLookForUpdates(on); });
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel("Version"));
    row->addStretch(1);
    auto* version = new QLabel(viewerVersion);
    version->setObjectName("version");
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(version);
    checkNow_ = new QPushButton("Check Now");
    checkNow_->setObjectName("check-now");
    // The checker lets a press while it is asking pass without a second request.
    connect(checkNow_, &QPushButton::clicked, this, [this] { parts_.model->updates()->checkNow(); });
    row->addWidget(checkNow_);
    s->addLayout(row);
    updateNote_ = footnote({}, this);
    updateNote_->setObjectName("update-note");
    s->addWidget(updateNote_);
}

void SettingsWindow::addSupport(QVBoxLayout* column) {
    auto* s = section(column, "Feedback and support");
    s->addWidget(footnote("Ask for a feature or report a bug. The board is public, run by UserJot, and opens "
                          "in your browser.",
                          this));
    auto* row = new QHBoxLayout;
    auto* board = new QPushButton("Open the feedback board \u2197");
    board->setObjectName("feedback-board");
    board->setToolTip(feedbackBoardShown);
    connect(board, &QPushButton::clicked, this, [this] {
        // The window may be gone when the callback runs; the message is then dropped, as it would
        // have no window to belong to.
        QPointer<QWidget> self(this);
        shared::DesktopOpener::openAddress(feedbackBoardAddress, [self](const std::string& sentence) {
            if (self) shared::showNothingToOpen(self, sentence, feedbackBoardAddress, "Copy the Address");
        });
    });
    auto* report = new QPushButton("Save a report for support");
    report->setObjectName("support-report");
    connect(report, &QPushButton::clicked, this, [this] { saveSupportReport(); });
    row->addWidget(board);
    row->addWidget(report);
    row->addStretch(1);
    s->addLayout(row);
    // Where the last report went, or why it did not: the file manager may not be there to show it.
    reportNote_ = footnote({}, this);
    reportNote_->setObjectName("support-report-note");
    reportNote_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Hidden until saveSupportReport has an outcome to tell, so that no empty line shows under the
    // buttons. The text can be selected, to copy the folder or the reason.
    reportNote_->hide();
    s->addWidget(reportNote_);
    s->addWidget(footnote(QString::fromUtf8(SupportReport::explanation), this));
}

// Runs once at the end of the constructor and again whenever something observed changes, so it
// must be harmless to repeat: it reads the current values and writes to the controls alone.
void SettingsWindow::refresh() {
    const auto& values = parts_.model->settings()->values();
    const auto set = [](QCheckBox* box, bool on) {
        if (box->isChecked() == on) return;
        // Without the blocker setChecked would emit toggled, and the handler would store the value
        // just read, in an object whose changes call refresh again. The box still repaints,
        // because blocking stops its signals and not its own drawing.
        const QSignalBlocker quiet(box);
        box->setChecked(on);
    };
    set(keepAwake_, values.keepScreenAwake);
    set(holdBack_, values.holdBackSecrets);
    set(reverseScroll_, values.reverseScroll);
    set(alwaysRelative_, values.pointerAlwaysRelative);
    // Seconds are compared with a tolerance, as doubles that passed through storage may differ in
    // the last digits: a stored 0.5004 matches an item of 0.5, while 0.502 does not. When no item
    // is close enough the selection stays as it was.
    for (int i = 0; i < holdToDrag_->count(); ++i)
        if (std::abs(holdToDrag_->itemData(i).toDouble() - values.holdToDrag) < 0.001 &&
            holdToDrag_->currentIndex() != i) {
            const QSignalBlocker quiet(holdToDrag_);
            holdToDrag_->setCurrentIndex(i);
        }
    set(lastScreens_, parts_.lastScreens && parts_.lastScreens->enabled());
    // What the session streams while there is one, else what every computer starts with.
    const auto connection = parts_.model->connection();
    // What is streamed wins over the default: with the default on and a session streaming without
    // full colour, the box shows off. If this computer cannot decode full colour the box is off
    // and disabled, but the stored default is left as it is.
    const bool decodes = connection->decodesFullColour();
    set(sharpText_,
        decodes && connection->streamsFullColour().value_or(parts_.model->settings()->defaultSharpText()));
    sharpText_->setEnabled(decodes);
    sharpTextNote_->setText(decodes
                                ? "Small coloured text as sharp as on the other computer's own screen: 4:4:4 "
                                  "colour, for somewhat more data, from computers that can send it."
                                : "This computer cannot decode 4:4:4 pictures, so text comes in 4:2:0 "
                                  "colour.");
    const auto& updates = *parts_.model->updates();
    set(lookForUpdates_, updates.lookForUpdates());
    checkNow_->setVisible(updates.lookForUpdates());
    updateNote_->setText(QString::fromStdString(updates.note()));
    updateNote_->setVisible(updates.lookForUpdates() && !updates.note().empty());
    lastScreens_->setEnabled(bool(parts_.lastScreens));
    ownerNote_->setText(QString::fromStdString("To ask for " + parts_.model->ownerGate()->checkName() +
                                               " before connecting, open a computer's settings from its "
                                               "\u2022\u2022\u2022 menu."));

    const auto& session = parts_.model->connection()->session();
    // The mapping belongs to the connected computer, so the button needs both a session and the
    // controllers object. The note below explains the missing session.
    mapController_->setEnabled(session && parts_.controllers);
    if (session) {
        const std::string name = session->hostName();
        // A host without a name is written as "this computer", so the sentence never ends in a
        // gap.
        controllerNote_->setText(
            QString::fromStdString("Which keys, mouse buttons and scrolling the controller does on " +
                                   (name.empty() ? std::string("this computer") : name) + "."));
    } else {
        controllerNote_->setText(
            "Open this while connected to a computer: the mapping is kept for each computer.");
    }
}

// Returns the path of the written file, or nothing if there was no folder or the file could not be
// written. It writes to a label, so it must run on the interface's thread.
std::optional<std::filesystem::path> SettingsWindow::saveSupportReport() {
    // One reading of the clock serves both the name and the local offset, so the offset is the one
    // in force at the time the name gives, even around a clock change.
    const auto now = std::chrono::system_clock::now();
    const auto name = SupportReport::fileName("Quorvane report", now, SupportReport::localOffsetMinutes(now));
    const auto logPath = FileLog::shared().path().value_or(std::filesystem::path());
    const auto text = SupportReport::forThisApp("Quorvane Client", viewerVersion, logPath,
                                                std::chrono::system_clock::now());
    const auto folder = parts_.downloads ? parts_.downloads() : std::filesystem::path();
    // With no folder to save in, it ends here without a message or a log line; the note keeps
    // whatever it showed before.
    if (folder.empty()) return std::nullopt;
    const auto say = [this](const std::string& text) {
        reportNote_->setText(QString::fromStdString(text));
        reportNote_->show();
    };
    // A Downloads folder the desktop names but nobody made yet is made now.
    const auto path = folder / name;
    // The write is tried only if the folder exists or could be made. Mode 0644 lets the owner
    // change the file and others read it.
    if (!platform::Paths::ensureFolder(folder) ||
        !platform::AtomicFile::write(path, Bytes(text.begin(), text.end()), 0644)) {
        // Read before anything else, because the calls below may change errno. The text is copied
        // into a string, as strerror's buffer may be overwritten by a later call.
        const std::string why = std::strerror(errno);
        parts_.model->notices()->setMessage("Could not save the report. Try again.");
        if (parts_.log) parts_.log("support report: could not save the file: " + why);
        say("Could not save the report in " + folder.string() + ": " + why + ". Try again.");
        return std::nullopt;
    }
    // The note is set before the file manager is asked, so the place is on screen even if nothing
    // opens. Revealing is optional and does not affect the result.
    say("Saved as \"" + name + "\" in " + folder.string() + ".");
    if (parts_.reveal) parts_.reveal(path);
    return path;
}

} // namespace quorvane::client
