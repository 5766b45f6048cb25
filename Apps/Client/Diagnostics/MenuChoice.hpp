#pragma once

// The "--menu-choose MENU/ITEM[,MENU/ITEM...]" run, for the end-to-end tests with the real host: once the
// session shows its first picture it chooses each item of the window's menu bar in turn, as a user opening
// the menus would (each menu on the way filled as it opens), and waits for the item's check mark to change
// before the next. Each step is logged as "menu-choose: ...": the item's state and help before, what it
// shows after. Main thread only.

#include "Client/Core/Observers.hpp"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QAction;
class QMenuBar;

namespace quorvane::client {

class Connection;

class MenuChoice final : public QObject {
public:
    // A menu bar item by its titles, each menu on the way filled as it opens; null when one is not there.
    static QAction* find(QMenuBar* bar, const std::vector<QString>& titles);

    static constexpr int settleMs = 1500;
    static constexpr int giveUpMs = 15'000;

    MenuChoice(QMenuBar* bar, std::shared_ptr<Connection> connection, const std::string& steps,
               std::function<void(std::string_view)> log);

private:
    void follow();
    void chooseNext();
    void check();
    void say(const std::string& line) const;
    // The item of the step under way now, filled afresh.
    QAction* item() const;

    QPointer<QMenuBar> bar_;
    std::weak_ptr<Connection> connection_;
    std::function<void(std::string_view)> log_;
    std::vector<std::vector<QString>> steps_;
    std::size_t next_ = 0;
    bool started_ = false;
    bool waiting_ = false;
    bool checkedBefore_ = false;
    int waitedMs_ = 0;
    Observers::Subscription watch_;
};

} // namespace quorvane::client
