/*
 * Keeps the paired hosts and the names still to pair in memory and writes changes through to the
 * defaults. Changes to the hosts are made on a copy of paired_ and go through setPaired(), which
 * stores them and then notifies; names go through setNames() in the same way. Changes find their
 * host by key or key ID, since names may repeat. learn() and keepPairing() merge what a host or a
 * pairing code tells into the records.
 */
#include "Client/Core/SavedHosts.hpp"

#include "Client/Core/OwnerGate.hpp"
#include "QuorvaneKit/Crypto/KeyStore.hpp"
#include "QuorvaneKit/Crypto/PairingCode.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <set>

namespace quorvane::client {

namespace {
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}
} // namespace

std::shared_ptr<SavedHosts> SavedHosts::make(Setup setup, std::vector<SavedHost> paired,
                                             std::vector<std::string> names) {
    return std::shared_ptr<SavedHosts>(new SavedHosts(std::move(setup), std::move(paired), std::move(names)));
}

SavedHosts::SavedHosts(Setup setup, std::vector<SavedHost> paired, std::vector<std::string> names)
    : setup_(std::move(setup)), changed_(setup_.main), paired_(std::move(paired)), names_(std::move(names)) {}

void SavedHosts::save() {
    // Loaded first so that only the hosts are replaced and whatever else the stored list carries
    // is written back.
    auto list = SavedHostList::load(*setup_.store);
    list.hosts = paired_;
    list.save(*setup_.store);
}

// Replaces the vector, so pointers from savedHost() and references into paired() must not be used
// afterwards.
void SavedHosts::setPaired(std::vector<SavedHost> hosts) {
    paired_ = std::move(hosts);
    save();
    changed_.notify();
}

const SavedHost* SavedHosts::savedHost(const std::string& name,
                                       const std::optional<std::string>& keyID) const {
    // With a key ID the name is not tried: an unknown key gives null rather than another host of
    // the same name.
    if (keyID) {
        for (const auto& h : paired_)
            if (h.id() == *keyID) return &h;
        return nullptr;
    }
    for (const auto& h : paired_)
        if (h.name == name) return &h;
    return nullptr;
}

bool SavedHosts::contains(const std::string& keyID) const {
    return std::any_of(paired_.begin(), paired_.end(), [&](const SavedHost& h) { return h.id() == keyID; });
}

bool SavedHosts::remove(const SavedHost& host) {
    auto hosts = paired_;
    std::erase_if(hosts, [&](const SavedHost& h) { return h.key == host.key; });
    if (hosts.size() == paired_.size()) return false;
    // Logged before setPaired(), since `host` may be a reference into paired_.
    setup_.log(fmt::format("forgot {} (key ID {})", host.name, host.id()));
    setPaired(std::move(hosts));
    return true;
}

// `to` counts in the list after the removal: moving 0 to 2 in A, B, C leaves B, C, then inserts at
// 2 for B, C, A. Being below the old size, `to` is at most the end of the shortened list.
void SavedHosts::move(std::size_t from, std::size_t to) {
    if (from >= paired_.size() || to >= paired_.size() || from == to) return;
    auto hosts = paired_;
    auto host = hosts[from];
    hosts.erase(hosts.begin() + static_cast<std::ptrdiff_t>(from));
    hosts.insert(hosts.begin() + static_cast<std::ptrdiff_t>(to), std::move(host));
    setPaired(std::move(hosts));
}

namespace {
// The addresses a host told, with the one it answered at in front.
std::optional<std::vector<std::string>> withReached(const std::optional<std::vector<std::string>>& told,
                                                    const std::optional<std::string>& reachedAt) {
    // Without a reached address `told` passes through, null included. With one, the result is a
    // list even when nothing was told, and an address told as well appears twice.
    if (!reachedAt || reachedAt->empty()) return told;
    std::vector<std::string> all{*reachedAt};
    for (const auto& a : told.value_or(std::vector<std::string>{}))
        all.push_back(a);
    return all;
}
} // namespace

