#pragma once

#include "Client/Controllers/QuickActionEditor.hpp"
#include "Client/Core/Observers.hpp"
#include "QuorvaneKit/Input/ControllerNavigation.hpp"
#include "QuorvaneKit/Input/QuickAction.hpp"

#include <QDialog>
#include <QPointer>

#include <functional>
#include <memory>
#include <set>
#include <string>

class QAbstractButton;
class QVBoxLayout;
class QToolButton;

namespace quorvane::client {

class QuickActionStore;

// The sheet in which the user runs, pins, orders, adds, edits and deletes the current host's quick actions:
// the bar, the user's own actions for the host and the ready-made shortcuts of the host's kind. Every change
// goes straight to the store; running goes to `run`, and a run closes the sheet.
class QuickActionsSheet final : public QDialog {
public:
    QuickActionsSheet(std::shared_ptr<QuickActionStore> store, std::function<bool(const QuickAction&)> run,
                      std::string hostName, QWidget* parent = nullptr);
    ~QuickActionsSheet() override;

    // The text beside a row's name: a shortcut's keys as this desktop names them, or a text's first 60
    // characters on one line.
    static std::string keysText(const QuickAction& action);

    // For tests and pictures: a row's main button, pin and edit buttons by row identity ("bar:<id>" on the
    // bar, the id elsewhere).
    QToolButton* rowButton(const std::string& rowID, const char* part) const;
    QuickActionEditor* editor() const { return editor_; }
    void openEditor(const QuickAction& action);
    void openNew();
    // A controller's command: moves the focus among the sheet's buttons, presses the focused one, or closes
    // the sheet.
    void navigate(const ControllerNavCommand& command);
    // The button a controller's focus is on, if any.
    QAbstractButton* controllerFocus() const { return focused_; }
    // A drop among the bar's rows: offsets and destination count the shown rows.
    void dropOnBar(const std::set<std::size_t>& offsets, std::size_t destination);

private:
    void rebuild();
    QWidget* row(const QuickAction& action, const std::string& rowID, bool movable, std::size_t barOffset);
    std::string hostWord() const;
    void closeEditor();

    std::shared_ptr<QuickActionStore> store_;
    std::function<bool(const QuickAction&)> run_;
    std::string hostName_;
    Observers::Subscription watch_;
    QWidget* content_ = nullptr;
    QVBoxLayout* sections_ = nullptr;
    QPointer<QuickActionEditor> editor_;
    QPointer<QAbstractButton> focused_;
};

} // namespace quorvane::client
