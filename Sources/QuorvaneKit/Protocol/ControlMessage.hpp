#pragma once

// Every control message between client and host, how it becomes a control frame (32-bit length, 16-bit
// code, payload) and back, and the framer that cuts a received byte stream into messages.

#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Protocol/AppList.hpp"
#include "QuorvaneKit/Protocol/AppMenuMessages.hpp"
#include "QuorvaneKit/Protocol/Clipboard.hpp"
#include "QuorvaneKit/Protocol/Cursor.hpp"
#include "QuorvaneKit/Protocol/DockMessages.hpp"
#include "QuorvaneKit/Protocol/FileMessages.hpp"
#include "QuorvaneKit/Protocol/InputEvent.hpp"
#include "QuorvaneKit/Protocol/Permissions.hpp"
#include "QuorvaneKit/Protocol/SessionMessages.hpp"
#include "QuorvaneKit/Protocol/StreamMessages.hpp"
#include "QuorvaneKit/Protocol/SystemActions.hpp"
#include "QuorvaneKit/Protocol/TerminalMessages.hpp"
#include "QuorvaneKit/Protocol/WindowAskMessages.hpp"
#include "QuorvaneKit/Protocol/WindowBarMessages.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <variant>
#include <vector>

namespace quorvane {

// Terminal bytes typed at the client, and those the host's shell wrote: the same payload, two codes.
struct TermInput {
    TermBytes bytes;
    bool operator==(const TermInput&) const = default;
};
struct TermOutput {
    TermBytes bytes;
    bool operator==(const TermOutput&) const = default;
};
// The client closes its terminal; the message carries nothing.
struct TermClose {
    bool operator==(const TermClose&) const = default;
};
// A code this side does not know, or a known code whose payload names something unknown (an input event's
// tag, a clipboard's kind). Kept as received so that re-encoding reproduces the frame; both sides ignore it.
struct UnknownMessage {
    std::uint16_t type = 0;
    Bytes payload;
    bool operator==(const UnknownMessage&) const = default;
};

class ControlMessage {
public:
    // In the order of the message table; the code of each case is in `codeOf`.
    using Payload =
        std::variant<Hello, HelloAck, Reject, Ping, Pong, Bye, StreamInfo, Viewport, ClientOptions,
                     InputEvent, CursorPosition, CursorShape, HostState, ClipboardContent, HostAction,
                     DockRequest, DockList, DockAction, FileOffer, FileData, FileEnd, FileAck, FileResult,
                     FileCancel, FileListRequest, FileListing, FileGet, FileSearchRequest, TermOpen,
                     TermInput, TermOutput, TermSize, TermAck, TermEnd, TermKept, AppListRequest,
                     AppListReply, AppOpen, WindowAsk, WindowAnswer, SystemActionRequest, DevicePermissions,
                     WindowWatch, WindowList, WindowThumb, WindowAction, MenuAsk, MenuItems, MenuPress,
                     Rumble, PointerHeld, UnknownMessage, TermClose>;

    // The code of the case at each index of Payload; 0 for `unknown`, whose code is its own.
    static const std::array<std::uint16_t, std::variant_size_v<Payload>> codeOf;

    Payload payload;

    template <class T>
    requires std::is_constructible_v<Payload, T&&> &&
        (!std::is_same_v<std::remove_cvref_t<T>, ControlMessage>)ControlMessage(T&& value)
        : payload(std::forward<T>(value)) {}
    // Copying, moving and destroying visit every case of the payload: defined once in ControlMessage.cpp, so
    // that each unit that includes this header does not compile them again.
    ControlMessage(const ControlMessage& other);
    ControlMessage(ControlMessage&& other) noexcept;
    ControlMessage& operator=(const ControlMessage& other);
    ControlMessage& operator=(ControlMessage&& other) noexcept;
    ~ControlMessage();

