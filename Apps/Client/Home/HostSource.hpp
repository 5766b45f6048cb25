#pragma once

// How a person gets Quorvane Host onto the computer they want to reach. Every screen of the viewer that tells
// it (the first-run card, the pairing panel) reads these, so the story is one, and changes in one place when
// the way of getting the host does.

namespace quorvane::client::hostsource {

// What to run on that computer; the first-run card copies it.
inline constexpr const char* command = "make run-host";

// The first-run card's steps.
inline constexpr const char* getTitle = "Get Quorvane Host";
inline constexpr const char* getDetail =
    "On the computer you want to reach (Linux with an X11 desktop), in the Quorvane checkout: this builds "
    "Quorvane Host and starts it.";
inline constexpr const char* copyCommand = "Copy the command";
inline constexpr const char* openTitle = "Let it start";
inline constexpr const char* openDetail =
    "It checks what it needs to show the screen, move the pointer and type: the X display, input, and the "
    "sound server; its set-up guide says what is missing.";
inline constexpr const char* pairTitle = "Pair this computer";
inline constexpr const char* pairDetail =
    "It prints a pairing code: paste it below, or pick the computer below when it shows. Later, Pair a "
    "Device\u2026 in Quorvane Host's menu makes a new code.";

// The pairing panel's guidance lines.
inline constexpr const char* pairingGuidance =
    "On the other computer, run make run-host (or quorvane-host --print-pairing-code) in the Quorvane "
    "checkout, then pick it below or paste the code it prints.";
inline constexpr const char* notThereYet =
    "No Quorvane Host on that computer yet? Build it there from the Quorvane checkout: make run-host builds "
    "it and starts it.";

} // namespace quorvane::client::hostsource
