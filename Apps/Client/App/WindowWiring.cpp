#include "Client/App/WindowWiring.hpp"

#include "Client/App/MainWindow.hpp"
#include "Client/Home/HomeServices.hpp"
#include "Client/Model/ClientModel.hpp"
#include "Client/Model/Connection.hpp"
#include "Client/Model/SavedHosts.hpp"
#include "Client/Model/StreamQuality.hpp"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QMenu>
#include <QWidget>

namespace quorvane::client {

namespace {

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
        return QObject::eventFilter(watched, event);
    }

private:
    void check() {
        const bool visible = window_.isVisible() && !window_.isMinimized();
        if (visible == visible_) return;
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

} // namespace

void addCheckAgain(MainWindow& window, std::shared_ptr<home::HomeServices> services) {
    QMenu* file = window.fileMenu();
    auto* action = new QAction("Check Again", &window);
    action->setShortcut(QKeySequence("Ctrl+R"));
    // After "Connect to", before "Pair Another Computer…".
    const auto items = file->actions();
    file->insertAction(items.size() > 1 ? items[1] : nullptr, action);
    std::weak_ptr<home::HomeServices> weak = services;
    QObject::connect(action, &QAction::triggered, action, [weak] {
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
    new Following(action, services->observe(follow));
}

void minimizeWindowsOnRequest(ClientModel& model) {
    model.minimizeWindows = [] {
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->isWindow() && window->isVisible()) window->showMinimized();
    };
}

void watchPictureVisibility(QWidget& window, std::weak_ptr<Connection> connection) {
    new VisibilityWatch(window, std::move(connection));
}

} // namespace quorvane::client
