/*
 * Converts host records to and from JSON, merges in what a host later tells about itself, and
 * loads and saves the whole list. Loading puts each record either in hosts or, if it cannot be
 * read, in kept_, and data() writes both back, so one bad record does not cost the others. A list
 * that is unreadable as a whole sits in unreadableStored_ until save() has put it aside.
 */
#include "QuorvaneKit/Pairing/SavedHost.hpp"

#include "Platform/Text.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Base/KeptAside.hpp"
#include "QuorvaneKit/Crypto/KeyStore.hpp"
#include "QuorvaneKit/Protocol/Handshake.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace quorvane {

SavedHost::SavedHost(std::string name, Bytes key, std::vector<std::string> addresses, std::uint16_t port,
                     std::optional<bool> askFirst, const KindText& kind)
    : name(std::move(name)), key(std::move(key)), addresses(std::move(addresses)), port(port),
      askFirst(askFirst), kind(DeviceKind::clean(kind)) {}

std::string SavedHost::id() const {
    return KeyID::of(key);
}

// An absent or malformed word never clears a kind that is already known.
bool SavedHost::learnKind(const KindText& said) {
    auto word = DeviceKind::clean(said);
    if (!word || word == kind) return false;
    kind = std::move(word);
    return true;
}

// Puts the told addresses first and keeps the stored ones that were not repeated, ignoring case.
// With "a" and "b" stored, being told "B" and "c" gives "B", "c", "a": the told spelling wins. An
// empty list changes nothing, so a host that tells no addresses does not wipe the known ones.
bool SavedHost::learnAddresses(const std::optional<std::vector<std::string>>& told) {
    const auto fitted = HandshakeReply::fittedAddresses(told.value_or(std::vector<std::string>{}));
    if (fitted.empty()) return false;
    std::vector<std::string> toldLower;
    for (const auto& a : fitted)
        toldLower.push_back(platform::Text::lowercased(a));
    std::vector<std::string> next = fitted;
    for (const auto& stored : addresses) {
        const auto lower = platform::Text::lowercased(stored);
        if (std::find(toldLower.begin(), toldLower.end(), lower) == toldLower.end()) next.push_back(stored);
    }
    // The cut falls on the end of the list, so the addresses told longest ago go first.
    if (next.size() > mostAddresses) next.resize(mostAddresses);
    if (next == addresses) return false;
    addresses = std::move(next);
    return true;
}

namespace {
// Has to match the fields that toJson() sets; one left out here would also be collected into
// unknown when a record is read.
constexpr std::array<std::string_view, 6> knownFields = {"name", "key",      "addresses",
                                                         "port", "askFirst", "kind"};
} // namespace

json::Value SavedHost::toJson() const {
    // The unknown fields go in first, so that on a clash of names this struct's own values
    // overwrite them.
    json::Value out = unknown.is_object() ? unknown : json::Value::object();
    out.update(json::ObjectWriter()
                   .set("name", name)
                   .set("key", key)
                   .set("addresses", addresses)
                   .set("port", port)
                   .set("askFirst", askFirst)
                   .set("kind", kind)
                   .done());
    return out;
}

SavedHost SavedHost::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    SavedHost host;
    host.name = r.required<std::string>("name");
    host.key = r.required<Bytes>("key");
    host.addresses = r.required<std::vector<std::string>>("addresses");
    host.port = r.required<std::uint16_t>("port");
    host.askFirst = r.optional<bool>("askFirst");
    host.kind = DeviceKind::clean(r.optional<std::string>("kind"));
    for (auto it = value.begin(); it != value.end(); ++it)
        if (std::find(knownFields.begin(), knownFields.end(), it.key()) == knownFields.end())
            host.unknown[it.key()] = it.value();
    return host;
}

SavedHostList SavedHostList::load(const platform::Defaults& defaults) {
    SavedHostList list;
    auto stored = defaults.value(defaultsKey);
    if (!stored) return list;
    json::Value array;
    // The list may be stored as a plain array or as JSON bytes. Bytes that fail to parse leave
    // array null, which the is_array() check below treats like any other wrong form.
    if (stored->is_array()) {
        array = *stored;
    } else if (auto bytes = defaults.data(defaultsKey)) {
        try {
            array = json::parse(*bytes);
        } catch (const json::JsonError&) {
        }
    }
    if (!array.is_array()) {
        qlog("saved hosts: the stored list could not be read; it is kept and not saved over");
        list.unreadableStored_ = std::move(*stored);
        return list;
    }
    for (const auto& record : array) {
        try {
            list.hosts.push_back(SavedHost::fromJson(record));
        } catch (const json::JsonError& e) {
            qlog(std::string("saved hosts: one stored host could not be read (") + e.what() +
                 "); it is kept as it was");
            // The raw record is held apart from hosts, so callers that walk hosts never meet it,
            // and data() appends it after the good ones.
            list.kept_.push_back(record);
        }
    }
    return list;
}

Bytes SavedHostList::data() const {
    json::Value array = json::Value::array();
    for (const auto& host : hosts)
        array.push_back(host.toJson());
    for (const auto& raw : kept_)
        array.push_back(raw);
    return json::write(array);
}

bool SavedHostList::save(platform::Defaults& defaults) {
    // While this value is set the list on disk has not been preserved, so a failed keepAside()
    // must end the save. Once it succeeds the value is cleared, and readable() becomes true.
    if (unreadableStored_) {
        if (!keepAside(defaults, defaultsKey, *unreadableStored_)) {
            qlog("saved hosts: the stored list could not be kept aside; not saving over it");
            return false;
        }
        qlog("saved hosts: the stored list that could not be read was kept as pairedHostsUnreadable");
        unreadableStored_.reset();
    }
    return defaults.setData(defaultsKey, data());
}

} // namespace quorvane
