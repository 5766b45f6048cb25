#pragma once

#include "Client/Core/Observers.hpp"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;
class QFrame;

namespace quorvane::client {

class TerminalLink;
class TerminalView;

// The sheet in which the person works in a shell on a host: a header with the host's name and Done, the
// terminal, and over it a notice that follows the link's state with the buttons that close, reconnect or
// start a new shell. The terminal itself stays for the screen's life, so what it shows survives
// reconnects and new shells.
class TerminalScreen final : public QWidget {
public:
    // `close` hangs the shell up (Done); `leave` closes the screen and leaves the shell running where the
    // host keeps it.
    TerminalScreen(std::shared_ptr<TerminalLink> link, std::function<void()> close,
                   std::function<void()> leave = {}, QWidget* parent = nullptr);
    ~TerminalScreen() override;

    TerminalView* view() const { return view_; }
    const std::shared_ptr<TerminalLink>& link() const { return link_; }
    // Follows the link's state.
    void refresh();
    // What the notice says now (empty while the shell is attached); for tests and accessibility.
    QString noticeText() const;
    QPushButton* primaryButton() const { return primary_; }
    QPushButton* leaveButton() const { return leave_; }
    // What the header says Done does.
    QString doneNote() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void place();

    std::shared_ptr<TerminalLink> link_;
    std::function<void()> close_;
    std::function<void()> leaveRunning_;
    QLabel* doneNote_ = nullptr;
    QPushButton* leave_ = nullptr;
    Observers::Subscription watch_;
    TerminalView* view_ = nullptr;
    QWidget* area_ = nullptr;
    QFrame* notice_ = nullptr;
    QLabel* noticeLabel_ = nullptr;
    QPushButton* secondary_ = nullptr;
    QPushButton* primary_ = nullptr;
    bool pill_ = false;
};

} // namespace quorvane::client
