/*
 * Keeps each device's permissions and samples this machine's health figures. The permission store
 * holds no copy of the book: each read or change loads it from the defaults store under mutex_,
 * and changes are saved before the mutex is released. A verdict combines those permissions with
 * the lock state and two preferences. The sampler is separate and reads /proc afresh on each call.
 */
#include "Host/Server/HostServices.hpp"

#include "QuorvaneKit/Base/FileLog.hpp"

#include <fstream>

namespace quorvane::host {

DevicePermissionStore::DevicePermissionStore(std::shared_ptr<platform::Defaults> store,
                                             std::shared_ptr<HostPreferences> preferences,
                                             std::shared_ptr<LockWatcher> lock)
    : store_(std::move(store)), preferences_(std::move(preferences)), lock_(std::move(lock)) {}

DevicePermissions DevicePermissionStore::permissions(const std::string& keyID) const {
    std::lock_guard guard(mutex_);
    // The override stands in for every device's entry, whatever the key ID, until it is set to
    // nothing again.
    if (override_) return *override_;
    return PermissionBook::load(*store_).permissions(keyID);
}

DeviceVerdict DevicePermissionStore::verdict(DeviceAct act, const std::string& keyID,
                                             std::optional<bool> locked) const {
    const auto granted = permissions(keyID);
    MacConditions mac;
    // A state passed in wins over the watcher; with neither, the machine counts as unlocked.
    mac.locked = locked ? *locked : (lock_ && lock_->locked());
    mac.clientMayUnlock = preferences_->remoteUnlock();
    mac.shareClipboard = preferences_->shareClipboard();
    return DeviceRules::verdict(act, granted, mac);
}

void DevicePermissionStore::set(const DevicePermissions& permissions, const std::string& keyID) {
    {
        // The block ends the lock before changed runs, because changed takes the same
        // non-recursive mutex.
        std::lock_guard guard(mutex_);
        auto book = PermissionBook::load(*store_);
        book.set(permissions, keyID);
        book.save(*store_);
    }
    changed(keyID);
}

void DevicePermissionStore::setOverride(std::optional<DevicePermissions> permissions) {
    std::lock_guard guard(mutex_);
    override_ = permissions;
}

void DevicePermissionStore::paired(const std::string& keyID, bool alreadyPaired) {
    std::lock_guard guard(mutex_);
    auto book = PermissionBook::load(*store_);
    book.paired(keyID, alreadyPaired);
    book.save(*store_);
}

void DevicePermissionStore::forget(const std::string& keyID) {
    std::lock_guard guard(mutex_);
    auto book = PermissionBook::load(*store_);
    book.forget(keyID);
    book.save(*store_);
}

void DevicePermissionStore::setOnChange(std::function<void(const std::string&)> onChange) {
    std::lock_guard guard(mutex_);
    onChange_ = std::move(onChange);
}

// The callback is copied under the mutex and called outside it, so it may call permissions or
// verdict without a deadlock.
void DevicePermissionStore::changed(const std::string& keyID) {
    std::function<void(const std::string&)> onChange;
    {
        std::lock_guard guard(mutex_);
        onChange = onChange_;
    }
    if (onChange) onChange(keyID);
}

// Both hooks capture a plain this, so the store must outlive whoever holds them.
PairingPermissionHooks DevicePermissionStore::hooks() {
    return {[this](const std::string& id, bool already) { paired(id, already); },
            [this](const std::string& id) { forget(id); }};
}

MacStatus SystemMacStatus::sample(bool, const std::optional<std::string>& inUseBy, bool byAsker,
                                  bool presence) {
    MacStatus status;
    if (std::ifstream uptime("/proc/uptime"); uptime) {
        double seconds = 0;
        if (uptime >> seconds) status.secondsUp = seconds;
    }
    if (std::ifstream meminfo("/proc/meminfo"); meminfo) {
        std::string key;
        double kilobytes = 0;
        std::string unit;
        std::optional<double> total;
        std::optional<double> available;
        // Expects a name, a number and a unit on each line. Lines without a unit break the pattern
        // and soon end the loop, but the two wanted lines stand near the top, before those.
        while (meminfo >> key >> kilobytes >> unit) {
            // The file counts in units of 1024 bytes: a value of 16000 becomes 16384000.
            if (key == "MemTotal:") total = kilobytes * 1024;
            if (key == "MemAvailable:") available = kilobytes * 1024;
        }
        // Both values or neither: with 8000 total and 3000 available, used is 5000 units, or
        // 5120000 bytes.
        if (total && available) {
            status.memoryTotal = *total;
            status.memoryUsed = *total - *available;
        }
    }
    status.hostVersion = hostVersion;
    if (presence && inUseBy) {
        status.inUseBy = *inUseBy;
        status.inUseByAsker = byAsker;
    }
    return status;
}

} // namespace quorvane::host
