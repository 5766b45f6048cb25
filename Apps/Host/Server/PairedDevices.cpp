/*
 * Stores the list of paired devices under one defaults key and changes it without losing data it
 * cannot read. Each operation reads the whole list afresh; changes then edit it and save it whole,
 * with lock_ held from read to save so that two writers cannot undo each other. Records that fail
 * to parse are carried along raw, and a value that is no list at all is set aside before the first
 * overwrite. Adding and removing a device also call the permission hooks, so that its permissions
 * follow the list.
 */
#include "Host/Server/PairedDevices.hpp"

#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Base/KeptAside.hpp"
#include "QuorvaneKit/Crypto/KeyStore.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane::host {

namespace {

constexpr double secondsFrom1970To2001 = 978307200.0;

// Dates are stored as seconds from the start of 2001 (UTC): one minute past it is 978307260 in
// Unix time and is stored as 60. Earlier dates come out negative.
double toReference(WallTime time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count() - secondsFrom1970To2001;
}

WallTime fromReference(double seconds) {
    // Infinity and NaN have no valid conversion to a time point. Throwing JsonError makes read
    // keep the record raw instead.
    if (!std::isfinite(seconds)) throw json::JsonError("not a date");
    // Microseconds: a double holds them exactly for dates of this era, nanoseconds it does not.
    return WallTime(std::chrono::round<std::chrono::microseconds>(
        std::chrono::duration<double>(seconds + secondsFrom1970To2001)));
}

bool sameKey(const PairedDevice& device, ByteView key) {
    // The sizes are compared first because std::equal reads as many bytes from device.key as key
    // has.
    return device.key.size() == key.size() && std::equal(key.begin(), key.end(), device.key.begin());
}

} // namespace

std::string PairedDevice::id() const {
    return KeyID::of(key);
}

json::Value PairedDevice::toJson() const {
    return json::ObjectWriter()
        .set("key", key)
        .set("name", name)
        .set("added", toReference(added))
        .set("lastSeen", lastSeen ? std::optional<double>(toReference(*lastSeen)) : std::nullopt)
        .set("localName", localName)
        .set("kind", kind)
        .done();
}

PairedDevice PairedDevice::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    PairedDevice device;
    device.key = r.required<Bytes>("key");
    device.name = r.required<std::string>("name");
    device.added = fromReference(r.required<double>("added"));
    if (const auto seen = r.optional<double>("lastSeen")) device.lastSeen = fromReference(*seen);
    device.localName = r.optional<std::string>("localName");
    device.kind = r.optional<std::string>("kind");
    return device;
}

PairedDevices::PairedDevices(std::shared_ptr<platform::Defaults> store, std::string keyAccount,
                             PairingPermissionHooks hooks, std::function<WallTime()> now)
    : store_(std::move(store)), keyAccount_(std::move(keyAccount)), hooks_(std::move(hooks)),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

// Sorts what is stored into three parts: devices that parse, single records that do not, and a
// whole value that is not a list. A missing value gives an empty result, not an unreadable one.
PairedDevices::Stored PairedDevices::read() const {
    Stored stored;
    auto value = store_->value(defaultsKey);
    if (!value) return stored;
    json::Value array;
    // The list may be stored as an array or as JSON bytes; save writes bytes. Bytes that fail to
    // parse leave array without a list, which the check below treats as unreadable.
    if (value->is_array()) {
        array = *value;
    } else if (const auto bytes = store_->data(defaultsKey)) {
        try {
            array = json::parse(*bytes);
        } catch (const json::JsonError&) {
        }
    }
    if (!array.is_array()) {
        stored.unreadable = std::move(*value);
        return stored;
    }
    for (const auto& record : array) {
        try {
            stored.devices.push_back(PairedDevice::fromJson(record));
        } catch (const json::JsonError&) {
            stored.kept.push_back(record);
        }
    }
    return stored;
}

