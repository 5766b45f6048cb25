#pragma once

#include "Platform/ScreenCapture.hpp"

#include <memory>
#include <optional>
#include <string>

namespace quorvane::platform {

// Capture of the X display `displayName` ("" means DISPLAY) through MIT-SHM, a picture whenever DAMAGE says
// the captured area changed. Display 0 is the whole screen; any other identifier is a RandR output.
std::shared_ptr<ScreenCapture> makeX11ScreenCapture(std::string displayName = "");

// One-shot pictures of an area of the screen through MIT-SHM (plain GetImage where the server lacks it),
// for measurements and checks; the stream above uses the same path.
class ScreenGrabber {
public:
    virtual ~ScreenGrabber() = default;
    // The area's picture now; null when the server refused or every buffer is still held.
    virtual PixelBufferRef grab() = 0;
    virtual bool usesSharedMemory() const = 0;
};
std::unique_ptr<ScreenGrabber> makeX11Grabber(const std::string& displayName, ScreenRect area);

// Whether the display can be opened and read: nothing when it can, else the reason.
std::optional<std::string> checkX11ScreenReadable(const std::string& displayName = "");

} // namespace quorvane::platform
