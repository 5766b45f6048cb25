#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvane::client {

// The switches of the staged demonstration: made-up hosts and the made-up answers of their sessions, as the
// command line gives them (ViewerOptions). A user's run has none of them; StagedRun plays them.
struct StagingSwitches {
    // "--pretend-macs" (also scratch mode), how many ("--pretend-mac-count"), the fourth a PC.
    bool pretendMacs = false;
    std::optional<std::int64_t> pretendMacCount;
    bool pretendPC = false;
    // The home screen's staged views: the first host's status sheet, made-up last screens, the pairing panel.
    bool showMacStatus = false;
    bool pretendLastScreens = false;
    bool showPairing = false;
    // In scratch mode, a made-up host held by cable heads the nearby list ("--pretend-cable-mac").
    bool pretendCableMac = false;
    // "--stage": no session dials.
    bool stage = false;
    // Made-up app lists ("--show-apps" also opens the all-apps sheet), pins on the made-up hosts, and a
    // made-up lock period.
    bool showApps = false;
    bool pretendApps = false;
    bool pretendPins = false;
    bool pretendGonePin = false;
    std::optional<double> pretendLocked;
    std::optional<double> pretendLockedAfter;
    bool pretendLockedThroughRetries = false;
    // Made-up answers of any host (MadeUpAnswers): it lets this device watch only; it offers its app list,
    // terminal and picture-quality choices whatever its hello says; text-focus reports, "seconds:state,..."
    // after the first shown session and one when an app opens.
    bool pretendWatchOnly = false;
    bool pretendFullHost = false;
    std::optional<std::string> pretendTextFocus;
    std::optional<std::string> pretendTextFocusOnOpen;
    // Every host counts as taking game controllers (the window's controller parts).
    bool pretendHostTakesController = false;
};

} // namespace quorvane::client
