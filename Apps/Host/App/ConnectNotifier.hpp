#pragma once

#include "Host/Server/HostStatus.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::host {

// Where a notification goes: the desktop's notification service, or the log when there is none.
class NotificationSink {
public:
    virtual ~NotificationSink() = default;
    virtual void post(const std::string& title, const std::string& body) = 0;
};

// Tells the person at this computer when a device starts a session, uses it as a second display, or leaves.
class ConnectNotifier {
public:
    static constexpr const char* title = "Quorvane Host";
    // The shown name for a device key ID, else the fallback.
    using Names =
        std::function<std::string(const std::optional<std::string>& id, const std::string& fallback)>;

    ConnectNotifier(std::shared_ptr<NotificationSink> sink, std::function<bool()> enabled)
        : sink_(std::move(sink)), enabled_(std::move(enabled)) {}

    // The sentence for a change of status; none when nothing is to be told.
    static std::optional<std::string> sentence(const HostStatus& old, const HostStatus& now,
                                               const Names& name);
    void statusChanged(const HostStatus& old, const HostStatus& now, const Names& name);

private:
    std::shared_ptr<NotificationSink> sink_;
    std::function<bool()> enabled_;
};

} // namespace quorvane::host
