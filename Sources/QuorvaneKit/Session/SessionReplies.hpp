#pragma once

#include <optional>
#include <string>

namespace quorvane {

struct AppListReply;
struct ClipboardContent;
struct CursorPosition;
struct CursorShape;
struct DevicePermissions;
struct DockList;
struct HostState;
struct MenuItems;
struct PointerHeld;
struct Rumble;
struct StreamInfo;
struct WindowAnswer;
struct WindowList;
struct WindowThumb;

// What the host says to a client session during it, one function per kind of message it sends for the
// session's owner: the session decodes, checks and counts them, keeps what its public state shows, and hands
// each on here, on its callback queue, in the order they came. A kind of message added here reaches the owner
// with no change to the session (its dispatch hands on every kind this names), and every owner must take it.
// Messages the session handles itself (the hello's answer, refusal, goodbye, pongs) are not here.
class SessionReplies {
public:
    virtual ~SessionReplies() = default;

    // The host's answer to the hello: whether it can act on input from here (none: it did not say). Its
    // permissions follow at once as their own report.
    virtual void helloAnswered(std::optional<bool> inputAllowed) = 0;
    virtual void received(const DevicePermissions& permissions) = 0;
    // Also in the answer to the hello, when the host did not apply every session choice asked for: the
    // sentence that says which (SessionChoicesNotice).
    virtual void choicesNotApplied(const std::string& /*sentence*/) {}

    // The picture and the pointer. The session's own copies (streamInfo(), cursorPosition(), cursorShapes())
    // are already written.
    virtual void received(const StreamInfo& info) = 0;
    virtual void received(const CursorPosition& position) = 0;
    virtual void received(const CursorShape& shape) = 0;
    // Lock, password prompt, text focus, an administrator's window in front; the session's textSpot() is
    // already written.
    virtual void received(const HostState& state) = 0;
    virtual void received(const PointerHeld& held) = 0;

    virtual void received(const ClipboardContent& content) = 0;
    virtual void received(const AppListReply& reply) = 0;
    virtual void received(const DockList& list) = 0;
    virtual void received(const WindowAnswer& answer) = 0;
    virtual void received(const WindowList& list) = 0;
    virtual void received(const WindowThumb& thumb) = 0;
    virtual void received(const MenuItems& items) = 0;
    virtual void received(const Rumble& rumble) = 0;
};

// Whether the session hands this kind of message on to its owner's replies, as it stands.
template <class Kind>
concept HandedOn = requires {
    static_cast<void (SessionReplies::*)(const Kind&)>(&SessionReplies::received);
};

} // namespace quorvane
