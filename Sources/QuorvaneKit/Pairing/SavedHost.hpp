#pragma once

// A host the client has paired with, and the client's stored list of them ("pairedHosts").
//
// The stored list is the user's only record of their pairings, so a damaged store never loses more than it
// must: a record that cannot be read is kept as it was stored (and written back unchanged), and a list that
// cannot be read at all is kept aside before anything is saved over it.

#include "Platform/Bytes.hpp"
#include "Platform/Defaults.hpp"
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Protocol/Kinds.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

struct SavedHost {
    static constexpr std::size_t mostAddresses = 8;

    std::string name;
    Bytes key;
    // Most recently told first.
    std::vector<std::string> addresses;
    std::uint16_t port = Wire::defaultPort;
    std::optional<bool> askFirst;
    std::optional<std::string> kind;
    // Fields a newer version stored that this one does not know, written back as they were.
    json::Value unknown = json::Value::object();

    SavedHost() = default;
    // The kind is cleaned (a malformed kind word is stored as absent); addresses are stored as given.
    SavedHost(std::string name, Bytes key, std::vector<std::string> addresses,
              std::uint16_t port = Wire::defaultPort, std::optional<bool> askFirst = std::nullopt,
              const KindText& kind = std::nullopt);

    // The key ID of the host's key.
    std::string id() const;
    bool isPC() const { return HostKind::isPC(kind); }

    // Whether the record changed.
    bool learnKind(const KindText& kind);
    bool learnAddresses(const std::optional<std::vector<std::string>>& told);

    bool operator==(const SavedHost&) const = default;
    json::Value toJson() const;
    // A kind word read back is cleaned like any other (stored data may have been written by anything).
    static SavedHost fromJson(const json::Value& value);
};

class SavedHostList {
public:
    static constexpr const char* defaultsKey = "pairedHosts";

    std::vector<SavedHost> hosts;

    static SavedHostList load(const platform::Defaults& defaults);
    // Writes the list (records that could not be read go back as they were, after the others). A list that
    // could not be read is kept aside first; when that fails nothing is written.
    bool save(platform::Defaults& defaults);

    bool readable() const { return !unreadableStored_; }
    std::size_t unreadableRecords() const { return kept_.size(); }
    Bytes data() const;

private:
    std::vector<json::Value> kept_;
    std::optional<json::Value> unreadableStored_;
};

} // namespace quorvane
