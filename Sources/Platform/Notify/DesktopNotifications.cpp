#include "Platform/Notify/DesktopNotifications.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace quorvane::platform {

namespace {

class BusNotifications final : public DesktopNotifications {
public:
    explicit BusNotifications(QDBusConnection bus) : bus_(std::move(bus)) {}

    void notify(const std::string& title, const std::string& body,
                std::function<void(std::optional<std::string>)> done) override {
        auto message =
            QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                           "org.freedesktop.Notifications", "Notify");
        // app name, replaces id, icon, summary, body, actions, hints, timeout (-1: the server's default)
        message << QString("Quorvane Host") << 0u << QString() << QString::fromStdString(title)
                << QString::fromStdString(body) << QStringList() << QVariantMap() << -1;
        auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message));
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                         [done = std::move(done)](QDBusPendingCallWatcher* w) {
                             QDBusPendingReply<unsigned> reply = *w;
                             if (done) {
                                 if (reply.isError())
                                     done(reply.error().message().toStdString());
                                 else
                                     done(std::nullopt);
                             }
                             w->deleteLater();
                         });
    }

private:
    QDBusConnection bus_;
};

} // namespace

std::shared_ptr<DesktopNotifications> sessionBusNotifications(std::string* whyNot) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        if (whyNot) *whyNot = bus.lastError().message().toStdString();
        return nullptr;
    }
    return std::make_shared<BusNotifications>(bus);
}

} // namespace quorvane::platform
