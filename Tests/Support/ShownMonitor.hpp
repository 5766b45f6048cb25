#pragma once

// A virtual monitor of the Wayland desktop shown as the host shows a device's view: made by its stream, and
// up once the stream's first picture of its size came.

#include "Platform/Wayland/WaylandDesktop.hpp"

#include "Support/Inbox.hpp"

#include <memory>
#include <variant>

namespace quorvane::testing {

struct ShownMonitor {
    std::uint32_t display = 0;
    std::shared_ptr<platform::CaptureStream> stream;

    // Empty where the desktop would not make it, or no picture of its size came in 20 s.
    static ShownMonitor show(platform::WaylandDesktop& wayland, int width, int height) {
        using namespace platform;
        VirtualDisplayDescriptor descriptor;
        descriptor.name = "test";
        descriptor.maxPixelsWide = width;
        descriptor.maxPixelsHigh = height;
        const auto id = wayland.displays()->createVirtual(descriptor);
        if (!id || !wayland.displays()->applySettings(*id, false, width, height, 60)) return {};
        auto pictures = std::make_shared<Inbox<int>>();
        CaptureStreamCallbacks callbacks;
        callbacks.onFrame = [pictures](PixelBufferRef picture, bool) {
            if (picture) pictures->put(picture->width);
        };
        CaptureStreamConfig config;
        config.displayID = *id;
        config.onlyThisDisplay = true;
        auto started = wayland.capture()->startStream(config, std::move(callbacks));
        if (!std::holds_alternative<std::shared_ptr<CaptureStream>>(started)) return {};
        ShownMonitor shown{*id, std::get<std::shared_ptr<CaptureStream>>(started)};
        if (!pictures->waitForAny([&](int w) { return w == width; }, std::chrono::seconds(20))) return {};
        return shown;
    }

    // Taken away as the host does when the device's view changes.
    void end(platform::WaylandDesktop& wayland) {
        if (stream) stream->stop();
        stream.reset();
        wayland.displays()->destroyVirtual(display);
    }

    explicit operator bool() const { return stream != nullptr; }
};

} // namespace quorvane::testing
