#pragma once

// What the input self-test sees arrive: an application-wide event filter that keeps the clicks, drags, keys
// and scrolls the host made, before the viewer's own views see them.

#include <QEvent>
#include <QObject>

#include <string>
#include <vector>

namespace quorvane::client {

class InputMonitor final : public QObject {
public:
    struct Seen {
        // A double click is kept as a press with 2 clicks.
        QEvent::Type type = QEvent::None;
        int clicks = 0;
        bool control = false;
        double scrollY = 0;
        bool precise = false;
        std::string chars;
        // The native scan code of a key; for a button 0 (left) or 1 (right).
        int keyCode = 0;
    };

    // Installs itself on the application; removed again when destroyed.
    InputMonitor();
    ~InputMonitor() override;

    bool eventFilter(QObject* watched, QEvent* event) override;

    void clear() { seen_.clear(); }
    const std::vector<Seen>& seen() const { return seen_; }
    // The click counts of the presses (or releases) of one button, in order.
    std::vector<int> clicks(QEvent::Type type, int button) const;
    int count(QEvent::Type type) const;
    // The text of every key press, in order.
    std::string typed() const;

private:
    std::vector<Seen> seen_;
};

} // namespace quorvane::client
