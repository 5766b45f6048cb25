/*
 * Builds one form row per local command and turns clicks and key presses into calls on the
 * recorder, which edits the shared store. A click on a row's button arms the recorder and puts an
 * event filter on the whole application; the next key press that is not a modifier alone goes
 * through the filter to recordKey and on to the recorder. The filter and the recorder's own state
 * end together in stopRecording. Widgets hold no shortcut data themselves: refresh copies it in
 * from the store and the recorder after each step.
 */
#include "Client/Views/ShortcutSettings.hpp"

#include "Client/Views/KeyTable.hpp"

#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>

namespace quorvane::client {

// The recorder keeps a reference to the store, so store_ must not be null and must stay declared
// before recorder_, as members are initialised in declaration order.
ShortcutSettings::ShortcutSettings(std::shared_ptr<ShortcutStore> store, QWidget* parent)
    : QGroupBox("Keyboard Shortcuts", parent), store_(std::move(store)), recorder_(*store_) {
    auto* form = new QFormLayout(this);
    for (auto action : allShortcutActions) {
        auto* cell = new QWidget(this);
        auto* column = new QVBoxLayout(cell);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        auto* row = new QHBoxLayout;
        row->setSpacing(6);
        Row r;
        r.recorder = new QPushButton(cell);
        r.recorder->setMinimumWidth(110);
        r.recorder->setObjectName(QString::fromStdString("shortcut-" + std::string(toString(action))));
        r.recorder->setAccessibleName(
            QString::fromStdString(std::string(quorvane::title(action)) + " shortcut"));
        r.clear = new QToolButton(cell);
        r.clear->setText(QString::fromUtf8("\xE2\x9C\x95"));
        r.clear->setAutoRaise(true);
        r.clear->setToolTip("Clear");
        r.clear->setAccessibleName(
            QString::fromStdString("Clear " + std::string(quorvane::title(action)) + " shortcut"));
        r.refusal = new QLabel(cell);
        // Plain text keeps Qt from reading a refusal sentence as markup.
        r.refusal->setTextFormat(Qt::PlainText);
        r.refusal->setStyleSheet("color: #C0432A;");
        row->addWidget(r.recorder);
        row->addWidget(r.clear);
        row->addStretch();
        column->addLayout(row);
        column->addWidget(r.refusal);
        connect(r.recorder, &QPushButton::clicked, this, [this, action] {
            // A click on another row while one is recording moves the recording there, and
            // filtering_ shows that the filter is already in place. A second click on the same row
            // ends recording, so the filter has to come off too.
            recorder_.toggle(action);
            if (recorder_.recording() && !filtering_) {
                qApp->installEventFilter(this);
                filtering_ = true;
            }
            if (!recorder_.recording()) stopRecording();
            refresh();
        });
        connect(r.clear, &QToolButton::clicked, this, [this, action] {
            recorder_.clear(action);
            stopRecording();
            refresh();
        });
        rows_[action] = r;
        form->addRow(QString::fromStdString(std::string(quorvane::title(action))), cell);
    }
    auto* last = new QHBoxLayout;
    auto* note =
        new QLabel("Click a shortcut, then press the new keys. Esc or Delete alone clears it. A shortcut "
                   "stays on this computer: its keys are not sent to the other computer.",
                   this);
    note->setWordWrap(true);
    restore_ = new QPushButton("Restore Defaults", this);
    connect(restore_, &QPushButton::clicked, this, [this] {
        recorder_.restoreDefaults();
        stopRecording();
        refresh();
    });
    form->addRow(note);
    last->addStretch();
    last->addWidget(restore_);
    form->addRow(last);
    // The buttons have no text until this first pass, which needs rows_ to be filled.
    refresh();
}

ShortcutSettings::~ShortcutSettings() {
    stopRecording();
}

// Can be called whether or not a recording runs: filtering_ tells if there is a filter to take
// off.
void ShortcutSettings::stopRecording() {
    recorder_.stop();
    if (filtering_) {
        qApp->removeEventFilter(this);
        filtering_ = false;
    }
}

void ShortcutSettings::refresh() {
    const auto& shortcuts = store_->shortcuts();
    for (auto& [action, row] : rows_) {
        row.recorder->setText(QString::fromStdString(recorder_.label(action)));
        auto combo = shortcuts.combo(action);
        row.recorder->setAccessibleDescription(combo ? QString::fromStdString(ShortcutStore::display(*combo)) : "None");
        // There is nothing to clear on a command without a combination.
        row.clear->setEnabled(combo.has_value());
        auto refusal = recorder_.refusals().find(action);
        row.refusal->setVisible(refusal != recorder_.refusals().end());
        row.refusal->setText(refusal != recorder_.refusals().end() ? QString::fromStdString(refusal->second)
                                                                   : "");
    }
    restore_->setEnabled(!shortcuts.allDefault());
}

// False means that nothing was recording or the key has no known code. In the second case
// recording goes on, so the user can press another key.
bool ShortcutSettings::recordKey(const QKeyEvent& event) {
    if (!recorder_.recording()) return false;
    // The hardware code is tried first; Qt's key number serves only when the table does not know
    // that code.
    auto code = KeyTable::fromXKeycode(event.nativeScanCode());
    if (!code) code = KeyTable::fromQtKey(event.key());
    if (!code) return false;
    ShortcutModifiers mods;
    const auto m = event.modifiers();
    if (m & Qt::ControlModifier) mods.rawValue |= ShortcutModifiers::control;
    if (m & Qt::AltModifier) mods.rawValue |= ShortcutModifiers::option;
    if (m & Qt::ShiftModifier) mods.rawValue |= ShortcutModifiers::shift;
    if (m & Qt::MetaModifier) mods.rawValue |= ShortcutModifiers::command;
    // The character the key types without modifiers; letters and digits by Qt's key number.
    std::optional<std::string> characters;
    // With Ctrl held, the event's text for a letter can be a control character, so the key number
    // is used instead: Ctrl+W has Qt::Key_W, 87, which becomes "w".
    const int key = event.key();
    if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9))
        characters = std::string(1, char(std::tolower(key)));
    else if (!event.text().isEmpty())
        characters = event.text().toStdString();
    const bool taken = recorder_.press(*code, characters, mods);
    // The recorder has already stopped itself after a press; this call is needed to take the
    // filter off.
    stopRecording();
    refresh();
    return taken;
}

// Sits on the application object, so it sees events for each widget, not just this one. Returning
// true keeps the event from its target; key releases and other events pass on.
bool ShortcutSettings::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        // A modifier alone only prepares the combination.
        if (key->key() == Qt::Key_Control || key->key() == Qt::Key_Alt || key->key() == Qt::Key_Shift ||
            key->key() == Qt::Key_Meta || key->key() == Qt::Key_Super_L || key->key() == Qt::Key_Super_R)
            return true;
        // Qt sends this event before the key press to ask if a widget wants the key for itself.
        // Accepting it keeps a menu shortcut on the same keys from firing, so the key press
        // follows and is recorded below.
        if (event->type() == QEvent::ShortcutOverride) {
            event->accept();
            return true;
        }
        recordKey(*key);
        return true;
    }
    return QGroupBox::eventFilter(watched, event);
}

// Without this, settings hidden in the middle of a recording would go on swallowing the next key
// meant for another window.
void ShortcutSettings::hideEvent(QHideEvent* event) {
    stopRecording();
    refresh();
    QGroupBox::hideEvent(event);
}

} // namespace quorvane::client
