#pragma once

// What a staged run of the viewer shows on its home screen in place of a user's hosts: set by the program's
// assembly from its staging switches; a user's run leaves every one off.

namespace quorvane::client::home {

struct HomeAids {
    // Made-up hosts stand in for paired ones: no search of the network runs.
    bool pretendMacs = false;
    // Made-up last screens of those hosts.
    bool pretendLastScreens = false;
    // The first host's status sheet opens by itself.
    bool showMacStatus = false;
    // The pairing panel opens by itself.
    bool showPairing = false;
};

} // namespace quorvane::client::home
