#pragma once

#include "Client/Core/Observers.hpp"
#include "Client/Features/Terminal/TerminalScreen.hpp"

#include <QDialog>
#include <QObject>
#include <QPointer>

#include <memory>

namespace quorvane::client {

class Terminals;

// Shows the terminal screen as a sheet of the main window for as long as the model holds a terminal link,
// and tells the link when the app comes to the front.
class TerminalSheet final : public QObject {
    Q_OBJECT
public:
    TerminalSheet(std::shared_ptr<Terminals> terminals, QWidget* window);
    ~TerminalSheet() override;

    QDialog* dialog() const { return dialog_; }
    TerminalScreen* screen() const { return screen_; }

private:
    void follow();

    std::shared_ptr<Terminals> terminals_;
    QPointer<QWidget> window_;
    Observers::Subscription watch_;
    QPointer<QDialog> dialog_;
    QPointer<TerminalScreen> screen_;
    const void* shown_ = nullptr;
};

} // namespace quorvane::client
