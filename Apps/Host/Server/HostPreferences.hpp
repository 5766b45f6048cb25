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

    // The switches of this run that the server and its sessions read (the program reads its command line
    // once, into its options, and hands these on).
    struct Switches {
        bool tailscaleOnly = false;             // "--tailscale-only": localNetwork is off
        bool sharedDisplay = false;             // "--shared-display": matchClient is off
        bool keepSpeakers = false;              // "--keep-speakers": silenceSpeakers is off
        bool blackout = false;                  // "--blackout": black-out on, not stored
        bool loopbackTest = false;              // "--loopback-test"
        std::optional<double> grace{};          // "--grace SECONDS"
        std::optional<double> startBitrate{};   // "--start-bitrate BITS"
        std::optional<std::string> forceSize{}; // "--force-size WIDTHxHEIGHT"
        bool noInput = false;                   // "--no-input": nothing is posted
        bool nativeSize = false;     // "--native-size": a session never sizes the display to the viewer
        bool noFEC = false;          // "--no-fec"
        bool oldRateControl = false; // "--old-rate-control"
        bool verbose = false;        // "--verbose": a debug line every second
        // "--bottleneck MBITS": the media leave through a simulated link of that speed.
        std::optional<double> bottleneck = std::nullopt;
    };

    explicit HostPreferences(std::shared_ptr<platform::Defaults> store);
    HostPreferences(std::shared_ptr<platform::Defaults> store, Switches switches);

    const std::shared_ptr<platform::Defaults>& store() const { return store_; }
    const Switches& switches() const { return switches_; }

    bool notifyOnConnect() const { return setting("notifyOnConnect"); }
    bool remoteUnlock() const { return setting("remoteUnlock"); }
    bool shareClipboard() const { return setting("shareClipboard"); }
    bool localNetwork() const { return setting("localNetwork", switches_.tailscaleOnly); }
    bool matchClient() const { return setting("matchClient", switches_.sharedDisplay); }
    bool silenceSpeakers() const { return setting("silenceSpeakers", switches_.keepSpeakers); }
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

private:
    // A stored setting that is on unless stored off; `switchedOff` turns it off for this run.
    bool setting(const std::string& key, bool switchedOff = false) const;
    std::optional<std::map<std::string, std::int64_t>> provenBitrates() const;

    std::shared_ptr<platform::Defaults> store_;
    Switches switches_;
};

} // namespace quorvane::host
