#pragma once

// The host's record of each paired device's switches, keyed by the device's key ID, and the rule that keeps
// a connected device from changing permissions through the Mac's own screen.
//
// A damaged stored book must never widen what a device may do, and must never be lost by the next save:
// entries that cannot be read keep their stored form and refuse everything; a book that cannot be read at
// all refuses every device it has not been told about since, and its stored form is kept aside before the
// first save replaces it.

#include "Platform/Bytes.hpp"
#include "Platform/Defaults.hpp"
#include "QuorvaneKit/Protocol/Permissions.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace quorvane {

class PermissionBook {
public:
    static constexpr const char* defaultsKey = "devicePermissions";

    PermissionBook() = default;
    // Absent or empty bytes give an empty readable book.
    explicit PermissionBook(const std::optional<Bytes>& data);

    // Reads the book from the user defaults; a stored value of the wrong form gives an unreadable book.
    static PermissionBook load(const platform::Defaults& defaults);
    // Writes the book; an unreadable stored form is kept aside first, and nothing is written if that fails.
    bool save(platform::Defaults& defaults);

    // The stored form: one key per device with any switch off (entries that could not be read are written
    // back as they were). Empty bytes if encoding fails.
    Bytes data() const;

    DevicePermissions permissions(const std::string& keyID) const;
    void set(const DevicePermissions& permissions, const std::string& keyID);
    void forget(const std::string& keyID);
    void paired(const std::string& keyID, bool alreadyPaired);
    void keepOnly(const std::set<std::string>& keyIDs);
    // For a book that could not be read: writes an explicit refusal for each paired device not decided since,
    // so the refusal survives the save that replaces the unreadable form.
    void refuseUndecided(const std::set<std::string>& pairedKeyIDs);

    const std::map<std::string, DevicePermissions>& entries() const { return entries_; }
    bool readable() const { return readable_; }
    // Key IDs whose stored entry could not be read.
    std::set<std::string> unreadableEntries() const;

    bool operator==(const PermissionBook& other) const {
        return entries_ == other.entries_ && readable_ == other.readable_ && kept_ == other.kept_ &&
               unknownSwitches_ == other.unknownSwitches_;
    }

private:
    std::map<std::string, DevicePermissions> entries_;
    bool readable_ = true;
    // Entries whose value could not be read, as stored.
    std::map<std::string, json::Value> kept_;
    // Switches a newer version stored that this one does not know, by device; written back as they were,
    // so a device does not regain a switch that was turned off.
    std::map<std::string, json::Value> unknownSwitches_;
    // The whole stored value when it could not be read, until it has been kept aside.
    std::optional<json::Value> unreadableStored_;
    // Devices decided (set, paired anew, forgotten) since an unreadable book was loaded.
    std::set<std::string> decided_;
};

struct PermissionChangeGuard {
    static constexpr std::uint64_t quietMicros = 1'500'000;

    // A change asked for now, within the quiet time after a connected device's input, is not trusted.
    static bool askedFromSession(std::optional<std::uint64_t> lastInputMicros, std::uint64_t now);
    static bool answeredFromSession(std::optional<std::uint64_t> lastInputMicros, std::uint64_t askedAt);
};

} // namespace quorvane
