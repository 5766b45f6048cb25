#pragma once

#include "Platform/Defaults.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::host {

// How long a terminal shell is kept after its device drops off.
enum class TermKeepChoice { off, tenMinutes, oneHour, eightHours, day };
// Whole seconds as stored: 0, 600, 28800 and 86400 are their choices; anything else is one hour.
TermKeepChoice termKeepChoice(std::optional<std::int64_t> stored);
std::int64_t seconds(TermKeepChoice choice);

// The host's settings as the user set them, with the command-line switches of automated and test runs laid
// over some of them. Every read goes to the store, so a change is seen by the next reader.
class HostPreferences {
public:
    static constexpr double defaultGraceSeconds = 60;
    // A virtual display is never kept longer than a day after a session.
    static constexpr double longestGraceSeconds = 86400;

    HostPreferences(std::shared_ptr<platform::Defaults> store, std::vector<std::string> arguments);

    const std::shared_ptr<platform::Defaults>& store() const { return store_; }
    const std::vector<std::string>& arguments() const { return arguments_; }

    bool notifyOnConnect() const { return setting("notifyOnConnect"); }
    bool remoteUnlock() const { return setting("remoteUnlock"); }
    bool shareClipboard() const { return setting("shareClipboard"); }
    bool localNetwork() const { return setting("localNetwork", "--tailscale-only"); }
    bool matchClient() const { return setting("matchClient", "--shared-display"); }
    bool silenceSpeakers() const { return setting("silenceSpeakers", "--keep-speakers"); }
    bool followClient() const { return setting("followClient"); }
    // Seconds; a switch or stored value that is not a finite number from 0 to a day gives the default.
    double graceSeconds() const;
    TermKeepChoice terminalKeep() const;

    bool blackout() const;
    bool lockOnEnd() const;
    std::optional<std::string> shortcutOnLeave() const;
    bool loopbackTest() const;

    // "--start-bitrate" followed by bits per second, kept within what a session can send.
    std::optional<std::int64_t> startBitrate() const;
    static constexpr std::int64_t lowestStartBitrate = 500'000;
    static constexpr std::int64_t highestStartBitrate = 1'000'000'000;
    // "--force-size" followed by WIDTHxHEIGHT, each side 64 to 8192 pixels.
    struct Size {
        int width = 0;
        int height = 0;
        bool operator==(const Size&) const = default;
    };
    std::optional<Size> forcedSize() const;

    std::optional<std::int64_t> provenBitrate(const std::string& device, const std::string& path) const;
    void setProvenBitrate(std::int64_t bitrate, const std::string& device, const std::string& path);

    bool hasSwitch(const std::string& name) const;
    // The argument after the first occurrence of the switch.
    std::optional<std::string> switchValue(const std::string& name) const;

private:
    bool setting(const std::string& key, const char* switchName = nullptr) const;
    std::optional<std::map<std::string, std::int64_t>> provenBitrates() const;

    std::shared_ptr<platform::Defaults> store_;
    std::vector<std::string> arguments_;
};

} // namespace quorvane::host
