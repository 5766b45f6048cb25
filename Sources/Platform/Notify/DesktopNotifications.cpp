#include "Platform/Notify/DesktopNotifications.hpp"

#include "Platform/Log.hpp"
#include "Platform/Session/SessionBus.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace quorvane::platform {

namespace {

// The session bus as a connection that comes back: a bus daemon that ended (the desktop's session bus
// restarted) leaves Qt's connection closed for good, so a closed one is dropped and the bus at the same
// address (without the old daemon's identity, which a new one refuses) is connected to again at the next
// call, with one line in the log when that works.
class ReturningBus {
public:
    explicit ReturningBus(QDBusConnection first) : bus_(std::move(first)) {}

    // A connected bus, or the reason there is none now.
    std::optional<QDBusConnection> connection(std::string& whyNot) {
        if (bus_.isConnected()) return bus_;
        const QString name = QStringLiteral("quorvane-session-%1").arg(++attempts_);
        auto again = QDBusConnection::connectToBus(QString::fromStdString(sessionBusAddress()), name);
        if (!again.isConnected()) {
            whyNot = again.lastError().message().toStdString();
            if (whyNot.empty()) whyNot = "the session bus is gone";
            QDBusConnection::disconnectFromBus(name);
            return std::nullopt;
        }
        if (!named_.isEmpty()) QDBusConnection::disconnectFromBus(named_);
        named_ = name;
        bus_ = again;
        platformLog("session bus: connected again; notifications are posted there again");
        return bus_;
    }

private:
    QDBusConnection bus_;
    QString named_;
    int attempts_ = 0;
};

class BusNotifications final : public DesktopNotifications {
public:
    explicit BusNotifications(QDBusConnection bus) : bus_(std::move(bus)) {}

    void notify(const std::string& title, const std::string& body,
                std::function<void(std::optional<std::string>)> done) override {
        std::string whyNot;
        const auto bus = bus_.connection(whyNot);
        if (!bus) {
            if (done) done("Not connected to D-Bus server (" + whyNot + ")");
            return;
        }
        auto message =
            QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                           "org.freedesktop.Notifications", "Notify");
        // app name, replaces id, icon, summary, body, actions, hints, timeout (-1: the server's default)
        message << QString("Quorvane Host") << 0u << QString() << QString::fromStdString(title)
                << QString::fromStdString(body) << QStringList() << QVariantMap() << -1;
        auto* watcher = new QDBusPendingCallWatcher(bus->asyncCall(message));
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
    ReturningBus bus_;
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
