#pragma once

// The host's apps as this device works with them, as the model composes them: the app list (RemoteApps),
// the host's Dock (RemoteDock), the pins kept for each host (PinStore) and the opens that wait for their
// session (PendingApps), made together and joined inside the feature: the list and the Dock hear their answers
// from the connection, and what the list takes, or an app opened some other way, settles a pending open. Main
// queue only.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace quorvane {
struct PinnedApp;
struct SavedHost;
} // namespace quorvane

namespace quorvane::platform {
class Defaults;
class DispatchQueue;
} // namespace quorvane::platform

namespace quorvane::client {

class Connection;
class Notices;
class PendingApps;
class PinStore;
class RemoteApps;
class RemoteDock;
class SavedHosts;

struct AppsFeature {
    struct Setup {
        std::shared_ptr<platform::DispatchQueue> main;
        std::shared_ptr<Connection> connection;
        // The pins follow the paired hosts; they are kept in `store` ("appPins").
        std::shared_ptr<SavedHosts> savedHosts;
        std::shared_ptr<platform::Defaults> store;
        std::shared_ptr<Notices> notices;
        // Where the host's app icons are kept between runs (empty: in memory only), and the queue that
        // writes them (none: in place).
        std::filesystem::path iconFolder;
        std::shared_ptr<platform::DispatchQueue> icons;
        std::function<void(std::string_view)> log;
    };
    static AppsFeature make(Setup setup);

    // What opens a pin handed to the viewer: it connects to the pin's host and opens the app there once the
    // session is up. It holds the feature weakly.
    std::function<void(const PinnedApp&, const SavedHost&)> pinOpener() const;
    // An app opened by hand from the list settles a pending open too (as one opened from the Dock does). one opened by hand from the list. Called once the model's parts are made: whoever listened to
    // the list's opens before (a staged run's part) still hears of them, after.
    void settleOnOpen() const;

    std::shared_ptr<PinStore> pins;
    std::shared_ptr<RemoteApps> list;
    std::shared_ptr<PendingApps> pending;
    std::shared_ptr<RemoteDock> dock;
};

} // namespace quorvane::client