    template <class T> bool is() const { return std::holds_alternative<T>(payload); }
    template <class T> const T* as() const { return std::get_if<T>(&payload); }

    std::uint16_t typeCode() const;

    // The payload alone, by the case's rule. Throws json::JsonError when a JSON payload cannot be written
    // (a floating-point field that is not a number or infinite; text that is not UTF-8).
    Bytes encodedPayload() const;
    // The complete frame: length, code, payload, in one buffer of exact size.
    //
    // THROWS: json::JsonError when the payload cannot be written as JSON, and WireError "bad control message
    // length <N>" when the frame would be longer than ControlFramer::maxMessage. Either way nothing may be
    // sent: a sender catches the error, logs it and drops the message. Sending an empty or oversized frame
    // instead would make the peer end the connection as a protocol error.
    Bytes encoded() const { return encoded(0, 0); }
    // The same frame with `front` bytes of room before it and `back` bytes after it (zeros), for a sender
    // that puts its own header and trailer around the frame without copying it again.
    Bytes encoded(std::size_t front, std::size_t back) const;
    // The same frame, from a message that is used up: a file's piece read into a block with that room around
    // it (HeldBytes::withRoom), held nowhere else, becomes the frame where it lies; anything else is encoded.
    Bytes encodedInPlace(std::size_t front, std::size_t back) &&;

    // The message for one frame's code and payload. Unknown codes, and input events or clipboards of an
    // unknown kind, become UnknownMessage. Throws json::JsonError or WireError on a payload its code's rule
    // rejects.
    static ControlMessage decode(std::uint16_t type, ByteView payload);
    // The same from bytes in a block that stays alive: a file's piece keeps its part of the block instead
    // of a copy.
    static ControlMessage decodeInPlace(std::uint16_t type, const HeldBytes& payload);

    bool operator==(const ControlMessage&) const = default;
};

namespace detail {
template <class... Handlers> struct KindHandlers : Handlers... {
    using Handlers::operator()...;
    // Kinds no handler takes. As a template of exact match it also wins over a handler that would take the
    // message only through a conversion.
    template <class Kind> void operator()(const Kind&) const {}
};
template <class... Handlers> KindHandlers(Handlers...) -> KindHandlers<Handlers...>;
} // namespace detail

// Hands the message to the handler written for its kind, a callable taking `const Kind&`; a kind that no
// handler takes is ignored.
template <class... Handlers> void byKind(const ControlMessage& message, Handlers&&... handlers) {
    std::visit(detail::KindHandlers{std::forward<Handlers>(handlers)...}, message.payload);
}

// Cuts a received byte stream into frames and decodes them in order. One per control connection; after it
// has thrown it is not fed again (a further feed throws the same error).
class ControlFramer {
public:
    // The largest accepted value of the length field (2 + payload).
    static constexpr std::uint32_t maxMessage = 4 * 1024 * 1024;
    static constexpr std::size_t headerSize = 6;

    // Every message completed by these bytes, in arrival order. Throws WireError "bad control message
    // length <N>" on a length field out of range, or the payload's own error; the messages already cut in
    // this call are then dropped with it.
    std::vector<ControlMessage> feed(ByteView bytes);
    // The same for bytes in a block that stays alive: the frames that lie whole in them are cut without a
    // copy (see ControlMessage::decodeInPlace).
    std::vector<ControlMessage> feedInPlace(const HeldBytes& bytes);

    // Bytes received that do not yet make a whole frame.
    std::size_t buffered() const { return buffer_.size() - start_; }

private:
    // Cuts whole frames from the front of `bytes` into `out`; returns how many bytes were used.
    static std::size_t cut(ByteView bytes, const HeldBytes* held, std::vector<ControlMessage>& out);
    std::vector<ControlMessage> feed(ByteView bytes, const HeldBytes* held);

    Bytes buffer_;
    std::size_t start_ = 0;
    std::exception_ptr failure_;
};

} // namespace quorvane
