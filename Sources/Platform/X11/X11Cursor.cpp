/*
 * Answers questions about the mouse pointer over a single X connection: where it is, what it looks
 * like, and that picture as a PNG. Position needs only the core protocol, while the picture
 * depends on XFixes, which is probed once at construction. Pixels stay premultiplied ARGB in
 * `CursorImage` and become straight RGBA only when `png` hands them to the encoder.
 */
#include "Platform/X11/X11Cursor.hpp"

#include "Platform/X11/PngWriter.hpp"
#include "Platform/X11/XConnection.hpp"

#include <xcb/xfixes.h>

namespace quorvane::platform {

namespace {

using x11::Reply;

class X11CursorSource final : public CursorSource {
public:
    explicit X11CursorSource(std::unique_ptr<x11::XConnection> x) : x_(std::move(x)) {
        if (x_->hasExtension(&xcb_xfixes_id)) {
            // XFixes expects a client to negotiate the version before it uses other requests, so
            // this must come before `image`. Without a reply the flag stays false and `image`
            // returns nothing, while the position still works.
            Reply<xcb_xfixes_query_version_reply_t> v(xcb_xfixes_query_version_reply(
                x_->get(), xcb_xfixes_query_version(x_->get(), 4, 0), nullptr));
            hasFixes_ = v != nullptr;
        }
    }

    std::optional<PointerLocation> pointer() override {
        Reply<xcb_query_pointer_reply_t> reply(
            xcb_query_pointer_reply(x_->get(), xcb_query_pointer(x_->get(), x_->root()), nullptr));
        if (!reply) return std::nullopt;
        return PointerLocation{double(reply->root_x), double(reply->root_y)};
    }

    std::optional<ScreenRect> displayBounds(std::uint32_t id) override { return x_->liveBounds(id); }

    std::optional<CursorImage> image() override {
        if (!hasFixes_) return std::nullopt;
        Reply<xcb_xfixes_get_cursor_image_reply_t> reply(
            xcb_xfixes_get_cursor_image_reply(x_->get(), xcb_xfixes_get_cursor_image(x_->get()), nullptr));
        if (!reply || reply->width == 0 || reply->height == 0) return std::nullopt;
        const auto count = static_cast<std::size_t>(reply->width) * reply->height;
        // The pixel count comes from the reply's length, so it is checked against width times
        // height before `count` words are copied from it.
        if (static_cast<std::size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(reply.get())) < count)
            return std::nullopt;
        const std::uint32_t* p = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
        CursorImage image;
        image.width = reply->width;
        image.height = reply->height;
        image.hotX = reply->xhot;
        image.hotY = reply->yhot;
        image.pixels.assign(p, p + count);
        return image;
    }

    std::optional<Bytes> png(const CursorImage& image) override {
        if (image.width <= 0 || image.height <= 0 ||
            image.pixels.size() < static_cast<std::size_t>(image.width) * image.height)
            return std::nullopt;
        std::vector<std::uint8_t> rgba(image.pixels.size() * 4);
        for (std::size_t i = 0; i < image.pixels.size(); ++i) {
            const std::uint32_t p = image.pixels[i];
            const std::uint32_t a = p >> 24;
            // Undoes the premultiplication, rounding to nearest: alpha 128 with channel 64 gives
            // (64 * 255 + 64) / 128 = 128. Alpha 0 would divide by zero and holds no colour, so it
            // gives 0; a channel larger than its alpha is capped at 255.
            auto straight = [a](std::uint32_t c) {
                return static_cast<std::uint8_t>(a ? std::min<std::uint32_t>(255, (c * 255 + a / 2) / a) : 0);
            };
            rgba[i * 4] = straight((p >> 16) & 0xFF);
            rgba[i * 4 + 1] = straight((p >> 8) & 0xFF);
            rgba[i * 4 + 2] = straight(p & 0xFF);
            rgba[i * 4 + 3] = static_cast<std::uint8_t>(a);
        }
        return encodePngRGBA(image.width, image.height, rgba.data(), image.width * 4);
    }

private:
    std::unique_ptr<x11::XConnection> x_;
    bool hasFixes_ = false;
};

} // namespace

// The text in `error` is dropped here: a caller learns only that there is no source.
std::shared_ptr<CursorSource> makeX11CursorSource(std::string displayName) {
    std::string error;
    auto x = x11::XConnection::open(displayName, error);
    if (!x) return nullptr;
    return std::make_shared<X11CursorSource>(std::move(x));
}

} // namespace quorvane::platform
