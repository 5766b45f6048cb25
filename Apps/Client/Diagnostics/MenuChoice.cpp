/*
 * Chooses a list of menu items one after another and logs what became of their check marks. The
 * connection's observer calls follow(), which starts the chain at the first picture and afterwards
 * looks at the mark while a choice is waiting. chooseNext() triggers an item; check() ends the
 * step when the mark has changed, and a timer ends it when it has not. next_ names the step under
 * way, and the pauses between steps run on the Qt event loop.
 */
#include "Client/Diagnostics/MenuChoice.hpp"

#include "Client/Core/Connection.hpp"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>

namespace quorvane::client {

namespace {

std::string joined(const std::vector<QString>& titles) {
    QStringList parts;
    for (const auto& t : titles)
        parts << t;
    return parts.join('/').toStdString();
}

} // namespace

QAction* MenuChoice::find(QMenuBar* bar, const std::vector<QString>& titles) {
    if (!bar) return nullptr;
    QList<QAction*> actions = bar->actions();
    for (std::size_t i = 0; i < titles.size(); ++i) {
        // Titles must match exactly, and where two items of one menu share a title the later one
        // wins.
        QAction* found = nullptr;
        for (QAction* a : actions)
            if (a->text() == titles[i]) found = a;
        if (!found) return nullptr;
        if (i + 1 == titles.size()) return found;
        if (!found->menu()) return nullptr;
        // Menus that fill themselves on opening have their items only after this signal, so the
        // actions must be read after it.
        Q_EMIT found->menu()->aboutToShow();
        actions = found->menu()->actions();
    }
    return nullptr;
}

MenuChoice::MenuChoice(QMenuBar* bar, std::shared_ptr<Connection> connection, const std::string& steps,
                       std::function<void(std::string_view)> log)
    : QObject(bar), bar_(bar), connection_(connection), log_(std::move(log)) {
    // "View/Zoom, View/Full Screen" becomes two steps of two titles. Commas and slashes always
    // separate, so a title holding one cannot be named.
    for (const auto& step : QString::fromStdString(steps).split(',', Qt::SkipEmptyParts)) {
        std::vector<QString> titles;
        for (const auto& title : step.split('/', Qt::SkipEmptyParts))
            titles.push_back(title.trimmed());
        if (!titles.empty()) steps_.push_back(std::move(titles));
    }
    QPointer<MenuChoice> self(this);
    watch_ = connection->observe([self] {
        if (self) self->follow();
    });
    // A session that already shows its picture starts the run here, without waiting for the next
    // change.
    follow();
}

void MenuChoice::say(const std::string& line) const {
    if (log_) log_("menu-choose: " + line);
}

QAction* MenuChoice::item() const {
    // Looked up anew on every call, as opening a menu may replace its actions; a kept pointer
    // could dangle.
    return next_ < steps_.size() ? find(bar_, steps_[next_]) : nullptr;
}

void MenuChoice::follow() {
    const auto connection = connection_.lock();
    if (!connection) return;
    if (!started_) {
        if (!connection->connected() || !connection->hasPicture()) return;
        started_ = true;
        say("the session shows its picture");
        QTimer::singleShot(settleMs, this, [this] { chooseNext(); });
        return;
    }
    if (waiting_) check();
}

void MenuChoice::chooseNext() {
    if (next_ >= steps_.size()) return say("done");
    const std::string path = joined(steps_[next_]);
    QAction* action = item();
    // Missing and grey items count as finished steps: the run goes on to the next after the same
    // pause.
    const auto after = [this] {
        ++next_;
        QTimer::singleShot(settleMs, this, [this] { chooseNext(); });
    };
    if (!action) {
        say(path + " is not in the menus");
        return after();
    }
    const std::string help = action->toolTip().toStdString();
    if (!action->isEnabled()) {
        say(path + " is grey (" + help + ")");
        return after();
    }
    // The mark is compared with this state, not with "checked", so switching an item off counts
    // too. An item that cannot be checked stays false and ends by the time limit.
    checkedBefore_ = action->isChecked();
    say("choosing " + path + ", checked " + (checkedBefore_ ? "true" : "false") + " (" + help + ")");
    waiting_ = true;
    action->trigger();
    const std::size_t step = next_;
    QTimer::singleShot(giveUpMs, this, [this, step, path] {
        if (!waiting_ || next_ != step) return;
        waiting_ = false;
        say(path + " still checked " + (checkedBefore_ ? "true" : "false") + " after " +
            std::to_string(giveUpMs / 1000) + " s");
        ++next_;
        chooseNext();
    });
    check();
}

void MenuChoice::check() {
    QAction* action = item();
    // An item that is gone from the menus for the moment counts as unchanged, and the wait goes
    // on.
    if (!action || action->isChecked() == checkedBefore_) return;
    waiting_ = false;
    say(joined(steps_[next_]) + " now checked " + (action->isChecked() ? "true" : "false"));
    ++next_;
    QTimer::singleShot(settleMs, this, [this] { chooseNext(); });
}

} // namespace quorvane::client
