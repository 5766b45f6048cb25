#pragma once

// Every queue of quorvane-host, made once in main and handed down; no component makes a queue of its own.
// Each is a serial queue with one thread named after its label. Besides these run Qt's own threads, the one
// socket event loop (platform::EventLoop), the sound server's and the accessibility bus's client threads,
// and the blocking readers of the X server's events, the capture, evdev and /dev/uhid inside their platform
// units.
//
//   main                        Qt's event loop: the model, the X clipboard, cursor shapes, black-out
//   quorvane.host               the server: listeners, handshakes, pairing, admission
//   quorvane.host.background    the server's blocking reads (the Tailscale tool)
//   quorvane.session            the session: its life, control dispatch, input, sending media
//   quorvane.capture            capture streams: starting, replacing, stopping, and the pictures' arrival
//   quorvane.pacer              the pacer: when the next picture goes to the encoder
//   quorvane.encode             every use of the video encoder
//   quorvane.audio              sound capture and Opus
//   quorvane.audio.start        waiting for the sound server when sound starts
//   quorvane.cursor             the pointer's position ticks
//   quorvane.clipboard          the clipboard watcher's state
//   quorvane.clipboard.read     reading the clipboard
//   app.quorvane.host.keyrepeat      key repeats of held keys
//   app.quorvane.host.hot-corners    hot-corner dwells
//   app.quorvane.host.pointer-hold   whether the app in front holds the pointer
//   quorvane.gamepads           virtual game pads
//   quorvane.textfocus          the text field in focus
//   quorvane.passwordprompt     password prompts on the screen
//   quorvane.macstatus          this computer's status readings
//   quorvane.power              holding the display and the system awake
//   quorvane.speakers           the sound server's stream events (silencing the speakers)
//   quorvane.host.windows       the windows' blocking work: the set-up guide's probes, the password check
//   app.quorvane.host.files     every files connection's intake: receiving, listing, sending fetched files
//   app.quorvane.host.files.search  name searches: the walk of the folders a device may see
//   app.quorvane.host.files.send    sealing what the files connections send, beside the intake's reading
//   pty-shell                   the terminals' shells: their input, output and exits
//   quorvane.apps               the installed apps: scans, icons and opening
//   quorvane.windowbar          the session's window bar: the window list, pictures and acts
//   quorvane.updates            the update check's fetch of the version feed (or read of a test feed)

#include "Platform/Dispatch.hpp"

#include <memory>

namespace quorvane::host {

struct HostThreads {
    using Queue = std::shared_ptr<platform::DispatchQueue>;
    std::shared_ptr<platform::DispatchQueue> main;
    Queue server;
    Queue background;
    Queue session;
    Queue capture;
    Queue pacer;
    Queue encode;
    Queue audio;
    Queue audioStart;
    Queue cursor;
    Queue clipboard;
    Queue clipboardRead;
    Queue keyRepeat;
    Queue hotCorners;
    Queue pointerHold;
    Queue gamepads;
    Queue textFocus;
    Queue passwordPrompt;
    Queue macStatus;
    Queue power;
    Queue speakers;
    Queue windows;
    Queue files;
    Queue filesSearch;
    Queue filesSend;
    Queue terminals;
    Queue apps;
    Queue windowBar;
    Queue menuReader;
    Queue windowAsks;
    Queue windowFill;
    Queue updates;

    // The queues above around the program's main queue.
    static HostThreads make(std::shared_ptr<platform::DispatchQueue> main);
};

} // namespace quorvane::host
