/*
 * Converts the version feed between JSON and its releases. The readers report trouble by throwing,
 * and parse() is where a throw becomes none, so a direct caller of fromJson() must be ready to
 * catch.
 */
#include "QuorvaneKit/Updates/UpdateFeed.hpp"

#include "QuorvaneKit/Base/Json.hpp"

namespace quorvane {

json::Value UpdateFeed::Release::toJson() const {
    return json::ObjectWriter()
        .set("version", version)
        .set("url", url)
        .set("minimumSystem", minimumSystem)
        .set("notes", notes)
        .done();
}

// Only the version is demanded: {"version": "1.1"} is a whole release, with the other three
// members left empty.
UpdateFeed::Release UpdateFeed::Release::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    Release out;
    out.version = r.required<std::string>("version");
    out.url = r.optional<std::string>("url");
    out.minimumSystem = r.optional<std::string>("minimumSystem");
    out.notes = r.optional<std::string>("notes");
    return out;
}

// Absent releases are left out instead of written as null, so reading the result back finds no
// member to parse.
json::Value UpdateFeed::toJson() const {
    json::Value out = json::Value::object();
    if (mac) out["mac"] = mac->toJson();
    if (ios) out["ios"] = ios->toJson();
    if (windows) out["windows"] = windows->toJson();
    if (linux_) out["linux"] = linux_->toJson();
    return out;
}

UpdateFeed UpdateFeed::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    UpdateFeed out;
    if (const auto* v = r.find("mac")) out.mac = Release::fromJson(*v);
    if (const auto* v = r.find("ios")) out.ios = Release::fromJson(*v);
    if (const auto* v = r.find("windows")) {
        try {
            // The assignment happens after the whole release was read, so a throw leaves the
            // member empty, never half filled.
            out.windows = Release::fromJson(*v);
        } catch (const std::exception&) {
            // Another program's release; what it holds does not spoil the rest.
        }
    }
    if (const auto* v = r.find("linux")) {
        try {
            out.linux_ = Release::fromJson(*v);
        } catch (const std::exception&) {
            // A release this machine cannot read is no offer; the rest of the feed stays as it was read.
        }
    }
    return out;
}

std::optional<UpdateFeed> UpdateFeed::parse(ByteView bytes) {
    // Checked before parsing, so an oversized answer costs no JSON work; exactly 65536 bytes still
    // pass.
    if (bytes.size() > maxBytes) return std::nullopt;
    try {
        return fromJson(json::parse(bytes));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace quorvane
