#pragma once

#include "Client/Views/ViewerRules.hpp"

#include <QToolBar>

#include <string>
#include <vector>

class QCheckBox;
class QSlider;
class QLabel;
class QToolButton;

namespace quorvane::client {

class ScreenControls;

// The viewer's toolbar: "Disconnect" on the leading side, then the group of controls, each with its help
// text and enabling rule, rebuilt from the rules whenever the model changes.
class ViewerToolbar final : public QToolBar {
public:
    ViewerToolbar(ScreenControls& controls, QWidget* parent = nullptr);

    void refresh();
    // The control for a title ("Disconnect", "Files", "Mac" …), for tests and pictures.
    QToolButton* control(const std::string& title) const;
    QWidget* soundPopover() const { return popover_; }
    void toggleSoundPopover();

private:
    // An item's help with the keys of its shortcut as set.
    QString helpFor(const Item& item) const;

    ScreenControls& controls_;
    std::vector<QToolButton*> buttons_;
    QWidget* popover_ = nullptr;
    QCheckBox* soundSwitch_ = nullptr;
    QSlider* volume_ = nullptr;
    QLabel* noSound_ = nullptr;
};

} // namespace quorvane::client
