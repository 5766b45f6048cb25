#pragma once

#include "QuorvaneKit/Input/QuickAction.hpp"

#include <QDialog>

#include <functional>
#include <string>

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace quorvane::client {

// Edits one quick action, a key combination or a text to type, on a private draft; gives the draft back only
// on Save. Exactly one of save, remove and cancel is called; the presenter closes the editor in each.
class QuickActionEditor final : public QDialog {
public:
    struct Callbacks {
        std::function<void(const QuickAction&)> save;
        std::function<void()> remove;
        std::function<void()> cancel;
    };

    // The host's kind names its keys: Ctrl, Alt, Shift and Super on a PC host (a Linux desktop here), the
    // Mac's own names on a Mac.
    QuickActionEditor(QuickAction draft, bool isNew, Callbacks callbacks, KindText hostKind,
                      QWidget* parent = nullptr);

    const QuickAction& draft() const { return draft_; }
    // For tests and pictures.
    QLineEdit* nameField() const { return name_; }
    QLineEdit* keyField() const { return character_; }
    QComboBox* keyPicker() const { return key_; }
    QPushButton* saveButton() const { return saveButton_; }
    QPushButton* deleteButton() const { return deleteButton_; }
    QPushButton* modifierButton(int index) const;
    QPushButton* kindButton(QuickAction::Kind kind) const;
    QLabel* keysFooter() const { return keysFooter_; }
    // Sets the key from the picker: -1 for "a letter, digit or sign", else a key code.
    void setKey(int code);
    void setCharacterText(const QString& typed);
    // The question before deleting; answers whether the user confirmed.
    std::function<bool(const QString& title)> confirmDelete;

private:
    void refresh();
    void chooseKind(QuickAction::Kind kind);

    QuickAction draft_;
    bool isNew_ = false;
    Callbacks callbacks_;
    KindText hostKind_;
    std::string hostWord_;
    bool refreshing_ = false;
    QLineEdit* name_ = nullptr;
    QButtonGroup* kinds_ = nullptr;
    QWidget* textSection_ = nullptr;
    QPlainTextEdit* text_ = nullptr;
    QWidget* keysSection_ = nullptr;
    std::vector<QPushButton*> modifiers_;
    QComboBox* key_ = nullptr;
    QLineEdit* character_ = nullptr;
    QLabel* keysFooter_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QPushButton* deleteButton_ = nullptr;
};

} // namespace quorvane::client
