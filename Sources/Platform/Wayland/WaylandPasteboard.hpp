#pragma once

// The clipboard of GNOME's Wayland desktop through the compositor's remote-desktop clipboard calls, as the
// clipboard rules see it. Formats map to pasteboard names as on X: text/plain (and its charset forms) ->
// "public.utf8-plain-text", text/html, text/rtf, image/png, any other image/* -> "public.tiff" (converted
// before it is shared), text/uri-list -> "public.url" or, for local files, "public.file-url"; a password
// manager's "x-kde-passwordManagerHint" of "secret" -> the Concealed mark.

#include "Platform/Pasteboard.hpp"

#include <memory>
#include <string>

namespace quorvane::platform {

class WaylandPasteboard {
public:
    // None, with the reason in `why`, when the compositor does not share its clipboard.
    static std::shared_ptr<Pasteboard> make(std::string& why);
};

} // namespace quorvane::platform
