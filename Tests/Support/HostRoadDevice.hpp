#pragma once

// What a program standing in for a viewer needs against the real quorvane-host: pairing with the written
// code, reading colours out of decoded pictures, and a window of one colour on the host's desktop. Shared by
// the host road's end-to-end test and the latency benchmark.

#include "Platform/Video/VideoDecoder.hpp"
#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "QuorvaneKit/Media/PictureDecoder.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "QuorvaneKit/Session/Dialer.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::testing {

struct Rgb {
    int r = 0, g = 0, b = 0;
};

// One pixel of a decoded picture in RGB, from its planes and colour description.
inline Rgb pixelAt(const platform::VideoFrame& frame, int x, int y) {
    x = std::clamp(x, 0, frame.width - 1);
    y = std::clamp(y, 0, frame.height - 1);
    if (frame.layout == platform::VideoFrame::Layout::bgra) {
        const auto* p = frame.planes[0].data + y * frame.planes[0].stride + x * 4;
        return {p[2], p[1], p[0]};
    }
    double Y = frame.planes[0].data[y * frame.planes[0].stride + x];
    double U = 128, V = 128;
    if (frame.layout == platform::VideoFrame::Layout::nv12) {
        const auto* c = frame.planes[1].data + (y / 2) * frame.planes[1].stride + (x / 2) * 2;
        U = c[0];
        V = c[1];
    } else {
        const int cx = frame.layout == platform::VideoFrame::Layout::yuv444 ? x : x / 2;
        const int cy = frame.layout == platform::VideoFrame::Layout::yuv444 ? y : y / 2;
        U = frame.planes[1].data[cy * frame.planes[1].stride + cx];
        V = frame.planes[2].data[cy * frame.planes[2].stride + cx];
    }
    double yy = frame.fullRange ? Y : (Y - 16) * 255.0 / 219.0;
    const double scale = frame.fullRange ? 1.0 : 255.0 / 224.0;
    const double u = (U - 128) * scale, v = (V - 128) * scale;
    const double kr = frame.bt709 ? 0.2126 : 0.299, kb = frame.bt709 ? 0.0722 : 0.114, kg = 1 - kr - kb;
    const double r = yy + 2 * (1 - kr) * v;
    const double b = yy + 2 * (1 - kb) * u;
    const double g = (yy - kr * r - kb * b) / kg;
    const auto clip = [](double c) { return int(std::clamp(c, 0.0, 255.0) + 0.5); };
    return {clip(r), clip(g), clip(b)};
}

// Samples each decoded picture at a spot the caller names (fractions of the picture's width and height).
class Sampler {
public:
    void sampleAt(double fx, double fy) {
        std::lock_guard guard(lock_);
        spot_ = {fx, fy};
        sample_.reset();
    }
    std::optional<Rgb> sample() const {
        std::lock_guard guard(lock_);
        return sample_;
    }
    void take(const platform::VideoFrame& picture) {
        std::lock_guard guard(lock_);
        if (spot_)
            sample_ =
                pixelAt(picture, int(spot_->first * picture.width), int(spot_->second * picture.height));
    }

private:
    mutable std::mutex lock_;
    std::optional<std::pair<double, double>> spot_;
    std::optional<Rgb> sample_;
};

// Counts the pictures the session hands on to be shown.
class Shown final : public PictureSink {
public:
    std::atomic<int> count{0};
    bool show(const std::shared_ptr<DecodedPicture>&) override {
        ++count;
        return true;
    }
};

// A plain window of one colour on the desktop, recording the clicks and key presses that reach it.
class ColourWindow {
public:
    ColourWindow(const std::string& display, int x, int y, int width, int height, std::uint32_t colour) {
        conn_ = xcb_connect(display.c_str(), nullptr);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        window_ = xcb_generate_id(conn_);
        const std::uint32_t values[3] = {
            colour, 1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_EXPOSURE};
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen_->root, std::int16_t(x),
                          std::int16_t(y), std::uint16_t(width), std::uint16_t(height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(conn_, window_);
        xcb_flush(conn_);
        free(next(XCB_EXPOSE, std::chrono::seconds(5)));
    }
    ~ColourWindow() {
        for (auto* e : kept_)
            free(e);
        xcb_disconnect(conn_);
    }
    ColourWindow(const ColourWindow&) = delete;
    ColourWindow& operator=(const ColourWindow&) = delete;

    void paint(std::uint32_t colour) {
        xcb_change_window_attributes(conn_, window_, XCB_CW_BACK_PIXEL, &colour);
        xcb_clear_area(conn_, 0, window_, 0, 0, 0, 0);
        xcb_flush(conn_);
    }
    // Paints and returns once the server has drawn it (a round trip after the paint).
    void paintAndWait(std::uint32_t colour) {
        paint(colour);
        free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    }
    xcb_generic_event_t* next(std::uint8_t type, std::chrono::milliseconds limit) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if (((*it)->response_type & 0x7f) == type) {
                auto* e = *it;
                kept_.erase(it);
                return e;
            }
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            while (auto* e = xcb_poll_for_event(conn_)) {
                if ((e->response_type & 0x7f) == type) return e;
                kept_.push_back(e);
            }
            pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
            ::poll(&p, 1, 20);
        }
        return nullptr;
    }

private:
    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_window_t window_ = 0;
    std::vector<xcb_generic_event_t*> kept_;
};

// Pairs `deviceKey` with the host that wrote `pairing`, over loopback, as the device `name`. Gives the
// host's status text ("paired" when it worked), or empty when no answer came within `limit`.
inline std::string pairOverLoopback(const PairingCode& pairing, const DeviceKey& deviceKey,
                                    const std::string& name,
                                    const std::shared_ptr<platform::DispatchQueue>& queue,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto answered = std::make_shared<std::promise<std::shared_ptr<ControlChannel>>>();
    std::vector<Dialer::Route> routes;
    routes.emplace_back(HostEndpoint::hostPort("127.0.0.1", pairing.port), "127.0.0.1", true, 0);
    auto dialer = Dialer::make(
        std::move(routes), std::make_shared<NetworkConnector>(), LinkJudge::system(), deviceKey,
        pairing.hostKey, HandshakeRequest{HandshakeIntent::pair, name, pairing.secret, std::string("mac")},
        queue, true, [answered](Dialer::Outcome outcome) {
            auto* done = std::get_if<Dialer::Answered>(&outcome);
            answered->set_value(done ? done->channel : nullptr);
        });
    queue->async([dialer] { dialer->start(10); });
    auto future = answered->get_future();
    if (future.wait_for(limit) != std::future_status::ready) return {};
    const auto channel = future.get();
    if (!channel || !channel->reply()) return {};
    const auto status = channel->reply()->status.text();
    queue->sync([&] { channel->close("done"); });
    return status;
}

} // namespace quorvane::testing
