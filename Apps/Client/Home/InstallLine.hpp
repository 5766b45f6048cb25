#pragma once

// The home screen's line for the offer to install for this user: its question or its outcome, with its
// answers at the end of the line. Hidden while there is nothing to show.

#include "Shared/Install/InstallOffer.hpp"

#include <QFrame>
#include <memory>
#include <vector>

class QHBoxLayout;
class QLabel;
class QPushButton;

namespace quorvane::client::home {

class InstallLine : public QFrame {
public:
    InstallLine(std::shared_ptr<shared::InstallOffer> offer, QWidget* parent);
    // Reads the offer again.
    void refresh();

private:
    std::shared_ptr<shared::InstallOffer> offer_;
    QLabel* title_;
    QLabel* text_;
    QHBoxLayout* answers_;
    std::vector<QPushButton*> buttons_;
};

} // namespace quorvane::client::home
