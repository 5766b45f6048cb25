#pragma once

#include "Platform/PixelBuffer.hpp"
#include "Platform/ScreenCapture.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace quorvane::platform {

// A plain window of one colour that the window manager leaves alone, for checks of what capture sees. It
// carries this process's id as _NET_WM_PID and goes with the object.
class X11TestWindow {
public:
    // Null when the display cannot be opened.
    static std::unique_ptr<X11TestWindow> show(const std::string& displayName, ScreenRect rect,
                                               std::uint32_t rgb);
    ~X11TestWindow();
    // Draws a picture into the window with its top-left corner at (x, y) of the window.
    void paint(const PixelBuffer& picture, int x = 0, int y = 0);
    X11TestWindow(const X11TestWindow&) = delete;
    X11TestWindow& operator=(const X11TestWindow&) = delete;

private:
    struct State;
    explicit X11TestWindow(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace quorvane::platform
