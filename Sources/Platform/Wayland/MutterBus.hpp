#pragma once

// The compositor's remote-desktop and screen-cast services on the session bus: which desktop this is, and
// the remote-desktop sessions (with their screen-cast half) that pictures and input go through.

#include "Platform/Bytes.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::platform {

// What the session's desktop offers a host that wants to share it.
struct WaylandProbe {
    // XDG_SESSION_TYPE says this is a Wayland session.
    bool wayland = false;
    // The compositor's interfaces a host needs that the session bus lacks (all of them when there is no bus).
    std::vector<std::string> missing;
    bool shareable() const { return wayland && missing.empty(); }
    // One line for the log: what is missing and that the host cannot share this desktop.
    std::string refusal() const;
};

// Reads XDG_SESSION_TYPE and, on a Wayland session, asks the session bus (`address`, empty: the user's) for
// the two interfaces.
WaylandProbe probeWayland(const std::string& address = {});

class MutterConnection;

// One remote-desktop session with its screen-cast session and one stream: of a virtual monitor of a given
// size, or of one of this computer's monitors. Input goes to it while it lasts; ended by stop() or by the
// compositor (then `onClosed`).
class MutterSession {
public:
    struct Source {
        // A virtual monitor of this size; 0x0: the monitor named by `connector` (empty: the first one).
        int width = 0;
        int height = 0;
        std::string connector;
    };
    struct Callbacks {
        // The stream's PipeWire node, once the compositor made it; on the bus's thread.
        std::function<void(std::uint32_t node)> onStream;
        // The compositor ended the session; on the bus's thread.
        std::function<void()> onClosed;
    };

    virtual ~MutterSession() = default;
    // Starts a session showing `source`; null with the reason in `why`.
    static std::shared_ptr<MutterSession> start(const Source& source, bool cursorAsMetadata,
                                                Callbacks callbacks, std::string& why);

    // Linux input event codes (KEY_*, BTN_*); the pointer in the stream's pixels.
    virtual void key(std::uint32_t code, bool down) = 0;
    // A key by the X keysym it types; the compositor finds a key of its layout for it.
    virtual void keysym(std::uint32_t keysym, bool down) = 0;
    virtual void pointerAt(double x, double y) = 0;
    virtual void pointerBy(double dx, double dy) = 0;
    virtual void button(std::uint32_t code, bool down) = 0;
    // Smooth scrolling in pixels (positive: down and to the right); `finish` ends a gesture.
    virtual void scroll(double dx, double dy, bool finish) = 0;
    virtual void stop() = 0;
};

// The desktop's clipboard through a remote-desktop session of its own (it lives as long as this object, and
// needs no stream): who holds the clipboard and in which MIME types, reading what is there, and answering the
// apps that paste what this session put there.
class MutterClipboard {
public:
    struct Callbacks {
        // The clipboard has a new owner offering these MIME types (none: empty); `ours`: this session. On
        // the bus's thread.
        std::function<void(std::vector<std::string> types, bool ours)> onOwner;
        // An app pastes what this session offered, in `mime`: answer(serial, ...) answers it. On the bus's
        // thread: the answer is written elsewhere, since it may wait for the reader.
        std::function<void(std::string mime, std::uint32_t serial)> onTransfer;
    };

    virtual ~MutterClipboard() = default;
    // Null with the reason in `why`.
    static std::shared_ptr<MutterClipboard> start(Callbacks callbacks, std::string& why);

    // Takes the clipboard for this session, offering `mimeTypes`.
    virtual bool offer(const std::vector<std::string>& mimeTypes) = 0;
    // What the owner gives in `mime`, at most `limit` bytes (more: none), waiting at most `patience` for the
    // owner to finish.
    virtual std::optional<Bytes> read(const std::string& mime, std::size_t limit,
                                      std::chrono::milliseconds patience) = 0;
    // Answers a paste: `data` written to the reader, or none (the paste fails).
    virtual void answer(std::uint32_t serial, const std::optional<Bytes>& data,
                        std::chrono::milliseconds patience) = 0;
    virtual void stop() = 0;
};

} // namespace quorvane::platform
