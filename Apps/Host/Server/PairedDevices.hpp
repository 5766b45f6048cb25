#pragma once

#include "Platform/Bytes.hpp"
#include "Platform/Defaults.hpp"
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Protocol/Kinds.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::host {

using WallTime = std::chrono::system_clock::time_point;

// A device paired with this host, known by the static key every handshake proves.
struct PairedDevice {
    Bytes key;
    std::string name;
    WallTime added;
    std::optional<WallTime> lastSeen;
    std::optional<std::string> localName;
    std::optional<std::string> kind;

    std::string id() const;
    // The local name when the Mac's user gave one, else the device's own.
    const std::string& shownName() const { return localName ? *localName : name; }

    // "added" and "lastSeen" are seconds since 1 January 2001, the key standard base64.
    json::Value toJson() const;
    static PairedDevice fromJson(const json::Value& value);
    bool operator==(const PairedDevice&) const = default;
};

// What the permission store is told when the list changes; it locks itself, always after the list's lock.
struct PairingPermissionHooks {
    std::function<void(const std::string& keyID, bool alreadyPaired)> paired;
    std::function<void(const std::string& keyID)> forget;
};

// The host's list of paired devices, under "pairedDevices" in its user defaults, most recent pairing first.
//
// The list is the only record of who may connect, so a damaged store loses nothing: a record that cannot be
// read is kept as stored and written back unchanged, and a list that cannot be read at all is kept aside
// (as "pairedDevicesUnreadable") before the first save replaces it; when that fails nothing is written.
class PairedDevices {
public:
    static constexpr const char* defaultsKey = "pairedDevices";
    static constexpr const char* unnamed = "Unnamed device";

    PairedDevices(std::shared_ptr<platform::Defaults> store, std::string keyAccount,
                  PairingPermissionHooks hooks = {}, std::function<WallTime()> now = {});

    const std::string& keyAccount() const { return keyAccount_; }
    const std::shared_ptr<platform::Defaults>& store() const { return store_; }

    std::vector<PairedDevice> load() const;
    std::optional<PairedDevice> find(ByteView key) const;
    void add(const PairedDevice& device);
    void rename(const std::string& id, const std::string& to);
    void remove(const std::string& id);
    void seen(ByteView key);
    struct Refreshed {
        PairedDevice device;
        bool changed = false;
    };
    std::optional<Refreshed> refresh(ByteView key, const std::string& name,
                                     const std::optional<std::string>& kind);

    // How the stored list reads now: records that could not be read, and whether the list could be read.
    std::size_t unreadableRecords() const;
    bool readable() const;

private:
    struct Stored {
        std::vector<PairedDevice> devices;
        std::vector<json::Value> kept;
        std::optional<json::Value> unreadable;
    };
    Stored read() const;
    bool save(Stored& stored);

    std::shared_ptr<platform::Defaults> store_;
    std::string keyAccount_;
    PairingPermissionHooks hooks_;
    std::function<WallTime()> now_;
    std::mutex lock_;
};

} // namespace quorvane::host
