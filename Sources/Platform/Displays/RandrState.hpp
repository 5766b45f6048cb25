#pragma once

// What the X display server reads of RandR and the small pure pieces it works with: the outputs, CRTCs and
// modes of one read, RandR's fixed-point transforms, and who the X server is. For XDisplayServer.cpp alone.

#include "Platform/Displays/DisplayServer.hpp"

#include <xcb/randr.h>
#include <xcb/render.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::platform::randr {

template <class T> using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T> Reply<T> own(T* reply) {
    return Reply<T>(reply, &std::free);
}

// Holds the X server for a change of several outputs, so that no other client (the window manager above
// all) sees a layout half made: between two outputs' moves a part of the screen can have no output, and a
// window manager moves the windows standing there onto another one, where they stay.
class ServerHeld {
public:
    explicit ServerHeld(xcb_connection_t* c) : c_(c) { xcb_grab_server(c_); }
    ~ServerHeld() {
        xcb_ungrab_server(c_);
        xcb_flush(c_);
    }
    ServerHeld(const ServerHeld&) = delete;
    ServerHeld& operator=(const ServerHeld&) = delete;

private:
    xcb_connection_t* c_;
};

inline constexpr const char* markName = "QUORVANE_VIRTUAL";
inline constexpr const char* modePrefix = "quorvane ";
inline constexpr std::uint16_t rotate0 = XCB_RANDR_ROTATION_ROTATE_0;

struct OutputState {
    xcb_randr_output_t id = 0;
    std::string name;
    std::uint8_t connection = XCB_RANDR_CONNECTION_UNKNOWN;
    xcb_randr_crtc_t crtc = 0;
    std::vector<xcb_randr_crtc_t> possible;
    std::vector<xcb_randr_mode_t> modes;
    std::uint32_t serial = 0; // our mark; 0 when absent
};

struct CrtcState {
    xcb_randr_crtc_t id = 0;
    int x = 0, y = 0, width = 0, height = 0;
    xcb_randr_mode_t mode = 0;
    std::uint16_t rotation = rotate0;
    std::vector<xcb_randr_output_t> outputs;
    DisplayTransform transform = identityTransform;
    // The server scales this CRTC's picture (the dummy driver's CRTCs take no transform).
    bool transforms = false;
};

struct Resources {
    xcb_timestamp_t configTimestamp = 0;
    std::map<xcb_randr_output_t, OutputState> outputs;
    std::map<xcb_randr_crtc_t, CrtcState> crtcs;
    std::map<xcb_randr_mode_t, xcb_randr_mode_info_t> modes;
    std::map<xcb_randr_mode_t, std::string> modeNames;
    xcb_randr_output_t primary = 0;
};

// RandR carries a transform in 16.16 fixed point.
xcb_render_fixed_t fixed(double v);
double unfixed(xcb_render_fixed_t v);
// The screen area a mode of `w` x `h` covers under `t` (a scaling or translating transform).
std::pair<int, int> transformedSize(const DisplayTransform& t, int w, int h);
// A transform that scales a mode of `w` x `h` to cover `toW` x `toH` of the screen.
DisplayTransform scalingTo(int w, int h, int toW, int toH);
double refreshOf(const xcb_randr_mode_info_t& m);
// An output that needs no monitor (the dummy driver's DUMMY1..15, GPU drivers' VIRTUAL outputs).
bool isSpareKind(const std::string& name);
// The X server at the other end of a local connection, as "PID.START" (its process and that process's start
// time, so that a later server with the same process number differs); empty over TCP or where it cannot be
// read.
std::string serverInstance(xcb_connection_t* c);

} // namespace quorvane::platform::randr
