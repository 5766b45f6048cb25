/*
 * Drives the Menus button through a fixed run of steps, one step at most for each call of
 * follow(). Changes in the menus or the window bar queue a call to follow(), which looks at the
 * current step, returns if its condition is not met yet, and otherwise acts and moves on. The
 * timer only repeats the ask for the menu bar; the answer still comes back through the observers.
 */
#include "Client/Features/WindowBar/HostMenusTest.hpp"

#include "Client/Features/WindowBar/HostMenuButton.hpp"
#include "Client/Features/WindowBar/HostMenus.hpp"
#include "Client/Features/WindowBar/WindowBarState.hpp"
#include "Client/Features/WindowBar/WindowBarStrip.hpp"

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QTimer>

namespace quorvane::client {

HostMenusTest::HostMenusTest(std::string spec, std::shared_ptr<WindowBarState> bar,
                             std::shared_ptr<HostMenus> menus, WindowBarStrip* strip,
                             std::function<void(std::string_view)> log, QObject* parent)
    : QObject(parent), bar_(std::move(bar)), menus_(std::move(menus)), strip_(strip), log_(std::move(log)) {
    // Only the first slash splits: "File/New/Tab" gives the menu "File" and the item "New/Tab".
    // Without a slash the whole text is the menu and the item is empty.
    const auto slash = spec.find('/');
    menu_ = spec.substr(0, slash);
    item_ = slash == std::string::npos ? std::string() : spec.substr(slash + 1);
    again_ = new QTimer(this);
    again_->setInterval(2000);
    QObject::connect(again_, &QTimer::timeout, this, [this] {
        // The app in front may not have told the accessibility bus of its menu bar yet.
        if (step_ == Step::readingBar) strip_->menuButton()->openMenu({});
    });
    QPointer<HostMenusTest> self(this);
    const auto followLater = [self] {
        if (!self) return;
        // After the views have followed the same change.
        QMetaObject::invokeMethod(
            self.data(),
            [self] {
                if (self) self->follow();
            },
            Qt::QueuedConnection);
    };
    watches_[0] = menus_->observe(followLater);
    watches_[1] = bar_->observe(followLater);
    say("waiting for the Menus button");
    // The button may already be showing, in which case no change would come to start the run.
    followLater();
}

void HostMenusTest::say(const std::string& line) const {
    if (log_) log_("menus-test: " + line);
}

void HostMenusTest::follow() {
    auto* button = strip_ ? strip_->menuButton() : nullptr;
    if (!button) return;
    // The window bar, where the Menus button sits, as the person shows it once the session offers it.
    if (!bar_->shown()) bar_->setShown(true);
    switch (step_) {
    case Step::waiting:
        if (!button->isVisible()) return;
        say("the Menus button shows");
        step_ = Step::readingBar;
        again_->start();
        button->openMenu({});
        return;
    case Step::readingBar: {
        const auto* level = menus_->level({});
        if (!level || !level->answered || !level->found) return;
        for (std::size_t i = 0; i < level->items.size(); ++i)
            if (level->items[i].title == menu_) menuAt_ = std::int64_t(i);
        // Returning here leaves the timer running, so the bar is asked again. If two titles match,
        // the later index is the one kept.
        if (menuAt_ < 0) return;
        again_->stop();
        say("the menu bar of " + menus_->app() + " has " + menu_);
        step_ = Step::readingMenu;
        button->openMenu({menuAt_});
        return;
    }
    case Step::readingMenu: {
        const auto* level = menus_->level({menuAt_});
        if (!level || !level->answered) return;
        QMenu* menu = button->menuAt({menuAt_});
        if (!level->found || !menu) {
            say(menu_ + " could not be read");
            step_ = Step::done;
            return;
        }
        for (auto* action : menu->actions()) {
            // The text before the first tab is compared, so an action shown as "Save\tCtrl+S"
            // matches the item "Save".
            if (action->text().section('\t', 0, 0).toStdString() != item_) continue;
            // The step is closed before the trigger, so changes that the choice causes cannot
            // choose the item a second time.
            step_ = Step::done;
            say("choosing " + item_);
            action->trigger();
            return;
        }
        say(menu_ + " has no " + item_);
        step_ = Step::done;
        return;
    }
    case Step::done:
        return;
    }
}

} // namespace quorvane::client
