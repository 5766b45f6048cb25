#pragma once

// The kind words a host and a device say of themselves in the handshake. They come from the network (and
// from storage written from it), so every use goes through the cleaning here.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane {

using KindText = std::optional<std::string>;

struct HostKind {
    static constexpr std::string_view mac = "mac";
    static constexpr std::string_view pc = "pc";

    // How the viewer's words name the host mid-sentence: "computer", whatever its kind (the wire's "pc" is
    // a Linux desktop here, and nobody calls theirs a PC).
    static std::string word(const KindText& kind);
    // The same word at the start of a sentence or in a title: "Computer".
    static std::string title(const KindText& kind);
    // The host as the subject of a sentence the viewer shows: "That computer" (where "this computer" would
    // read as the viewer's own).
    static std::string subject(const KindText& kind);
    static bool isPC(const KindText& kind);
    // A valid kind word; anything missing or malformed is "mac".
    static std::string resolve(const KindText& kind);
    // The hosts together: "computers".
    static std::string plural(const std::vector<KindText>& kinds);
    // The kind to store after a host said `said`, or nothing when the stored kind stays.
    static KindText learned(const KindText& stored, const KindText& said);
    static std::string noPicture(const std::string& hostName, const KindText& kind);
};

struct DeviceKind {
    static constexpr std::string_view iphone = "iphone";
    static constexpr std::string_view ipad = "ipad";
    static constexpr std::string_view mac = "mac";
    static constexpr std::string_view pc = "pc";

    static constexpr std::size_t longestName = 60;

    // The lower-cased word when it is 1 to 16 letters a to z, else nothing.
    static KindText clean(const KindText& kind);
    static std::string guess(const std::string& name);
    static std::string resolve(const KindText& kind, const std::string& name);
    // A device's name fit to show and store: no control, format or separator characters (the zero width
    // joiner stays so emoji sequences survive), trimmed, at most 60 characters.
    static std::string cleanName(std::string_view name);
    // The (name, kind) to store after a device said its name and kind, or nothing when nothing changed.
    static std::optional<std::pair<std::string, KindText>> refreshed(const std::string& storedName,
                                                                     const KindText& storedKind,
                                                                     const std::string& saidName,
                                                                     const KindText& saidKind);
};

} // namespace quorvane
