#pragma once

// The home screen's pairing panel: nearby Macs to pair by number or over a cable, the running attempt, and
// the code entry. It shows the pairing part's state and calls its steps; it holds no pairing logic.

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace quorvane {
struct NearbyAttempt;
}

namespace quorvane::client {
class Pairing;
class SavedHosts;
struct NearbyMac;
} // namespace quorvane::client

namespace quorvane::client::home {

class PairingPanel : public QWidget {
public:
    // `open`: shown open from the start ("--show-pairing").
    PairingPanel(std::shared_ptr<Pairing> pairing, std::shared_ptr<const SavedHosts> savedHosts, bool open,
                 QWidget* parent = nullptr);

    // The user asked for the panel ("--show-pairing", the button, the menu).
    bool pairingOpen() const { return open_; }
    void setPairingOpen(bool open);
    bool pairingClosed() const;
    void refresh(bool firstMacGuideShown);

    QLineEdit* codeField() const { return code_; }
    QPushButton* pairButton() const { return pair_; }
    void submitCode();

    // The nearby steps: the pairing part's own unless replaced.
    std::function<void(const NearbyMac&)> pairNearby;
    std::function<void(const NearbyMac&)> pairOverCable;
    std::function<void()> confirmNearby;
    std::function<void()> cancelNearby;
    // Pressing a button changed what the screen shows.
    std::function<void()> changed;
    // Whether the local network is searched; unset, it is taken to be.
    std::function<bool()> searchRuns;

private:
    QWidget* nearbyRow(const NearbyMac& mac, bool pairing);
    QWidget* attemptCard(const NearbyAttempt& attempt);

    bool pairingNow() const;
    bool anyPaired() const;

    std::shared_ptr<Pairing> pairing_;
    std::shared_ptr<const SavedHosts> savedHosts_;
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
