#pragma once

// Every queue of quorvane-host: made once in main, handed down, and this the one list of them. Each is a
// serial queue with one thread named after its label (main is Qt's own thread). A queue is its own when its
// work runs at the same time as the others' for a reason: a picture, a sound packet or a key must not wait
// for it, or it waits on something outside the program (a blocking read). Work that only wakes on a timer
// or an event shares a queue with work of its kind.
//
// Waits run one way. Main waits on the server (at quit) and, for a bounded time, on the desktop queue (the
// windows put back at quit); the server waits on the input queue (a session letting go of what its device
// holds, the pads removed); a session's queue waits on the desktop queue (the window filler). None of these
// waits on main or on a queue that waits on it. Only the session background waits on main (a clipboard read
// goes through Qt), and nothing waits on the session background. A part that calls `sync` on the queue it
// already runs on runs the work in place, so parts that share a queue may still wait on each other.
//
// Besides these run Qt's own threads, the one socket event loop (platform::EventLoop), the sound server's
// and the accessibility bus's client threads, the blocking readers of the X server's events, the
// capture, evdev and /dev/uhid inside their platform units, the encoder's own slice threads, and the one
// helper thread that converts half of a whole-screen picture beside the encode queue (platform::RowBands).

#include "Platform/Dispatch.hpp"

#include <memory>

namespace quorvane::host {

struct HostThreads {
    using Queue = std::shared_ptr<platform::DispatchQueue>;

    // "main": Qt's event loop. The model and the windows, the X clipboard through Qt, cursor shapes, virtual
    // displays and black-out.
    Queue main;
    // "quorvane.host": the server. Listeners, handshakes, pairing, admission; each session's control
    // dispatch and input gate. Its own: it answers every device while pictures flow.
    Queue server;
    // "quorvane.host.background": the host's blocking reads off the server and the windows: the Tailscale
    // tool, the set-up guide's probes and the owner's password check, the update check's fetch.
    Queue background;
    // "quorvane.session": each session's life, the forwarders of sound, cursor and clipboard, the send stage
    // and the media loop. Its own: sending.
    Queue session;
    // "quorvane.session.background": a session's blocking waits: on the sound server when sound starts or
    // stops, and on the clipboard's owner when the clipboard is read.
    Queue sessionBackground;
    // "quorvane.capture": capture streams' start, restarts and resizes, and the pictures' arrival.
    Queue capture;
    // "quorvane.pacer": when the next picture goes to the encoder (frame rate, pause, settling after a new
    // size). Its own: its timer must fire on time while capture and encoding work.
    Queue pacer;
    // "quorvane.encode": every use of the video encoder.
    Queue encode;
    // "quorvane.audio": sound capture and Opus; the sound server's stream events (per-app sound, silencing
    // the speakers).
    Queue audio;
    // "quorvane.input": what a device does on this computer. Each session's input injector (its events, a
    // held key's repeats, hot-corner dwells, typed passwords), the virtual game pads, the pointer's position
    // ticks and whether the app in front holds the pointer. Its own: input is posted as it comes.
    Queue input;
    // "quorvane.watch": watchers that wake on a timer or an event: the clipboard's changes, this computer's
    // status readings, holding the display and the system awake.
    Queue watch;
    // "quorvane.accessibility": reads over the accessibility bus, which wait on the apps that answer: the
    // text field in focus, password prompts on the screen, the front app's menus.
    Queue accessibility;
    // "quorvane.desktop": the desktop's windows and apps, read and acted on through the window manager: the
    // window bar (list, pictures, acts), window asks and window fill, the installed apps (scans, icons,
    // opening) and the Dock.
    Queue desktop;
    // "app.quorvane.host.files": every files connection's intake: receiving, listing, sending fetched files.
    Queue files;
    // "app.quorvane.host.files.search": name searches, a walk of the folders a device may see in slices; its
    // own so that a walk stuck in a slow folder cannot hold the answer, timed on the files queue.
    Queue filesSearch;
    // "app.quorvane.host.files.send": sealing what the files connections send, beside the intake's reading;
    // its own so that a fetched file's pieces are read and sealed at the same time.
    Queue filesSend;
    // "pty-shell": the terminals' shells: their input, output and exits.
    Queue terminals;

    // The queues above around the program's main queue.
    static HostThreads make(std::shared_ptr<platform::DispatchQueue> main);
};

} // namespace quorvane::host
