#pragma once

#include "QuorvaneKit/Updates/UpdateFeed.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// The update check's rules, free of side effects: when a check is due, how version numbers compare, which
// links may be offered, and how an offer is built and worded.
struct UpdateCheck {
    using WallTime = std::chrono::system_clock::time_point;

    // Whose release the feed is read for; the text is the feed's key. This system's two programs read
    // "linux" ("linuxDesktop": the word linux itself is a macro of the GNU dialect).
    enum class Platform { mac, ios, windows, linuxDesktop };

    // A newer version to tell the user about.
    struct Offer {
        std::string version;
        // Where to get it: always a secure address on the maker's site (see safeLink).
        std::string link;
        // The first line of the release notes, at most 200 characters and an ellipsis.
        std::optional<std::string> notes;
        // The release's minimum system, only when this machine's system is older.
        std::optional<std::string> needsSystem;
        bool operator==(const Offer&) const = default;
    };

    // The maker's site, its version feed and the download section.
    static constexpr const char* makerDomain = "quorvane.app";
    static constexpr const char* feedURL = "https://quorvane.app/version.json";
    static constexpr const char* downloadPage = "https://quorvane.app/download";
    // A day between automatic checks.
    static constexpr double interval = 86400;
    static constexpr std::size_t notesCharacters = 200;
    static constexpr std::size_t maxLinkBytes = 2048;

    // The word for a platform's own system in the feed's terms ("macOS", "iOS", "Windows", "Linux"). The
    // programs of this system name the running system instead (SystemRelease).
    static const char* systemName(Platform platform);

    // 1 to 4 dot-separated pieces of 1 to 6 ASCII digits; none for any other text.
    static std::optional<std::vector<std::uint32_t>> readVersion(std::string_view text);
    // a names a later version than b; false when either is unreadable. Missing pieces count as 0.
    static bool isNewer(std::string_view a, std::string_view b);
    // True with no last check, a last check in the future (the clock was set back), or one a day old.
    static bool isDue(std::optional<WallTime> lastChecked, WallTime now);
    // The offer the feed makes to an app of this platform at `running` on a system at `system`.
    static std::optional<Offer> offer(const UpdateFeed& feed, Platform platform, std::string_view running,
                                      std::string_view system);
    // The link itself when it is an https address on the maker's site (or its "www" name); else the
    // download page.
    static std::string safeLink(const std::optional<std::string>& link);
    // The first non-empty line of release notes, trimmed and held to 200 characters; none when nothing
    // is left.
    static std::optional<std::string> firstLine(std::string_view notes);
    // The user's sentence: "Quorvane 1.1 is available." or, when the offer needs a newer system,
    // "Quorvane 1.1 is out, but it needs <system> 13 or later.".
    static std::string sentence(const Offer& offer, std::string_view systemName);
    // The title of the offer's link: "Get it from quorvane.app", or "See quorvane.app" when it needs a newer
    // system.
    static std::string linkTitle(const Offer& offer);
};

std::string_view toString(UpdateCheck::Platform platform);
bool parse(std::string_view text, UpdateCheck::Platform& out);

// The running Linux system as its os-release file names it: NAME ("Debian GNU/Linux") and VERSION_ID ("12").
struct SystemRelease {
    std::string name = "Linux";
    // Empty when the file names no version in the feed's number form (a rolling release): then no release
    // is ever said to need a newer system.
    std::string version;

    static SystemRelease parse(std::string_view osRelease);
    // /etc/os-release, else /usr/lib/os-release; "Linux" with no version when neither can be read.
    static SystemRelease read(const std::filesystem::path& file = {});
};

} // namespace quorvane
