/*
 * Reads the viewer's settings from the defaults store and keeps per-host values in two JSON
 * dictionaries there. The typed readers give a value only when its type fits, which lets read put
 * a default in its place. Each per-host change loads a whole dictionary, alters that copy and
 * writes it back, so nothing is cached between calls and a change not passed to set is lost.
 */
#include "Client/Core/ClientSettings.hpp"

#include "Platform/Defaults.hpp"
#include "QuorvaneKit/Desktop/OwnVolume.hpp"

#include <algorithm>

namespace quorvane::client {

namespace stored {
std::optional<bool> boolean(const std::optional<nlohmann::json>& value) {
    if (value && value->is_boolean()) return value->get<bool>();
    return std::nullopt;
}
std::optional<double> number(const std::optional<nlohmann::json>& value) {
    // Integers count as numbers too, so a stored 2 reads as 2.0.
    if (value && value->is_number()) return value->get<double>();
    return std::nullopt;
}
std::optional<std::int64_t> whole(const std::optional<nlohmann::json>& value) {
    // A number written with a fraction part is refused, even 30.0: as a frame rate it would read
    // as missing and give 60.
    if (value && value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}
std::optional<std::string> text(const std::optional<nlohmann::json>& value) {
    if (value && value->is_string()) return value->get<std::string>();
    return std::nullopt;
}
} // namespace stored

ClientSettings ClientSettings::read(const platform::Defaults& d) {
    ClientSettings s;
    // The list is taken whole or not at all: one entry that is not a string leaves hosts empty,
    // since converting it would throw.
    if (auto list = d.value("hosts");
        list && list->is_array() &&
        std::all_of(list->begin(), list->end(), [](const nlohmann::json& v) { return v.is_string(); }))
        s.hosts = list->get<std::vector<std::string>>();
    s.showStats = stored::boolean(d.value("showStats")).value_or(false);
    s.pointerSpeed = stored::number(d.value("pointerSpeed")).value_or(1);
    s.reverseScroll = d.boolean("reverseScroll");
    s.holdToDrag = HoldToDrag::seconds(stored::number(d.value("holdToDrag")));
    s.keepScreenAwake = stored::boolean(d.value("keepScreenAwake")).value_or(true);
    s.holdBackSecrets = d.boolean("holdBackSecrets");
    s.frameRate = stored::whole(d.value("frameRate")).value_or(60);
    s.sharpText = d.boolean("sharpText");
    s.dataSaver = d.boolean("dataSaver");
    s.cursorInVideo = d.boolean("cursorInVideo");
    s.soundOn = stored::boolean(d.value("soundOn")).value_or(true);
    s.hotCorners = d.boolean("hotCorners");
    // A missing volume is full volume, and one out of range goes to the nearer end: 1.7 becomes 1
    // and -0.2 becomes 0.
    s.soundVolume = std::clamp(stored::number(d.value("soundVolume")).value_or(1), 0.0, 1.0);
    s.clipboardAuto = stored::boolean(d.value("clipboardAuto")).value_or(true);
    s.pointerMode = stored::text(d.value("pointerMode")).value_or("trackpad");
    s.sendTrackpadGestures = stored::boolean(d.value("sendTrackpadGestures")).value_or(true);
    s.pointerAlwaysRelative = d.boolean("pointerAlwaysRelative");
    return s;
}

nlohmann::json HostSettings::dictionary(const char* name) const {
    auto v = defaults_->value(name);
    if (v && v->is_object()) return *v;
    return nlohmann::json::object();
}

void HostSettings::remember(const std::string& host, const std::string& setting, nlohmann::json value) {
    auto all = dictionary(key);
    // An entry of another type is replaced by an empty object first, because indexing it by a
    // setting's name would throw.
    if (!all.contains(host) || !all[host].is_object()) all[host] = nlohmann::json::object();
    all[host][setting] = std::move(value);
    defaults_->set(key, std::move(all));
}

std::optional<nlohmann::json> HostSettings::setting(const std::string& host,
                                                    const std::string& setting) const {
    auto all = dictionary(key);
    auto it = all.find(host);
    // An unknown host, an entry that is not an object and an absent setting all give nullopt; a
    // stored null comes back as a JSON null.
    if (it == all.end() || !it->is_object()) return std::nullopt;
    auto entry = it->find(setting);
    if (entry == it->end()) return std::nullopt;
    return *entry;
}

std::optional<std::int64_t> HostSettings::scalePercent(const std::string& host) const {
    auto all = dictionary(scaleKey);
    auto it = all.find(host);
    if (it == all.end()) return std::nullopt;
    return stored::whole(*it);
}

void HostSettings::rememberScale(const std::string& host, std::int64_t percent) {
    auto all = dictionary(scaleKey);
    all[host] = percent;
    defaults_->set(scaleKey, std::move(all));
}

void HostSettings::forgetEveryHost(const std::string& setting) {
    auto all = dictionary(key);
    for (auto& [host, entries] : all.items())
        if (entries.is_object()) entries.erase(setting);
    defaults_->set(key, std::move(all));
}

void HostSettings::forgetScales() {
    defaults_->set(scaleKey, nlohmann::json::object());
}

} // namespace quorvane::client