void SavedHosts::learn(const std::optional<std::string>& kind,
                       const std::optional<std::vector<std::string>>& told, const std::string& keyID,
                       const std::optional<std::string>& reachedAt) {
    const auto addresses = withReached(told, reachedAt);
    auto hosts = paired_;
    auto it = std::find_if(hosts.begin(), hosts.end(), [&](const SavedHost& h) { return h.id() == keyID; });
    if (it == hosts.end()) return;
    // Two statements, so that a new kind does not keep the addresses from being learnt, as `||`
    // would. With nothing new, nothing is stored or notified.
    bool k = it->learnKind(kind);
    bool a = it->learnAddresses(addresses);
    if (!k && !a) return;
    auto record = *it;
    setPaired(std::move(hosts));
    if (k)
        setup_.log(fmt::format("{} (key ID {}) says it is a host of the kind {}", record.name, keyID,
                               record.kind.value_or("")));
    if (a)
        setup_.log(fmt::format("{} (key ID {}) said where it may be found; kept: {}", record.name, keyID,
                               fmt::join(record.addresses, ", ")));
}

void SavedHosts::setAskFirst(const SavedHost& host, bool on) {
    std::weak_ptr<SavedHosts> weak = weak_from_this();
    // Holds the key and name by value and finds the host afresh, because the owner may answer
    // after the list has changed or the host has been removed.
    auto apply = [weak, key = host.key, name = host.name, on] {
        auto self = weak.lock();
        if (!self) return;
        auto hosts = self->paired_;
        auto it = std::find_if(hosts.begin(), hosts.end(), [&](const SavedHost& h) { return h.key == key; });
        if (it == hosts.end()) return;
        it->askFirst = on;
        self->setPaired(std::move(hosts));
        self->setup_.log(fmt::format("{}: {} {} before connecting", name,
                                     on ? "asks for" : "no longer asks for",
                                     self->setup_.owner->checkName()));
    };
    if (on)
        apply();
    else
        setup_.owner->ask("Stop asking before connecting to " + host.name, apply);
}

SavedHost SavedHosts::keepPairing(const PairingCode& code, const std::optional<std::string>& kind,
                                  const std::optional<std::vector<std::string>>& said,
                                  const std::optional<std::string>& reachedAt) {
    // For "studio.local" the set holds "studio" and "studio.local", so a name "Studio" still to
    // pair matches.
    std::set<std::string> addressNames;
    for (const auto& address : code.addresses) {
        auto first = address.substr(0, address.find('.'));
        addressNames.insert(lower(first));
        addressNames.insert(lower(address));
    }
    auto matched = std::find_if(names_.begin(), names_.end(),
                                [&](const std::string& h) { return addressNames.contains(lower(h)); });
    std::optional<std::string> match;
    if (matched != names_.end()) match = *matched;

    auto same = std::find_if(paired_.begin(), paired_.end(),
                             [&](const SavedHost& h) { return h.key == code.hostKey; });
    std::string name = same != paired_.end() ? same->name : match ? *match : code.hostName;
    auto id = KeyID::of(code.hostKey);
    // The host's own record is skipped by key, or pairing again would clash with itself. A second
    // "Studio" whose key ID starts with "ab12" becomes "Studio (ab12)".
    if (std::any_of(paired_.begin(), paired_.end(),
                    [&](const SavedHost& h) { return h.key != code.hostKey && h.name == name; }))
        name += " (" + id.substr(0, 4) + ")";

    auto addresses = code.addresses;
    // The matched name is kept as a further address, last, unless the code already has it in some
    // letter case.
    if (match && std::none_of(addresses.begin(), addresses.end(),
                              [&](const std::string& a) { return lower(a) == lower(*match); }))
        addresses.push_back(*match);
    std::optional<std::string> storedKind = kind;
    // A pairing that tells no kind must not wipe the known one.
    if (!storedKind && same != paired_.end()) storedKind = same->kind;

    SavedHost record(name, code.hostKey, addresses, code.port, std::nullopt, storedKind);
    record.learnAddresses(withReached(said, reachedAt));
    auto list = paired_;
    std::erase_if(list, [&](const SavedHost& h) { return h.key == code.hostKey; });
    list.push_back(record);
    // `same` points into paired_ and must not be used after this.
    setPaired(std::move(list));
    if (match) {
        // Hosts and names both notify, but observers are called once, after this has returned, and
        // so see both lists changed.
        auto rest = names_;
        std::erase(rest, *match);
        setNames(std::move(rest));
    }
    return record;
}

void SavedHosts::setNames(std::vector<std::string> names) {
    names_ = std::move(names);
    setup_.standard->set("hosts", names_);
    changed_.notify();
}

} // namespace quorvane::client
