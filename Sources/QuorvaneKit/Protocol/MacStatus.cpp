/*
 * Turns a host's health record into JSON and back, and keeps its figures, texts and size within
 * bounds. Reading from JSON checks only the kind of each field; sanitized checks the ranges and
 * builds a fresh record from what passes. For sending, fitted sheds content until the JSON is
 * small enough and padded fills it up to a set length, in that order, since fitted would otherwise
 * drop names to make room for spaces. Freshness adds the record's own age to the time since it
 * arrived. LocalUse stands apart and keeps state between readings to work out when someone last
 * used the machine itself.
 */
#include "QuorvaneKit/Protocol/MacStatus.hpp"

#include "Platform/Text.hpp"
#include "QuorvaneKit/Base/Json.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane {

namespace {

bool finite(double v) {
    return std::isfinite(v);
}

// The low bound is allowed and the upper one is not. The finite check is needed because NaN
// compares false with both bounds and would otherwise pass.
std::optional<double> inRange(std::optional<double> v, double low, double below) {
    if (!v || !finite(*v) || *v < low || *v >= below) return std::nullopt;
    return v;
}

// Controls, format characters and line breaks go; blanks and tabs are trimmed at the ends.
std::optional<std::string> cleanText(const std::optional<std::string>& text, std::size_t longest) {
    if (!text) return std::nullopt;
    using platform::Text::Category;
    std::vector<char32_t> kept;
    for (char32_t c : platform::Text::scalars(*text)) {
        const auto cat = platform::Text::category(c);
        if (cat == Category::control || cat == Category::format || cat == Category::lineSeparator ||
            cat == Category::paragraphSeparator)
            continue;
        kept.push_back(c);
    }
    auto blank = [](char32_t c) {
        return c == U'\t' || platform::Text::category(c) == platform::Text::Category::spaceSeparator;
    };
    auto first = std::find_if_not(kept.begin(), kept.end(), blank);
    // The backward search stops at first, so text made up of blanks gives an empty range and not a
    // reversed one.
    auto last = std::find_if_not(kept.rbegin(), std::make_reverse_iterator(first), blank);
    std::string out = platform::Text::prefixCharacters(
        platform::Text::fromScalars(std::vector<char32_t>(first, last.base())), longest);
    if (out.empty()) return std::nullopt;
    return out;
}

// Measures by writing the whole record, so quotes and escapes are counted. When writing fails
// there is no size, which makes fitted give nothing and padded return its copy without padding.
std::optional<std::size_t> encodedSize(const MacStatus& status) {
    try {
        return json::write(status.toJson()).size();
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
}

// A decoding error ends here and costs just this one field, which is how fromJson keeps the good
// fields of a partly bad record.
template <class T> std::optional<T> lenient(const json::Value& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    try {
        return json::decode<T>(*it);
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
}

double elapsedSeconds(WallClock::time_point receivedAt, WallClock::time_point now) {
    return std::chrono::duration<double>(now - receivedAt).count();
}

} // namespace

MacStatus MacStatus::sanitized() const {
    MacStatus out;
    // A share slightly over 1 is pulled back to 1 and anything above 1.05 is dropped: 1.03 becomes
    // 1, 1.2 is left out, and 0.12345 is kept as 0.123.
    if (busy && finite(*busy) && *busy >= 0 && *busy <= 1.05)
        out.busy = std::round(std::min(*busy, 1.0) * 1000) / 1000;
    // Used memory is kept only beside a valid total and is capped at it.
    if (auto total = inRange(memoryTotal, 1e8, 1e16)) {
        out.memoryTotal = std::round(*total);
        if (memoryUsed && finite(*memoryUsed) && *memoryUsed >= 0)
            out.memoryUsed = std::round(std::min(*memoryUsed, *total));
    }
    if (memoryPressure && *memoryPressure >= 0 && *memoryPressure <= 2) out.memoryPressure = memoryPressure;
    // The power word depends on the battery figure: without a valid charge it is dropped, even if
    // it is one of the three known words.
    if (battery && finite(*battery) && *battery >= 0 && *battery <= 1.05) {
        out.battery = std::round(std::min(*battery, 1.0) * 100) / 100;
        if (power && (*power == charging || *power == plugged || *power == onBattery)) out.power = power;
    }
    if (auto up = inRange(secondsUp, 0, 3.2e9)) out.secondsUp = std::round(*up);
    if (auto idle = inRange(secondsIdle, 0, 3.2e9)) out.secondsIdle = std::round(*idle);
    out.displayAsleep = displayAsleep;
    out.inUseBy = cleanText(inUseBy, 60);
    if (out.inUseBy) out.inUseByAsker = inUseByAsker;
    out.hostVersion = cleanText(hostVersion, 24);
    if (apps) {
        out.apps.emplace();
        for (const auto& name : *apps) {
            // The limit counts names that survived cleaning, so names that clean to nothing use up
            // no places.
            if (out.apps->size() == mostApps) break;
            if (auto cleaned = cleanText(name, longestAppName)) out.apps->push_back(std::move(*cleaned));
        }
    }
    const auto kept =
        out.apps ? std::optional<std::int64_t>(static_cast<std::int64_t>(out.apps->size())) : std::nullopt;
    // The count may be larger than the list but not smaller: with 30 names kept, a claimed 12
    // becomes 30 and a claimed 45 stays. A missing or out of range count falls back to the length
    // of the list, or to nothing when there is no list.
    if (!appCount || *appCount < 0 || *appCount > 10000)
        out.appCount = kept;
    else
        out.appCount = kept ? std::max(*appCount, *kept) : appCount;
    if (auto a = inRange(age, 0, 1e6)) out.age = std::round(*a * 10) / 10;
    return out;
}

std::optional<MacStatus> MacStatus::fitted(std::size_t maxBytes) const {
    MacStatus out = *this;
    const bool hasNames = inUseBy || hostVersion;
    bool namesCleared = false;
    // Each pass drops one app name, clears the names once or returns, so the loop ends. appCount
    // is left alone and still gives the full number after the list is cut.
    for (;;) {
        const auto size = encodedSize(out);
        if (!size) return std::nullopt;
        if (*size <= maxBytes) return out;
        if (out.apps && !out.apps->empty()) {
            out.apps->pop_back();
        } else if (hasNames && !namesCleared) {
            out.inUseBy.reset();
            out.inUseByAsker.reset();
            out.hostVersion.reset();
            namesCleared = true;
        } else {
            return std::nullopt;
        }
    }
}

MacStatus MacStatus::padded(std::size_t size) const {
    MacStatus out = *this;
    // An earlier pad has to go before measuring, or its length would count as content.
    out.pad.reset();
    const auto n = encodedSize(out);
    if (!n) return out;
    // The key, colon and quotes of pad take 8 bytes, and a comma makes it 9 when another field is
    // present; an empty object is 2 bytes and needs no comma. For a size of 100 and 50 bytes of
    // JSON, 41 spaces are added: 50 + 9 + 41.
    const std::size_t wrapping = *n >= 3 ? padWrapping : padWrapping - 1;
    if (size >= *n + wrapping) out.pad = std::string(size - *n - wrapping, ' ');
    return out;
}

bool MacStatus::isFresh(WallClock::time_point receivedAt, WallClock::time_point now) const {
    const double elapsed = elapsedSeconds(receivedAt, now);
    // The wall clock can be set back after the record arrived. Less than 5 seconds of that counts
    // as no time passed; 5 or more makes the record stale.
    if (std::isnan(elapsed) || elapsed <= -5) return false;
    // A record that was already 20 seconds old on arrival stays fresh for 40 more.
    return std::max(elapsed, 0.0) + age.value_or(0) <= freshFor;
}

double MacStatus::secondsOld(WallClock::time_point receivedAt, WallClock::time_point now) const {
    return age.value_or(0) + std::max(elapsedSeconds(receivedAt, now), 0.0);
}

json::Value MacStatus::toJson() const {
    json::ObjectWriter w;
    w.set("busy", busy)
        .set("memoryUsed", memoryUsed)
        .set("memoryTotal", memoryTotal)
        .set("memoryPressure", memoryPressure)
        .set("battery", battery)
        .set("power", power)
        .set("secondsUp", secondsUp)
        .set("displayAsleep", displayAsleep)
        .set("inUseBy", inUseBy)
        .set("inUseByAsker", inUseByAsker)
        .set("hostVersion", hostVersion)
        .set("apps", apps)
        .set("appCount", appCount)
        .set("secondsIdle", secondsIdle)
        .set("age", age)
        .set("pad", pad);
    return w.done();
}

MacStatus MacStatus::fromJson(const json::Value& v) {
    MacStatus out;
    // Anything but an object gives an empty record. The pad key is not read, so received padding
    // is not kept.
    if (!v.is_object()) return out;
    out.busy = lenient<double>(v, "busy");
    out.memoryUsed = lenient<double>(v, "memoryUsed");
    out.memoryTotal = lenient<double>(v, "memoryTotal");
    out.memoryPressure = lenient<int>(v, "memoryPressure");
    out.battery = lenient<double>(v, "battery");
    out.power = lenient<std::string>(v, "power");
    out.secondsUp = lenient<double>(v, "secondsUp");
    out.displayAsleep = lenient<bool>(v, "displayAsleep");
    out.inUseBy = lenient<std::string>(v, "inUseBy");
    out.inUseByAsker = lenient<bool>(v, "inUseByAsker");
    out.hostVersion = lenient<std::string>(v, "hostVersion");
    out.apps = lenient<std::vector<std::string>>(v, "apps");
    out.appCount = lenient<std::int64_t>(v, "appCount");
    out.secondsIdle = lenient<double>(v, "secondsIdle");
    out.age = lenient<double>(v, "age");
    return out;
}

void LocalUse::read(double idle, std::uint64_t now, std::uint64_t awake,
                    std::optional<std::uint64_t> postedAt) {
    if (!std::isfinite(idle) || idle < 0) return;
    // The cap keeps the product at 3.2e18, which fits in 64 bits; converting a double too large
    // for the type is undefined.
    const auto idleNs = static_cast<std::uint64_t>(std::min(idle, 3.2e9) * 1e9);
    const auto previous = lastAwake;
    // Stored before the tests below, so a reading they turn down still starts the next interval.
    lastAwake = awake;
    if (previous) {
        // Input is new only if it came after the previous reading. With 10 awake seconds between
        // readings, an idle time of 3 means input within that span, while 15 points to input
        // before it. The last test keeps the subtraction below from wrapping.
        if (!(awake > *previous && awake - *previous > idleNs && now >= idleNs)) return;
    } else if (!(idle >= 120 && now >= idleNs)) {
        // With no earlier reading to compare against, only an idle time of at least two minutes is
        // accepted.
        return;
    }
    const std::uint64_t candidate = now - idleNs;
    // Input is put down to this host when its last post is no more than one second before the
    // candidate, or later. For a candidate at 50 s, a post at 49.5 s rules it out and one at 48 s
    // does not. The first test covers candidates so small that taking off the tolerance would
    // wrap.
    if (postedAt && (candidate <= tolerance || *postedAt >= candidate - tolerance)) return;
    if (lastAt && *lastAt >= candidate) return;
    lastAt = candidate;
}

std::optional<double> LocalUse::secondsIdle(std::uint64_t at) const {
    // A stored time later than the one asked about gives nothing, since the unsigned difference
    // would wrap.
    if (!lastAt || *lastAt > at) return std::nullopt;
    return static_cast<double>(at - *lastAt) / 1e9;
}

} // namespace quorvane