// Returns false without writing if an unreadable old value cannot be set aside first, so the only
// copy of it is not overwritten.
bool PairedDevices::save(Stored& stored) {
    if (stored.unreadable) {
        if (!keepAside(*store_, defaultsKey, *stored.unreadable)) {
            qlog("paired devices: the stored list could not be kept aside; not saving over it");
            return false;
        }
        qlog("paired devices: the stored list that could not be read was kept as pairedDevicesUnreadable");
        stored.unreadable.reset();
    }
    json::Value array = json::Value::array();
    for (const auto& device : stored.devices)
        array.push_back(device.toJson());
    // Raw records go back after the parsed ones, so a change to one device does not drop them.
    for (const auto& raw : stored.kept)
        array.push_back(raw);
    return store_->setData(defaultsKey, json::write(array));
}

std::vector<PairedDevice> PairedDevices::load() const {
    return read().devices;
}

std::size_t PairedDevices::unreadableRecords() const {
    return read().kept.size();
}

bool PairedDevices::readable() const {
    return !read().unreadable;
}

std::optional<PairedDevice> PairedDevices::find(ByteView key) const {
    for (auto& device : load())
        if (sameKey(device, key)) return device;
    return std::nullopt;
}

// The device moves to the front, and any older records with the same key are replaced by this one.
void PairedDevices::add(const PairedDevice& device) {
    std::lock_guard guard(lock_);
    auto stored = read();
    PairedDevice record = device;
    const auto old = std::find_if(stored.devices.begin(), stored.devices.end(),
                                  [&](const PairedDevice& d) { return sameKey(d, device.key); });
    const bool already = old != stored.devices.end();
    if (already) {
        // Pairing again keeps the name given on this computer and the known kind when the new
        // record has none; the other fields come from the new record.
        if (!record.localName) record.localName = old->localName;
        if (!record.kind) record.kind = old->kind;
    }
    // Runs before the save, so the permission book knows the device before the list shows it. It
    // runs with lock_ held, so the hook must not call back into this list.
    if (hooks_.paired) hooks_.paired(record.id(), already);
    std::vector<PairedDevice> list{record};
    for (auto& d : stored.devices)
        if (!sameKey(d, device.key)) list.push_back(std::move(d));
    stored.devices = std::move(list);
    save(stored);
}

void PairedDevices::rename(const std::string& id, const std::string& to) {
    std::lock_guard guard(lock_);
    auto stored = read();
    const auto it = std::find_if(stored.devices.begin(), stored.devices.end(),
                                 [&](const PairedDevice& d) { return d.id() == id; });
    if (it == stored.devices.end()) return;
    const std::string cleaned = DeviceKind::cleanName(to);
    // A name that is empty after cleaning, or equal to the device's own, clears the local name.
    // Renaming "Tablet" to "Tablet" stores none, so a later name from the device is not hidden by
    // an old copy.
    it->localName = cleaned.empty() || cleaned == it->name ? std::nullopt : std::optional(cleaned);
    save(stored);
}

void PairedDevices::remove(const std::string& id) {
    std::lock_guard guard(lock_);
    auto stored = read();
    std::erase_if(stored.devices, [&](const PairedDevice& d) { return d.id() == id; });
    save(stored);
    // Runs after the save and even when no record matched, so leftover permissions for that ID are
    // dropped too.
    if (hooks_.forget) hooks_.forget(id);
}

void PairedDevices::seen(ByteView key) {
    std::lock_guard guard(lock_);
    auto stored = read();
    for (auto& device : stored.devices) {
        if (!sameKey(device, key)) continue;
        device.lastSeen = now_();
        save(stored);
        return;
    }
}

// Returns nothing for an unknown key, the record with false when nothing changed, and the updated
// record with true after a save. The local name is not touched.
std::optional<PairedDevices::Refreshed> PairedDevices::refresh(ByteView key, const std::string& name,
                                                               const std::optional<std::string>& kind) {
    std::lock_guard guard(lock_);
    auto stored = read();
    for (auto& device : stored.devices) {
        if (!sameKey(device, key)) continue;
        const auto changed = DeviceKind::refreshed(device.name, device.kind, name, kind);
        // Leaves before the save, so a device that reports the same details again causes no write.
        if (!changed) return Refreshed{device, false};
        device.name = changed->first;
        device.kind = changed->second;
        save(stored);
        return Refreshed{device, true};
    }
    return std::nullopt;
}

} // namespace quorvane::host
