#pragma once

// Every queue of the viewer, made once in main and handed down; no component makes a queue of its own. Each
// is a serial queue with one thread named after its label. Besides these run Qt's own threads, the one
// socket event loop (platform::EventLoop), the sound server's client thread, and the listener of later
// copies' links (OneViewer).
//
//   main                      Qt's event loop: the model and its parts, the views, the clipboard
//   quorvane.client           the session: control, media reassembly, decoding, the picture's hand-over
//   quorvane.audio.engine     starting and stopping the sound output
//   quorvane.pairing          the model's own dials: pairing and status probes
//   quorvane.owner-check      checking the user's password
//   quorvane.clipboard        the clipboard watcher's state
//   quorvane.clipboard.read   reading the clipboard
//   quorvane.last-screens     shrinking and writing the hosts' last screens
//   app.quorvane.client.files the file worker: sends (reading them), fetches (writing, acknowledging), looks
//   app.quorvane.client.files.channel  the files connection: its dials, socket, sealing and opening records
//   app.quorvane.client.terminal  the terminal link's dials and connection
//   quorvane.updates          the update check's fetch of the version feed (or read of a test feed)
//   quorvane.pictures         decoding the host's window pictures to the size they are shown at
//   quorvane.icons            writing and trimming the icon folder
//   quorvane.app-icons        decoding the host's app icons for the all-apps sheet

#include "Platform/Dispatch.hpp"

#include <memory>

namespace quorvane::client {

struct ViewerThreads {
    using Queue = std::shared_ptr<platform::DispatchQueue>;
    Queue main;
    Queue session;
    Queue sound;
    Queue pairing;
    Queue ownerCheck;
    Queue clipboard;
    Queue clipboardRead;
    Queue lastScreens;
    Queue files;
    Queue filesChannel;
    Queue terminal;
    Queue updates;
    Queue pictures;
    Queue icons;
    Queue appIcons;

    // The queues above around the program's main queue.
    static ViewerThreads make(Queue main);
};

} // namespace quorvane::client
