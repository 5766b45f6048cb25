/*
 * Negotiates XKB on the connection, then sets one per-client flag and reads back whether it took.
 */
#include "Platform/Input/HeldKeys.hpp"
#include "Platform/Input/XkbProtocol.hpp"

#include <cstdint>
#include <cstdlib>

namespace quorvane::platform {

bool reportHeldKeysAsPresses(xcb_connection_t* connection) {
    if (!connection || xcb_connection_has_error(connection)) return false;
    // The server refuses other XKB requests from a client that has not done this first.
    auto* used = xcb_xkb_use_extension_reply(connection, xcb_xkb_use_extension(connection, 1, 0), nullptr);
    const bool xkb = used && used->supported;
    std::free(used);
    if (!xkb) return false;
    constexpr std::uint32_t detectable = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    // The flag is passed twice: as the bit to change and as its new value.
    auto* reply = xcb_xkb_per_client_flags_reply(
        connection,
        xcb_xkb_per_client_flags(connection, XCB_XKB_ID_USE_CORE_KBD, detectable, detectable, 0, 0, 0),
        nullptr);
    const bool set = reply && (reply->value & detectable) != 0;
    std::free(reply);
    return set;
}

} // namespace quorvane::platform
