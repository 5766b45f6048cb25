/*
 * Asks the desktop's screen saver service over D-Bus to stay awake and takes the request back
 * later. The cookie from Inhibit is both the state and the key to undo it: while it is set, a
 * request is held.
 */
#include "Platform/Power/KeepAwake.hpp"

#include "Platform/Log.hpp"

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusInterface>
#include <QtDBus/QDBusReply>

namespace quorvane::platform {

namespace {
constexpr const char* service = "org.freedesktop.ScreenSaver";
constexpr const char* path = "/org/freedesktop/ScreenSaver";
} // namespace

KeepAwake::~KeepAwake() {
    // Gives back a request still held when the object goes.
    hold(false);
}

void KeepAwake::hold(bool on, const std::string& reason) {
    // Repeated calls do nothing, so there is at most one request to undo.
    if (on == cookie_.has_value()) return;
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        // Both failures share this flag. The cookie stays unset after a failed hold, so a later
        // call tries again.
        if (!toldUnavailable_)
            platformLog("keep awake: no session bus; the desktop may sleep during a session");
        toldUnavailable_ = true;
        return;
    }
    QDBusInterface saver(service, path, service, bus);
    if (on) {
        QDBusReply<std::uint32_t> reply =
            saver.call("Inhibit", QString("Quorvane"), QString::fromStdString(reason));
        if (!reply.isValid()) {
            if (!toldUnavailable_)
                platformLog("keep awake: the screen saver service did not answer (" +
                            reply.error().message().toStdString() + ")");
            toldUnavailable_ = true;
            return;
        }
        cookie_ = reply.value();
    } else {
        saver.call("UnInhibit", *cookie_);
        cookie_.reset();
    }
}

} // namespace quorvane::platform
