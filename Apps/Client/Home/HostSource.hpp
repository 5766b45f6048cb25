#pragma once

// How a person gets Quorvane Host onto the computer they want to reach. Every screen of the viewer that tells
// it (the first-run card, the pairing panel) reads these, so the story is one, and changes in one place when
// the way of getting the host does.

namespace quorvane::client::hostsource {

// What to run on that computer; the first-run card copies it.
inline constexpr const char* command = "make install";

// The first-run card's steps.
inline constexpr const char* getTitle = "Get Quorvane Host";
inline constexpr const char* getDetail =
    "On the computer you want to reach (Linux with an X11 desktop, or GNOME on Wayland), in the Quorvane "
    "checkout: this builds Quorvane and installs it for your user.";
inline constexpr const char* copyCommand = "Copy the command";
inline constexpr const char* openTitle = "Start Quorvane Host";
inline constexpr const char* openDetail =
    "From the applications menu; its icon shows in the tray (without one, start it again for its panel). It "
    "checks what it needs to show the screen, move the pointer and type; its set-up guide says what is missing.";
inline constexpr const char* pairTitle = "Pair this computer";
inline constexpr const char* pairDetail =
    "Choose Pair a Device\u2026 in its panel (click its icon in the tray) and paste the code it shows below, "
    "or pick the computer below when it shows.";

// The pairing panel's guidance lines.
inline constexpr const char* pairingGuidance =
    "On the other computer, start Quorvane Host from the applications menu and choose Pair a Device in its "
    "panel (its icon in the tray), then pick it below or paste the code it shows.";
inline constexpr const char* notThereYet =
    "No Quorvane Host on that computer yet? In the Quorvane checkout there, make install builds and installs "
    "it; then start Quorvane Host from the applications menu.";

} // namespace quorvane::client::hostsource
