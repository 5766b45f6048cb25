#pragma once

#include "Client/Views/ShortcutStore.hpp"

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include <map>
#include <memory>

class QKeyEvent;

namespace quorvane::client {

// The "Keyboard Shortcuts" section of the settings: each local command with its combination, a recorder
// that takes the next key pressed anywhere in the app, a clear button, and "Restore Defaults".
class ShortcutSettings final : public QGroupBox {
public:
    explicit ShortcutSettings(std::shared_ptr<ShortcutStore> store, QWidget* parent = nullptr);
    ~ShortcutSettings() override;

    void refresh();
    QPushButton* recorderButton(KeyboardShortcutAction action) const { return rows_.at(action).recorder; }
    QLabel* refusalLabel(KeyboardShortcutAction action) const { return rows_.at(action).refusal; }
    QPushButton* restoreButton() const { return restore_; }
    // One key press as the recorder reads it: answers whether it was taken.
    bool recordKey(const QKeyEvent& event);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct Row {
        QPushButton* recorder = nullptr;
        QToolButton* clear = nullptr;
        QLabel* refusal = nullptr;
    };
    void stopRecording();

    std::shared_ptr<ShortcutStore> store_;
    ShortcutRecorder recorder_;
    std::map<KeyboardShortcutAction, Row> rows_;
    QPushButton* restore_ = nullptr;
    bool filtering_ = false;
};

} // namespace quorvane::client
