#pragma once

// What a paired device may do beyond watching: seven switches per device, the acts a device can ask of a
// host, and the verdict for an act given the switches and the Mac's present state. Pure values.

#include "QuorvaneKit/Base/JsonValue.hpp"
#include "QuorvaneKit/Protocol/Kinds.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

struct DevicePermissions {
    // In switch order; this order is also the order of `withheld` and of the host's permission menu.
    enum class Kind { control, clipboardFromMac, clipboardToMac, filesToMac, filesFromMac, sound, terminal };
    static constexpr std::array<Kind, 7> allCases{
        Kind::control, Kind::clipboardFromMac, Kind::clipboardToMac, Kind::filesToMac, Kind::filesFromMac,
        Kind::sound,   Kind::terminal};

    bool control = true;
    bool clipboardFromMac = true;
    bool clipboardToMac = true;
    bool filesToMac = true;
    bool filesFromMac = true;
    bool sound = true;
    bool terminal = true;

    DevicePermissions() = default;
    DevicePermissions(bool control, bool clipboardFromMac, bool clipboardToMac, bool filesToMac,
                      bool filesFromMac, bool sound, bool terminal);
    static DevicePermissions all(bool on);
    static const DevicePermissions everything;
    static const DevicePermissions watchOnly;

    // The switches named in a word list ("control, sound", "watch", "everything"); nothing for an unknown
    // word.
    static std::optional<DevicePermissions> fromList(std::string_view list);

    bool& operator[](Kind kind);
    bool operator[](Kind kind) const;

    bool watchesOnly() const { return !control; }
    std::vector<Kind> withheld() const;
    // Every switch that is on in `other` is on here too.
    bool covers(const DevicePermissions& other) const;

    // All seven keys are written; a missing or null key reads as on, anything but a truth value fails.
    json::Value toJson() const;
    static DevicePermissions fromJson(const json::Value& value);

    bool operator==(const DevicePermissions&) const = default;
};

std::string_view toString(DevicePermissions::Kind kind);
bool parse(std::string_view text, DevicePermissions::Kind& out);

enum class DeviceAct {
    input,
    systemAction,
    dockAction,
    dockList,
    ownDock,
    apps,
    lockMac,
    clipboardFromMac,
    clipboardToMac,
    filesConnection,
    filesToMac,
    filesFromMac,
    terminalConnection,
    startShell,
    sound,
    secondDisplay,
    windowFrame,
    windowList,
    windowAction,
    appMenus,
    gameController,
    privacyMode,
    endOfSession,
    presence,
};

std::string_view toString(DeviceAct act);
bool parse(std::string_view text, DeviceAct& out);

enum class DeviceVerdict { allowed, notAllowed, locked, switchedOff };

std::string_view toString(DeviceVerdict verdict);
bool parse(std::string_view text, DeviceVerdict& out);

struct MacConditions {
    bool locked = false;
    bool clientMayUnlock = false;
    bool shareClipboard = true;
    bool operator==(const MacConditions&) const = default;
};

struct DeviceRules {
    enum class WhenLocked { allowed, ifClientMayUnlock, never };

    static constexpr std::string_view filesRefused = "files-off";
    static constexpr std::string_view terminalRefused = "terminal-off";
    static constexpr std::string_view lockRefused = "lock-off";
    static constexpr std::string_view secondDisplayRefused = "second-display-off";
    static constexpr std::string_view secondDisplayLocked = "second-display-locked";

    // Any one of these switches lets the act happen; empty when it needs none.
    static std::vector<DevicePermissions::Kind> needs(DeviceAct act);
    static WhenLocked whenLocked(DeviceAct act);
    static DeviceVerdict verdict(DeviceAct act, const DevicePermissions& permissions,
                                 const MacConditions& mac);
    static std::string sentence(DevicePermissions::Kind kind, const KindText& hostKind = std::nullopt);
};

} // namespace quorvane
