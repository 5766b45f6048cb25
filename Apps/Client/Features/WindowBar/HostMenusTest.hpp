#pragma once

// The "--menus-test MENU/ITEM" run, for the end-to-end test with the real host: on the viewer screen it shows
// the window bar, waits for its Menus button, opens it (as a click does), opens the menu called MENU of the
// app in front on the host and chooses its item ITEM there. Each step is logged as "menus-test: ...". The
// menu bar is asked again every 2 s until it has MENU (the app may still be coming up).

#include "Client/Core/Observers.hpp"

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class QTimer;

namespace quorvane::client {

class HostMenus;
class WindowBarState;
class WindowBarStrip;

class HostMenusTest : public QObject {
public:
    HostMenusTest(std::string spec, std::shared_ptr<WindowBarState> bar, std::shared_ptr<HostMenus> menus,
                  WindowBarStrip* strip, std::function<void(std::string_view)> log, QObject* parent);

private:
    enum class Step { waiting, readingBar, readingMenu, done };
    void follow();
    void say(const std::string& line) const;

    std::string menu_, item_;
    std::shared_ptr<WindowBarState> bar_;
    std::shared_ptr<HostMenus> menus_;
    WindowBarStrip* strip_;
    std::function<void(std::string_view)> log_;
    Step step_ = Step::waiting;
    std::int64_t menuAt_ = -1;
    QTimer* again_;
    Observers::Subscription watches_[2];
};

} // namespace quorvane::client
