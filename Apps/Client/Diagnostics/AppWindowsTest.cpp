/*
 * Walks one run through its steps by looking at the present state of the app list and the window
 * bar whenever the connection, the apps or the bar tell of a change. All three observers call the
 * same follow(), which returns with the step unmoved while its condition is not met. A missing app
 * ends the run early.
 */
#include "Client/Diagnostics/AppWindowsTest.hpp"

#include "Client/Core/Connection.hpp"
#include "Client/Features/Apps/RemoteApps.hpp"
#include "Client/Features/WindowBar/WindowBarState.hpp"

#include <fmt/format.h>

namespace quorvane::client {

std::shared_ptr<AppWindowsTest> AppWindowsTest::start(Setup setup) {
    auto test = std::shared_ptr<AppWindowsTest>(new AppWindowsTest(std::move(setup)));
    std::weak_ptr<AppWindowsTest> weak = test;
    const auto follow = [weak] {
        if (auto self = weak.lock()) self->follow();
    };
    test->watches_[0] = test->s_.connection->observe(follow);
    test->watches_[1] = test->s_.apps->observe(follow);
    test->watches_[2] = test->s_.bar->observe(follow);
    return test;
}

void AppWindowsTest::say(const std::string& line) const {
    if (s_.log) s_.log("window-bar-test: " + line);
}

void AppWindowsTest::follow() {
    auto& apps = *s_.apps;
    auto& bar = *s_.bar;
    const auto named = [this](const WindowEntry& w) { return w.title == s_.name || w.app == s_.name; };
    switch (step_) {
    case Step::waiting:
        if (!apps.hostHasAppList() || !bar.offered()) return;
        // The step is moved on before the host is asked, so that a change told from inside
        // showAppList() finds the next step and does not ask twice.
        step_ = Step::listing;
        say("asking for the app list");
        apps.showAppList();
        return;
    case Step::listing: {
        if (!apps.apps()) return;
        for (const auto& app : *apps.apps())
            if (app.name == s_.name) {
                step_ = Step::opening;
                say("opening " + app.name + " and showing the window bar");
                apps.openApp(app);
                bar.setShown(true);
                return;
            }
        step_ = Step::done;
        say(fmt::format("no app called {} among {} apps", s_.name, apps.apps()->size()));
        return;
    }
    case Step::opening:
        for (const auto& w : bar.kept().windows()) {
            if (!named(w)) continue;
            const auto thumb = bar.kept().thumbs().find(w.id);
            // The first window of that name decides: without its picture the test waits for the
            // next change, even if a later window of that name has one.
            if (thumb == bar.kept().thumbs().end()) return;
            window_ = w.id;
            step_ = Step::pictured;
            say(fmt::format("{} listed with a picture {}x{}", s_.name, thumb->second.width,
                            thumb->second.height));
            break;
        }
        // With a picture found, the same call goes on to the next step, since no further change
        // may come to prompt it.
        if (step_ != Step::pictured) return;
        [[fallthrough]];
    case Step::pictured: {
        const WindowEntry* w = bar.kept().window(window_);
        if (!w || w->front) return;
        step_ = Step::broughtForward;
        say(s_.name + " is behind another window; bringing it forward");
        bar.bringForward(window_);
        return;
    }
    case Step::broughtForward: {
        const auto& windows = bar.kept().windows();
        if (windows.empty() || windows.front().id != window_ || !windows.front().front) return;
        step_ = Step::done;
        say(s_.name + " is in front");
        return;
    }
    case Step::done:
        return;
    }
}

} // namespace quorvane::client
