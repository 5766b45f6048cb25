#pragma once

// The messages that open and close a session (hello, its acknowledgement or refusal, bye) and the pings
// that measure the round trip between them.

#include "Platform/Bytes.hpp"
#include "QuorvaneKit/Base/JsonValue.hpp"
#include "QuorvaneKit/Protocol/Capabilities.hpp"
#include "QuorvaneKit/Protocol/Permissions.hpp"
#include "QuorvaneKit/Protocol/SessionChoices.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvane {

// Client → host, the first message of a session. The comments give what the host assumes for an absent key.
struct Hello {
    std::uint16_t version = 0;
    Capabilities capabilities;
    std::string clientName;
    std::int64_t viewportWidth = 0;
    std::int64_t viewportHeight = 0;
    double scale = 2;
    std::int64_t fps = 0;
    std::optional<std::int64_t> scalePercent;         // 100
    std::optional<bool> cursorInVideo;                // true: the host draws the cursor into the picture
    std::optional<bool> audio;                        // true
    std::optional<bool> chroma444;                    // false
    std::optional<std::int64_t> maxBitrate;           // no limit; 0 or less is no limit too
    std::optional<bool> favourSharp;                  // false
    std::optional<bool> secondDisplay;                // false
    std::optional<MoreCapabilities> moreCapabilities; // empty
    std::optional<SessionChoices> sessionChoices;     // the host's own settings
    std::optional<bool> ownDisplay;                   // false

    MoreCapabilities moreCaps() const { return moreCapabilities.value_or(MoreCapabilities{}); }
    std::int64_t scalePercentOrDefault() const { return scalePercent.value_or(100); }
    bool wantsCursorInVideo() const { return cursorInVideo.value_or(true); }
    // Sound also needs the audio capability; the hello's key alone does not ask for it.
    bool wantsAudio() const { return audio.value_or(true) && capabilities.contains(Capabilities::audio); }
    bool wantsChroma444() const { return chroma444.value_or(false); }
    std::optional<std::int64_t> bitrateLimit() const;

    bool operator==(const Hello&) const = default;
    json::Value toJson() const;
    static Hello fromJson(const json::Value& value);
};

// Host → client, the answer that admits a session. The host writes every optional key but "secondDisplay",
// which it writes only as true.
struct HelloAck {
    std::uint16_t version = 0;
    Capabilities capabilities;
    std::string hostName;
    std::uint64_t sessionToken = 0;
    std::uint16_t mediaPort = 0;
    // How the session travels ("local network", "Tailscale, direct", ...); a session from the host's own
    // machine carries the fixed wire value `ownMachinePath`, which users read as `shownPath` says.
    std::string path;
    std::optional<bool> inputAllowed;
    // Secrets: never log them.
    std::optional<Bytes> mediaKeyToHost;
    std::optional<Bytes> mediaKeyToClient;
    std::optional<DevicePermissions> permissions;
    std::optional<bool> secondDisplay;
    std::optional<MoreCapabilities> moreCapabilities;
    std::optional<SessionChoices> sessionChoices;

    static constexpr std::size_t mediaKeyLength = 32;
    static constexpr const char* ownMachinePath = "this Mac";

    // The path in this computer's words: the own-machine value reads "this computer".
    static std::string shownPath(const std::string& path) {
        return path == ownMachinePath ? std::string("this computer") : path;
    }

    MoreCapabilities moreCaps() const { return moreCapabilities.value_or(MoreCapabilities{}); }
    // Both media keys present and of the length the sealer needs; the keys come from the peer, so their
    // length is checked before any sealer is made from them.
    bool hasMediaKeys() const;
    // What the client tells its user about an acknowledgement of another version.
    static std::string versionMismatchText(const std::string& host);

    bool operator==(const HelloAck&) const = default;
    json::Value toJson() const;
    static HelloAck fromJson(const json::Value& value);
};

// Host → client: the session is refused; the host closes the connection after it.
struct Reject {
    std::string reason;
    std::string detail;

    static constexpr const char* version = "version";
    static constexpr const char* error = "error";
    static constexpr const char* asleep = "asleep";
    static constexpr const char* secondDisplayLocked = "second-display-locked";
    static constexpr const char* secondDisplayOff = "second-display-off";
    static constexpr const char* inUse = "in-use";
    static constexpr const char* codec = "codec";

    static Reject versionMismatch(std::uint16_t hostVersion, std::uint16_t clientVersion);
    // Sent unsealed to a device that still speaks the old unsecured protocol.
    static Reject needsPairing();
    static Reject unknownPath();
    static Reject lockedForSecondDisplay();
    static Reject watchOnlySecondDisplay();
    static Reject inUseBy(const std::string& connectedDevice);

    // The client's sentence for its user.
    std::string userText(const std::string& host) const;

    bool operator==(const Reject&) const = default;
    json::Value toJson() const;
    static Reject fromJson(const json::Value& value);
};

// Either side: the session ends; the sender closes the connection after it.
struct Bye {
    std::string reason;
    std::string detail;

    static constexpr const char* clientQuit = "client-quit";
    static constexpr const char* hostQuit = "host-quit";
    static constexpr const char* hostStopped = "host-stopped";
    static constexpr const char* endedAtMac = "ended-at-mac";
    static constexpr const char* unpaired = "unpaired";
    static constexpr const char* takeover = "takeover";
    static constexpr const char* clientSilent = "client-silent";
    static constexpr const char* noScreenPermission = "no-screen-permission";
    static constexpr const char* error = "error";

    static constexpr const char* disconnectedAtMac = "Disconnected from the computer.";
    static constexpr const char* sharingStopped = "Sharing was stopped on the computer.";
    static constexpr const char* secondDisplayWithdrawn =
        "This computer no longer lets this device be a second display.";
    static constexpr const char* endedAtMacDetail = "The session was ended at the computer.";

    static Bye noScreenPermissionBecause(const std::string& error);
    static Bye secondDisplayFailed(const std::string& error);
    // The bye to a replaced device, naming the newcomer so that the replaced one's user can tell the two
    // apart: by its name, and where that name is the replaced device's own, by where it connects from.
    static Bye takenOverBy(const std::string& name, const std::string& address, bool sameName,
                           bool sameDevice);

    // The client's sentence for its user.
    std::string userText(const std::string& host) const;
    // Only a host that stopped hearing the client leaves the session lost, so the client may dial again on
    // its own; every other bye is a deliberate end.
    bool leavesSessionLost() const { return reason == clientSilent; }

    bool operator==(const Bye&) const = default;
    json::Value toJson() const;
    static Bye fromJson(const json::Value& value);
};

// Client → host.
struct Ping {
    std::uint32_t seq = 0;
    std::uint64_t clientMicros = 0;

    bool operator==(const Ping&) const = default;
    json::Value toJson() const;
    static Ping fromJson(const json::Value& value);
};

// Host → client: the ping's numbers echoed with the host's clock reading.
struct Pong {
    std::uint32_t seq = 0;
    std::uint64_t clientMicros = 0;
    std::uint64_t hostMicros = 0;

    static Pong answering(const Ping& ping, std::uint64_t hostMicros) {
        return Pong{ping.seq, ping.clientMicros, hostMicros};
    }

    bool operator==(const Pong&) const = default;
    json::Value toJson() const;
    static Pong fromJson(const json::Value& value);
};

} // namespace quorvane
