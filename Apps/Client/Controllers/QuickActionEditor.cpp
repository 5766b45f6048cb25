/*
 * Builds a form around a private draft and keeps the two in step. An edit by the user changes
 * draft_ and then calls refresh(), which writes the draft back to the kind, modifier and key
 * widgets, shows the section that fits the kind and enables Save when the draft is usable. Because
 * refresh() itself moves widgets whose signals lead back here, refreshing_ is set while it runs.
 * The dialog does not close itself: its buttons only call the callbacks, and whoever opened it
 * closes it.
 */
#include "Client/Controllers/QuickActionEditor.hpp"

#include "Platform/Text.hpp"

#include <QButtonGroup>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorvane::client {

namespace {

struct ModifierKey {
    // As a Linux keyboard names the key the host presses for the bit (Super is the key the other kind of host
    // calls its command key).
    const char* name;
    std::uint8_t bit;
};
// The order here is the order of the buttons, and refresh() pairs modifiers_[i] with
// modifierKeys[i], so the two must stay in step. Each value is a single bit, so a combination is
// their sum: Ctrl with Shift is 4 + 8 = 12.
constexpr ModifierKey modifierKeys[] = {{"Ctrl", 4}, {"Alt", 2}, {"Shift", 8}, {"Super", 1}};

// Makes a small, dimmed, wrapping label. Plain text format keeps names put into it from being read
// as markup.
QLabel* footer(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

} // namespace

// The host word is taken from the member hostKind_, not from the parameter, which has been moved
// from by then; this relies on hostKind_ being declared before hostWord_. Signals of the name,
// text and key fields are connected after the fields have their first values, so filling them does
// not count as an edit.
QuickActionEditor::QuickActionEditor(QuickAction draft, bool isNew, Callbacks callbacks, KindText hostKind,
                                     QWidget* parent)
    : QDialog(parent), draft_(std::move(draft)), isNew_(isNew), callbacks_(std::move(callbacks)),
      hostKind_(std::move(hostKind)), hostWord_(HostKind::word(hostKind_)) {
    setWindowTitle(isNew_ ? "New" : "Change");
    setMinimumSize(420, 460);
    auto* layout = new QVBoxLayout(this);

    auto* form = new QFormLayout;
    name_ = new QLineEdit(QString::fromStdString(draft_.name), this);
    form->addRow("Name", name_);
    auto* kindRow = new QHBoxLayout;
    kindRow->setSpacing(0);
    kinds_ = new QButtonGroup(this);
    for (const auto& [kind, title] : {std::pair{QuickAction::Kind::shortcut, "Shortcut"},
                                      std::pair{QuickAction::Kind::text, "Text to type"}}) {
        auto* button = new QPushButton(title, this);
        button->setCheckable(true);
        // The button's id is the kind's integer value; chooseKind(), kindButton() and refresh()
        // depend on that to go between the two.
        kinds_->addButton(button, int(kind));
        kindRow->addWidget(button);
    }
    form->addRow("Kind", kindRow);
    layout->addLayout(form);

    textSection_ = new QWidget(this);
    auto* textLayout = new QVBoxLayout(textSection_);
    textLayout->setContentsMargins(0, 0, 0, 0);
    textLayout->addWidget(new QLabel("<b>Text</b>", textSection_));
    text_ = new QPlainTextEdit(QString::fromStdString(draft_.text.value_or("")), textSection_);
    text_->setMinimumHeight(140);
    textLayout->addWidget(text_);
    auto* textFooter = footer(textSection_);
    textFooter->setText(
        QString::fromStdString("Typed on the " + hostWord_ +
                               " exactly as written; each new line presses Return. Kept on this "
                               "device only: do not save a password here."));
    textLayout->addWidget(textFooter);
    layout->addWidget(textSection_);

    keysSection_ = new QWidget(this);
    auto* keysLayout = new QVBoxLayout(keysSection_);
    keysLayout->setContentsMargins(0, 0, 0, 0);
    keysLayout->addWidget(new QLabel("<b>Keys</b>", keysSection_));
    auto* modifierRow = new QHBoxLayout;
    modifierRow->setSpacing(8);
    for (const auto& m : modifierKeys) {
        auto* button = new QPushButton(m.name, keysSection_);
        button->setCheckable(true);
        button->setMinimumHeight(44);
        button->setAccessibleName(m.name);
        const std::uint8_t bit = m.bit;
        connect(button, &QPushButton::toggled, this, [this, bit](bool on) {
            // The setChecked() calls in refresh() also emit this signal; without the guard they
            // would change the draft and start another refresh() inside the first.
            if (refreshing_) return;
            // Only this button's bit changes. With Shift held (8), turning Ctrl on gives 8 | 4 =
            // 12, and turning it off again gives 12 & ~4 = 8.
            draft_.modifiers =
                on ? std::uint8_t(draft_.modifiers | bit) : std::uint8_t(draft_.modifiers & ~bit);
            refresh();
        });
        modifiers_.push_back(button);
        modifierRow->addWidget(button, 1);
    }
    keysLayout->addLayout(modifierRow);
    auto* keyForm = new QFormLayout;
    key_ = new QComboBox(keysSection_);
    // The data -1 means that no key code is chosen. setKey() takes any negative code that way, and
    // refresh() looks up -1 to select this entry.
    key_->addItem("A letter, digit or sign", -1);
    for (const auto& k : QuickKeys::named())
        key_->addItem(QString::fromStdString(k.name), int(k.code));
    keyForm->addRow("Key", key_);
    character_ = new QLineEdit(keysSection_);
    character_->setPlaceholderText("The key, such as K or 4");
    keyForm->addRow(character_);
    keysLayout->addLayout(keyForm);
    keysFooter_ = footer(keysSection_);
    keysLayout->addWidget(keysFooter_);
    layout->addWidget(keysSection_);

    // Only an action that already exists can be deleted, so for a new one deleteButton_ stays
    // null.
    if (!isNew_) {
        deleteButton_ = new QPushButton("Delete", this);
        deleteButton_->setStyleSheet("color: #d70015;");
        layout->addWidget(deleteButton_, 0, Qt::AlignLeft);
        connect(deleteButton_, &QPushButton::clicked, this, [this] {
            const std::string named = draft_.name.empty() ? "this shortcut" : draft_.name;
            const QString title = QString::fromStdString("Delete " + named + "?");
            // When confirmDelete is set it answers in place of the message box, which would
            // otherwise block until the user replies.
            const bool yes = confirmDelete ? confirmDelete(title)
                                           : QMessageBox::question(this, title, title,
                                                                   QMessageBox::Yes | QMessageBox::Cancel) ==
                                                 QMessageBox::Yes;
            if (yes && callbacks_.remove) callbacks_.remove();
        });
    }
    layout->addStretch(1);

    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(QDialogButtonBox::Cancel);
    saveButton_ = buttons->addButton(QDialogButtonBox::Save);
    saveButton_->setDefault(true);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, this, [this] {
        if (callbacks_.cancel) callbacks_.cancel();
    });
    connect(saveButton_, &QPushButton::clicked, this, [this] {
        if (draft_.isUsable() && callbacks_.save) callbacks_.save(draft_);
    });

