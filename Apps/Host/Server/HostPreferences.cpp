/*
 * Turns loosely typed stored values and run switches into settings the host can use without
 * checking them again. Stored keys are read at the moment of the call, not cached, and a switch
 * goes first where there is one. A missing value or one of the wrong type becomes the getter's
 * default or nullopt. The one write, setProvenBitrate(), reads the whole table back, changes one
 * entry and stores it again.
 */
#include "Host/Server/HostPreferences.hpp"
#include "QuorvaneKit/Base/Json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quorvane::host {

// 3600 has no case of its own because the default already gives it; a value such as 700 is not
// rounded to a neighbour but becomes one hour too.
TermKeepChoice termKeepChoice(std::optional<std::int64_t> stored) {
    if (!stored) return TermKeepChoice::oneHour;
    switch (*stored) {
    case 0:
        return TermKeepChoice::off;
    case 600:
        return TermKeepChoice::tenMinutes;
    case 28800:
        return TermKeepChoice::eightHours;
    case 86400:
        return TermKeepChoice::day;
    default:
        return TermKeepChoice::oneHour;
    }
}

std::int64_t seconds(TermKeepChoice choice) {
    switch (choice) {
    case TermKeepChoice::off:
        return 0;
    case TermKeepChoice::tenMinutes:
        return 600;
    case TermKeepChoice::oneHour:
        return 3600;
    case TermKeepChoice::eightHours:
        return 28800;
    case TermKeepChoice::day:
        return 86400;
    }
    // Reached only by a value outside the enumeration, such as one made by a cast; it matches the
    // one-hour default above.
    return 3600;
}

namespace {

std::optional<std::int64_t> wholeNumber(const std::string& text) {
    // 18 digits always fit in 64 bits (the largest value has 19), so stoll below cannot overflow
    // and throw. Signs and spaces fail the digit test.
    if (text.empty() || text.size() > 18) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoll(text);
}

} // namespace

HostPreferences::HostPreferences(std::shared_ptr<platform::Defaults> store)
    : HostPreferences(std::move(store), Switches{}) {}

HostPreferences::HostPreferences(std::shared_ptr<platform::Defaults> store, Switches switches)
    : store_(std::move(store)), switches_(std::move(switches)) {}

bool HostPreferences::setting(const std::string& key, bool switchedOff) const {
    // The switch wins over a stored true. Below, a stored value that is not a boolean counts as
    // not stored, so the setting stays on.
    if (switchedOff) return false;
    const auto value = store_->value(key);
    if (value && value->is_boolean()) return value->get<bool>();
    return true;
}

double HostPreferences::graceSeconds() const {
    // Only a number in range counts; NaN, negatives and absurd values fall through to the default.
    auto usable = [](std::optional<double> v) { return v && *v >= 0 && *v <= longestGraceSeconds; };
    // An unusable switch does not end the search: with -5 on the command line a stored 120 still
    // counts, and only without one comes the default of 60.
    if (usable(switches_.grace)) return *switches_.grace;
    const auto stored = store_->value("graceSeconds");
    if (stored && stored->is_number()) {
        const double value = stored->get<double>();
        if (usable(value)) return value;
    }
    return defaultGraceSeconds;
}

TermKeepChoice HostPreferences::terminalKeep() const {
    const auto stored = store_->value("terminalKeep");
    if (stored && stored->is_number_integer()) return termKeepChoice(stored->get<std::int64_t>());
    return termKeepChoice(std::nullopt);
}

bool HostPreferences::blackout() const {
    if (switches_.blackout) return true;
    const auto value = store_->value("blackout");
    return value && value->is_boolean() && value->get<bool>();
}

bool HostPreferences::lockOnEnd() const {
    const auto value = store_->value("lockOnEnd");
    return value && value->is_boolean() && value->get<bool>();
}

std::optional<std::string> HostPreferences::shortcutOnLeave() const {
    const auto value = store_->value("shortcutOnLeave");
    if (value && value->is_string() && !value->get<std::string>().empty()) return value->get<std::string>();
    return std::nullopt;
}

bool HostPreferences::loopbackTest() const {
    if (switches_.loopbackTest) return true;
    const auto value = store_->value("loopbackTest");
    return value && value->is_boolean() && value->get<bool>();
}

std::optional<std::int64_t> HostPreferences::startBitrate() const {
    const auto value = switches_.startBitrate;
    if (!value || !std::isfinite(*value) || *value <= 0) return std::nullopt;
    // Clamped as a double before the cast, because casting a double too large for the integer is
    // undefined. 2,000 becomes 500,000 and 5e9 becomes 1e9.
    return static_cast<std::int64_t>(
        std::clamp(*value, double(lowestStartBitrate), double(highestStartBitrate)));
}

std::optional<HostPreferences::Size> HostPreferences::forcedSize() const {
    const auto& text = switches_.forceSize;
    if (!text) return std::nullopt;
    const auto x = text->find('x');
    if (x == std::string::npos) return std::nullopt;
    const auto width = wholeNumber(text->substr(0, x));
    // Split at the first x, so 1920x1080x2 leaves 1080x2 as the height and is refused as a whole;
    // 10x9000 passes and becomes 64x8192.
    const auto height = wholeNumber(text->substr(x + 1));
    if (!width || !height || *width <= 0 || *height <= 0) return std::nullopt;
    auto side = [](std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, 64, 8192)); };
    return Size{side(*width), side(*height)};
}

std::optional<std::map<std::string, std::int64_t>> HostPreferences::provenBitrates() const {
    const auto stored = store_->value("provenBitrates");
    if (!stored || !stored->is_object()) return std::nullopt;
    std::map<std::string, std::int64_t> out;
    for (auto it = stored->begin(); it != stored->end(); ++it) {
        // One entry of the wrong type discards the whole table, and setProvenBitrate() then starts
        // from an empty one and stores over it.
        if (!it.value().is_number_integer()) return std::nullopt;
        out[it.key()] = it.value().get<std::int64_t>();
    }
    return out;
}

std::optional<std::int64_t> HostPreferences::provenBitrate(const std::string& device,
                                                           const std::string& path) const {
    const auto table = provenBitrates();
    if (!table) return std::nullopt;
    const auto it = table->find(device + "|" + path);
    if (it == table->end()) return std::nullopt;
    return it->second;
}

void HostPreferences::setProvenBitrate(std::int64_t bitrate, const std::string& device,
                                       const std::string& path) {
    auto table = provenBitrates().value_or(std::map<std::string, std::int64_t>{});
    table[device + "|" + path] = bitrate;
    store_->set("provenBitrates", nlohmann::json(table));
}

} // namespace quorvane::host
