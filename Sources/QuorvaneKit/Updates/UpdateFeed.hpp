#pragma once

#include "Platform/Bytes.hpp"
#include "QuorvaneKit/Base/JsonValue.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace quorvane {

// The maker's version feed: one small JSON object naming the newest release of each kind of app. Unknown keys
// are ignored; every member is optional.
struct UpdateFeed {
    // More than this is not a version file.
    static constexpr std::size_t maxBytes = 65536;

    struct Release {
        std::string version;
        std::optional<std::string> url;
        std::optional<std::string> minimumSystem;
        std::optional<std::string> notes;

        json::Value toJson() const;
        static Release fromJson(const json::Value& value);
        bool operator==(const Release&) const = default;
    };

    // "mac": the other system's two desktop programs.
    std::optional<Release> mac;
    // "ios": the touch client; "windows": the Windows host. Neither is part of this system.
    std::optional<Release> ios;
    std::optional<Release> windows;
    // "linux": the two programs of this system (both read this member; without it nothing is offered).
    std::optional<Release> linux_;

    json::Value toJson() const;
    // A present "mac" or "ios" member that is not a release makes the feed unreadable; a bad "windows" or
    // "linux" member counts as absent.
    static UpdateFeed fromJson(const json::Value& value);
    bool operator==(const UpdateFeed&) const = default;

    // The feed in an answer's bytes; none when there are more than maxBytes or they are not a feed.
    static std::optional<UpdateFeed> parse(ByteView bytes);
};

} // namespace quorvane