    // No refreshing_ guard is needed here, since refresh() never writes to the name field.
    connect(name_, &QLineEdit::textChanged, this, [this](const QString& t) {
        draft_.name = t.toStdString();
        refresh();
    });
    connect(kinds_, &QButtonGroup::idClicked, this, [this](int id) { chooseKind(QuickAction::Kind(id)); });
    connect(text_, &QPlainTextEdit::textChanged, this, [this] {
        if (refreshing_) return;
        draft_.text = text_->toPlainText().toStdString();
        refresh();
    });
    // The signals activated and textEdited come only from the user, not from setCurrentIndex() or
    // setText(), so refresh() can set both widgets without coming back through these handlers.
    connect(key_, &QComboBox::activated, this, [this](int index) { setKey(key_->itemData(index).toInt()); });
    connect(character_, &QLineEdit::textEdited, this, [this](const QString& t) { setCharacterText(t); });
    refresh();
    if (isNew_) name_->setFocus();
}

// The index follows modifierKeys: 0 is Ctrl and 3 is Super. An index out of range, a negative one
// included, makes at() throw.
QPushButton* QuickActionEditor::modifierButton(int index) const {
    return modifiers_.at(std::size_t(index));
}

QPushButton* QuickActionEditor::kindButton(QuickAction::Kind kind) const {
    return static_cast<QPushButton*>(kinds_->button(int(kind)));
}

void QuickActionEditor::chooseKind(QuickAction::Kind kind) {
    // Only the kind changes: the other kind's fields stay in the draft.
    draft_.kind = kind;
    refresh();
}

// Keeps a key code and a character from being set together: choosing one clears the other. Going
// back to a character starts with an empty one, unless the draft already holds one.
void QuickActionEditor::setKey(int code) {
    if (code < 0) {
        draft_.keyCode.reset();
        if (!draft_.character) draft_.character = "";
    } else {
        draft_.keyCode = std::uint16_t(code);
        draft_.character.reset();
    }
    refresh();
}

void QuickActionEditor::setCharacterText(const QString& typed) {
    // The field holds one character: the last one typed.
    const std::string text = typed.toStdString(); // the characters below are views into it
    // Splitting into characters rather than bytes keeps a letter of several bytes whole. Typing K
    // after 4 makes the field "4K", of which "K" is kept, and refresh() then cuts the field down
    // to it.
    const auto characters = platform::Text::characters(text);
    draft_.character = characters.empty() ? std::string() : std::string(characters.back());
    refresh();
}

// Brings the widgets into line with the draft. Call it after each change to draft_ that the
// widgets, the footer or the Save button depend on.
void QuickActionEditor::refresh() {
    refreshing_ = true;
    const bool text = draft_.kind == QuickAction::Kind::text;
    kinds_->button(int(draft_.kind))->setChecked(true);
    textSection_->setVisible(text);
    keysSection_->setVisible(!text);
    for (std::size_t i = 0; i < modifiers_.size(); ++i) {
        const bool on = (draft_.modifiers & modifierKeys[i].bit) == modifierKeys[i].bit;
        modifiers_[i]->setChecked(on);
        modifiers_[i]->setStyleSheet(
            on ? "QPushButton { background: palette(highlight); color: white; "
                 "border-radius: 8px; font-weight: 600; }"
               : "QPushButton { background: rgba(128,128,128,38); border-radius: 8px; }");
    }
    const int keyIndex = key_->findData(draft_.keyCode ? int(*draft_.keyCode) : -1);
    key_->setCurrentIndex(keyIndex < 0 ? 0 : keyIndex);
    character_->setVisible(!draft_.keyCode);
    const QString shown = QString::fromStdString(draft_.character.value_or(""));
    // Setting the text moves the cursor to the end, so a field that already shows the right text
    // is left alone.
    if (character_->text() != shown) character_->setText(shown);
    // In the same key names as the buttons above.
    const std::string label = draft_.linuxKeysLabel();
    const std::string layoutNote =
        "A letter is sent as that letter, whatever the " + hostWord_ + "'s keyboard layout.";
    keysFooter_->setText(
        QString::fromStdString(label.empty() ? layoutNote : "Sends " + label + ". " + layoutNote));
    saveButton_->setEnabled(draft_.isUsable());
    refreshing_ = false;
}

} // namespace quorvane::client
