#pragma once

// The home screen's pairing panel: nearby Macs to pair by number or over a cable, the running attempt, and
// the code entry. It shows the model's state and calls its pairing steps; it holds no pairing logic.

#include "Client/Home/HomeServices.hpp"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace quorvane::client::home {

class PairingPanel : public QWidget {
public:
    PairingPanel(std::shared_ptr<HomeServices> services, QWidget* parent = nullptr);

    // The user asked for the panel ("--show-pairing", the button, the menu).
    bool pairingOpen() const { return open_; }
    void setPairingOpen(bool open);
    bool pairingClosed() const;
    void refresh(bool firstMacGuideShown);

    QLineEdit* codeField() const { return code_; }
    QPushButton* pairButton() const { return pair_; }
    void submitCode();

    // The nearby steps: the model's own unless replaced.
    std::function<void(const NearbyMac&)> pairNearby;
    std::function<void(const NearbyMac&)> pairOverCable;
    std::function<void()> confirmNearby;
    std::function<void()> cancelNearby;
    // Pressing a button changed what the screen shows.
    std::function<void()> changed;

private:
    QWidget* nearbyRow(const NearbyMac& mac, bool pairing);
    QWidget* attemptCard(const NearbyAttempt& attempt);

    std::shared_ptr<HomeServices> services_;
    bool open_ = false;
    bool guideShown_ = false;
    QPushButton* folded_;
    QWidget* body_;
    QPushButton* close_;
    QWidget* guidance_;
    QWidget* list_;
    QVBoxLayout* listLayout_;
    QLineEdit* code_;
    QPushButton* pair_;
    QLabel* progress_;
};

} // namespace quorvane::client::home
