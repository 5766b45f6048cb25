/*
 * Adds menu entries and watchers to a main window that already exists, and gives the model its way
 * to minimise windows. What is made here is parented, directly or through a menu or action, to the
 * window, so Qt frees it along with the window. The callbacks reach the controller parts, home
 * services and connection through weak pointers and do nothing, or show a disabled entry, once
 * those are gone. Both File menu entries are placed by position, so the order in which they are
 * added decides where they end up.
 */
#include "Client/App/WindowWiring.hpp"

#include "Client/App/MainWindow.hpp"
#include "Client/Controllers/ControllerSettings.hpp"
#include "Client/Controllers/ControllerWiring.hpp"
#include "Client/Controllers/ShortcutsMenu.hpp"
#include "Client/Core/Connection.hpp"
#include "Client/Core/SavedHosts.hpp"
#include "Client/Core/StreamQuality.hpp"
#include "Client/Home/HomeServices.hpp"
#include "Client/Model/ClientModel.hpp"
#include "Client/Views/ScreenControls.hpp"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QWidget>

namespace quorvane::client {

namespace {

// Reduces the window's show, hide and state events to one flag and passes on only its flips. A
// window that is minimised and then hidden reports false once, because the second check finds the
// flag already false.
class VisibilityWatch final : public QObject {
public:
    VisibilityWatch(QWidget& window, std::weak_ptr<Connection> connection)
        : QObject(&window), window_(window), connection_(std::move(connection)) {
        window.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &window_) {
            switch (event->type()) {
            case QEvent::Show:
            case QEvent::Hide:
            case QEvent::WindowStateChange:
                check();
                break;
            default:
                break;
            }
        }
        // The base class returns false, so the window still handles the event itself.
        return QObject::eventFilter(watched, event);
    }

private:
    void check() {
        // Qt keeps isVisible() true for a minimised window, so both tests are needed.
        const bool visible = window_.isVisible() && !window_.isMinimized();
        if (visible == visible_) return;
        // Stored even when the connection has gone; the change is then dropped, not sent later.
        visible_ = visible;
        if (const auto connection = connection_.lock()) connection->quality().pictureVisible(visible);
    }

    QWidget& window_;
    std::weak_ptr<Connection> connection_;
    // A window starts unseen; its first showing is no change the host needs to hear.
    bool visible_ = true;
};

// Keeps the subscriptions of a control for as long as the control lives.
class Following final : public QObject {
public:
    Following(QObject* owner, std::vector<Observers::Subscription> subscriptions)
        : QObject(owner), subscriptions_(std::move(subscriptions)) {}

private:
    std::vector<Observers::Subscription> subscriptions_;
};

// Keeps a subscription to a part of the model for as long as its parent lives.
class Kept final : public QObject {
public:
    Kept(QObject* parent, Observers::Subscription kept) : QObject(parent), kept_(std::move(kept)) {}

private:
    Observers::Subscription kept_;
};

} // namespace

// The parts must not be null, since their quick actions are read at once to build the menu.
void addQuickActions(MainWindow& window, std::shared_ptr<ControllerParts> parts,
                     std::weak_ptr<Connection> connection) {
    const std::weak_ptr<ControllerParts> weakParts = parts;
    const QPointer<MainWindow> windowPointer(&window);
    const auto run = [weakParts](const QuickAction& action) {
        if (const auto p = weakParts.lock()) p->run(action);
    };
    const auto openSheet = [weakParts, windowPointer] {
        const auto p = weakParts.lock();
        if (p && windowPointer) p->openQuickActions(windowPointer);
    };

    auto* menu = new ShortcutsMenu(parts->quick, run, openSheet, &window);
    QMenuBar* bar = window.menuBar();
    const auto actions = bar->actions();
    const auto session = std::find(actions.begin(), actions.end(), window.sessionMenu()->menuAction());
    // Qt inserts before the given action and appends for null. With File, Session, Help the menu
    // goes before Help; with Session last or not found, it goes at the end.
    bar->insertMenu(session != actions.end() && session + 1 != actions.end() ? *(session + 1) : nullptr,
                    menu);
    const auto enable = [menu, connection] {
        const auto c = connection.lock();
        menu->menuAction()->setEnabled(c && c->connected());
    };
    // Sets the state once by hand, as observing reports only later changes. Without a connection
    // nothing is observed and the menu stays disabled.
    enable();
    if (const auto c = connection.lock()) new Kept(menu, c->observe(enable));

    // The Session menu's and the toolbar's submenus: their edit entry is a request the window carries out
    // while it shows the viewer.
    ScreenControls* controls = &window.controls();
    controls->fillQuickActions = [weakParts, run, controls](QMenu& into) {
        if (const auto p = weakParts.lock())
            ShortcutsMenu::fill(into, *p->quick, run, [controls] { controls->run(Command::editShortcuts); });
    };
    window.editShortcutsRequested = openSheet;

    auto* controllerScreen = new QAction("Game Controller\u2026", &window);
    // value(2) gives null when there are fewer than three entries, which appends. From A, B, C
    // this makes A, B, Game Controller, C; if "Check Again" was added first, it makes A, Check
    // Again, Game Controller, B, C.
    window.fileMenu()->insertAction(window.fileMenu()->actions().value(2), controllerScreen);
    QObject::connect(controllerScreen, &QAction::triggered, &window, [windowPointer, weakParts, connection] {
        const auto p = weakParts.lock();
        if (!p || !windowPointer) return;
        auto* screen = new ControllerSettings(p, connection.lock(), windowPointer);
        // Each trigger makes a new screen, so closing must delete it or they would pile up until
        // the window goes.
        screen->setAttribute(Qt::WA_DeleteOnClose);
        screen->open();
    });
}

void addCheckAgain(MainWindow& window, std::shared_ptr<home::HomeServices> services) {
    QMenu* file = window.fileMenu();
    auto* action = new QAction("Check Again", &window);
    action->setShortcut(QKeySequence("Ctrl+R"));
    // After "Connect to", before "Pair Another Computer…".
    const auto items = file->actions();
    file->insertAction(items.size() > 1 ? items[1] : nullptr, action);
    std::weak_ptr<home::HomeServices> weak = services;
    QObject::connect(action, &QAction::triggered, action, [weak] {
        // Tested again here because the enabled state is only as fresh as the last notification.
        if (const auto s = weak.lock(); s && !s->connection()->session() && !s->checkingHosts())
            s->checkHostsNow();
    });
    QPointer<QAction> pointer(action);
    const auto follow = [pointer, weak] {
        const auto s = weak.lock();
        if (!pointer || !s) return;
        pointer->setEnabled(!s->connection()->session() && !s->savedHosts()->paired().empty() &&
                            !s->checkingHosts());
    };
    follow();
    // Owned by the action, so the subscriptions end with it.
    new Following(action, services->observe(follow));
}

void minimizeWindowsOnRequest(ClientModel& model) {
    model.minimizeWindows = [] {
        // Hidden windows are skipped because showMinimized() would bring them up as minimised
        // ones.
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->isWindow() && window->isVisible()) window->showMinimized();
    };
}

void watchPictureVisibility(QWidget& window, std::weak_ptr<Connection> connection) {
    // Not leaked: the watch makes the window its parent.
    new VisibilityWatch(window, std::move(connection));
}

} // namespace quorvane::client
