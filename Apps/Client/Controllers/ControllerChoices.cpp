/*
 * Stores and reads two choices per host, a controller mapping and whether to play as a pad or as
 * keys, each kind in one defaults object with an entry per host. A setter loads the whole object,
 * changes one entry, writes the object back and then calls its callback if one is set. An absent
 * or unreadable entry reads as the default: the standard mapping, or controller play.
 */
#include "Client/Controllers/ControllerChoices.hpp"

#include "Client/Core/SavedHosts.hpp"
#include "Platform/Base64.hpp"
#include "Platform/Defaults.hpp"
#include "QuorvaneKit/Base/Json.hpp"

namespace quorvane::client {

ControllerChoices::ControllerChoices(std::shared_ptr<platform::Defaults> defaults,
                                     std::shared_ptr<const SavedHosts> savedHosts)
    : defaults_(std::move(defaults)), savedHosts_(std::move(savedHosts)) {}

// Readers and writers both take the entry's key from here, so they agree on it.
std::string ControllerChoices::hostKey(const std::string& hostName) const {
    if (savedHosts_)
        if (const SavedHost* host = savedHosts_->savedHost(hostName)) return host->id();
    return "name:" + hostName;
}

// Base64 writes 3 bytes as 4 characters, so a limit of 3000 bytes would admit up to 4004
// characters, the extra 4 leaving room for padding.
ControllerMapping ControllerChoices::mapping(const std::string& host) const {
    const auto all = defaults_->object(mappingsKey);
    const auto entry = all.find(hostKey(host));
    if (entry == all.end() || !entry->is_string()) return ControllerMapping::standard();
    // Far larger than any mapping this viewer writes: not decoded at all.
    if (entry->get_ref<const std::string&>().size() > ControllerMapping::maxStoredBytes * 4 / 3 + 4)
        return ControllerMapping::standard();
    const auto data = platform::base64Decode(entry->get_ref<const std::string&>());
    if (!data) return ControllerMapping::standard();
    return ControllerMapping::read(*data).value_or(ControllerMapping::standard());
}

void ControllerChoices::setMapping(const ControllerMapping& mapping, const std::string& host) {
    auto all = defaults_->object(mappingsKey);
    const auto key = hostKey(host);
    try {
        all[key] = platform::base64Encode(json::write(mapping.toJson()));
    } catch (const json::JsonError&) {
        // A mapping JSON cannot hold (a speed that is not a number) leaves the host on the standard one.
        all.erase(key);
    }
    defaults_->set(mappingsKey, std::move(all));
    // Runs after an erased entry too, and passes the host's name, not its key.
    if (mappingStored) mappingStored(host);
}

ControllerChoices::PlayAs ControllerChoices::playAs(const std::string& host) const {
    const auto all = defaults_->object(playAsKey);
    const auto entry = all.find(hostKey(host));
    return entry != all.end() && entry->is_string() && entry->get<std::string>() == "keys"
               ? PlayAs::keys
               : PlayAs::controller;
}

// Controller play is what playAs returns without an entry, so choosing it removes the entry.
void ControllerChoices::setPlayAs(PlayAs choice, const std::string& host) {
    auto all = defaults_->object(playAsKey);
    if (choice == PlayAs::keys)
        all[hostKey(host)] = "keys";
    else
        all.erase(hostKey(host));
    defaults_->set(playAsKey, std::move(all));
    if (playAsStored) playAsStored(host, choice);
}

// Without a session the host's capability alone decides; the stored choice needs a name to be
// looked up by.
bool ControllerChoices::asPad(bool hostTakesController, const std::optional<std::string>& sessionHost) const {
    if (!hostTakesController) return false;
    if (!sessionHost) return true;
    return playAs(*sessionHost) == PlayAs::controller;
}

} // namespace quorvane::client
