/*
 * Holds the switches of each paired device in memory, moves them to and from the user defaults,
 * and judges whether a permission change came too close to a connected device's input. Parsing
 * fills entries_, kept_ and unknownSwitches_; permissions() answers from the first two with
 * readable_ and decided_, and data() merges all three maps into one object. A missing entry means
 * full permission in a readable book, but refusal in an unreadable one unless decided_ names the
 * device. After an unreadable load, refuseUndecided() has to run before save(), because a later
 * load takes missing entries as full permission.
 */
#include "QuorvaneKit/Pairing/PermissionBook.hpp"

#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Base/KeptAside.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

namespace quorvane {

namespace {

bool isKnownSwitch(std::string_view name) {
    const auto& all = DevicePermissions::allCases;
    return std::any_of(all.begin(), all.end(), [&](auto kind) { return toString(kind) == name; });
}

} // namespace

PermissionBook::PermissionBook(const std::optional<Bytes>& data) {
    if (!data || data->empty()) return;
    json::Value stored;
    try {
        stored = json::parse(*data);
    } catch (const json::JsonError&) {
        readable_ = false;
        // Base64 makes the raw bytes fit a json::Value; load() replaces this text with the value
        // exactly as the defaults held it.
        unreadableStored_ = platform::base64Encode(*data);
        return;
    }
    if (!stored.is_object()) {
        readable_ = false;
        unreadableStored_ = platform::base64Encode(*data);
        return;
    }
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        try {
            auto permissions = DevicePermissions::fromJson(it.value());
            // Full permission is represented by having no entry, here and in set(), so two books
            // with the same effect compare equal.
            if (permissions != DevicePermissions::everything) entries_[it.key()] = permissions;
            json::Value unknown = json::Value::object();
            for (auto field = it.value().begin(); field != it.value().end(); ++field)
                if (!isKnownSwitch(field.key())) unknown[field.key()] = field.value();
            if (!unknown.empty()) unknownSwitches_[it.key()] = std::move(unknown);
        } catch (const json::JsonError&) {
            // fromJson() throws before either map is touched, so a bad entry ends up in kept_
            // alone and the loop goes on to the next device.
            kept_[it.key()] = it.value();
        }
    }
}

PermissionBook PermissionBook::load(const platform::Defaults& defaults) {
    auto value = defaults.value(defaultsKey);
    if (!value) return PermissionBook();
    if (auto bytes = defaults.data(defaultsKey)) {
        PermissionBook book(bytes);
        if (!book.readable_) book.unreadableStored_ = *value;
        return book;
    }
    PermissionBook book;
    book.readable_ = false;
    book.unreadableStored_ = std::move(*value);
    return book;
}

bool PermissionBook::save(platform::Defaults& defaults) {
    // The order matters: the old value must be kept aside before setData() replaces it. Clearing
    // unreadableStored_ makes later saves skip this step, while readable_ stays false, so
    // undecided devices are still refused.
    if (unreadableStored_) {
        if (!keepAside(defaults, defaultsKey, *unreadableStored_)) {
            qlog(
                "permissions: the stored permissions could not be read nor kept aside; not saving over them");
            return false;
        }
        qlog("permissions: the stored permissions could not be read; kept them as "
             "devicePermissionsUnreadable");
        unreadableStored_.reset();
    }
    return defaults.setData(defaultsKey, data());
}

Bytes PermissionBook::data() const {
    json::Value out = json::Value::object();
    for (const auto& [id, raw] : kept_)
        out[id] = raw;
    for (const auto& [id, unknown] : unknownSwitches_)
        if (!kept_.count(id)) out[id] = unknown;
    // update() lays the known switches over the unknown ones already in out. They come from
    // permissions(), not entries_, so a device with every known switch on is covered too.
    for (const auto& [id, unknown] : unknownSwitches_)
        if (!kept_.count(id)) out[id].update(permissions(id).toJson());
    // Devices with unknown switches were written in full above; assigning here would drop those
    // switches.
    for (const auto& [id, permissions] : entries_)
        if (!unknownSwitches_.count(id)) out[id] = permissions.toJson();
    try {
        return json::write(out);
    } catch (const json::JsonError&) {
        return {};
    }
}

DevicePermissions PermissionBook::permissions(const std::string& keyID) const {
    if (auto it = entries_.find(keyID); it != entries_.end()) return it->second;
    // An explicit entry has won by now. What is left is refused if its stored form was bad, or if
    // the whole book was and nobody has decided about this device since.
    if (kept_.count(keyID) || (!readable_ && !decided_.count(keyID))) return DevicePermissions::all(false);
    return DevicePermissions::everything;
}

void PermissionBook::set(const DevicePermissions& permissions, const std::string& keyID) {
    kept_.erase(keyID);
    // Without this mark, granting everything in an unreadable book would have no effect, since the
    // erased entry would read as a refusal.
    decided_.insert(keyID);
    if (permissions == DevicePermissions::everything)
        entries_.erase(keyID);
    else
        entries_[keyID] = permissions;
}

void PermissionBook::forget(const std::string& keyID) {
    entries_.erase(keyID);
    kept_.erase(keyID);
    unknownSwitches_.erase(keyID);
}

// A new pairing starts from full permission, with nothing carried over from an earlier one under
// the same key ID; pairing again while still paired keeps the switches.
void PermissionBook::paired(const std::string& keyID, bool alreadyPaired) {
    if (alreadyPaired) return;
    entries_.erase(keyID);
    kept_.erase(keyID);
    unknownSwitches_.erase(keyID);
    decided_.insert(keyID);
}

void PermissionBook::keepOnly(const std::set<std::string>& keyIDs) {
    std::erase_if(entries_, [&](const auto& e) { return !keyIDs.count(e.first); });
    std::erase_if(kept_, [&](const auto& e) { return !keyIDs.count(e.first); });
    std::erase_if(unknownSwitches_, [&](const auto& e) { return !keyIDs.count(e.first); });
}

void PermissionBook::refuseUndecided(const std::set<std::string>& pairedKeyIDs) {
    if (readable_) return;
    for (const auto& id : pairedKeyIDs) {
        if (decided_.count(id) || entries_.count(id) || kept_.count(id)) continue;
        entries_[id] = DevicePermissions::all(false);
        decided_.insert(id);
    }
}

std::set<std::string> PermissionBook::unreadableEntries() const {
    std::set<std::string> out;
    for (const auto& [id, raw] : kept_)
        out.insert(id);
    return out;
}

bool PermissionChangeGuard::askedFromSession(std::optional<std::uint64_t> lastInputMicros,
                                             std::uint64_t now) {
    if (!lastInputMicros) return false;
    // Input later than the request counts as recent, and returning here also keeps the unsigned
    // subtraction below from wrapping. With input at 1,000,000, a request at 2,499,999 is inside
    // the quiet time and one at 2,500,000 is outside.
    if (now < *lastInputMicros) return true;
    return now - *lastInputMicros < quietMicros;
}

bool PermissionChangeGuard::answeredFromSession(std::optional<std::uint64_t> lastInputMicros,
                                                std::uint64_t askedAt) {
    if (!lastInputMicros) return false;
    // Input during the wait for an answer counts as well as input shortly before the question: for
    // a question at 10,000,000, any input from 8,500,001 on gives true. The sum is capped at the
    // largest value so that it cannot wrap to a small one.
    const std::uint64_t until = *lastInputMicros > std::numeric_limits<std::uint64_t>::max() - quietMicros
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : *lastInputMicros + quietMicros;
    return askedAt < until;
}

} // namespace quorvane
