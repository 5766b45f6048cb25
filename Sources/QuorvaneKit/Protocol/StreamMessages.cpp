/*
 * Converts the messages about the running stream, the client's view and options, and the host's
 * state to JSON and back. Each type pairs a toJson, which writes its fields under fixed key names,
 * with a fromJson that reads the same names, so a key must be spelt alike in both. Text from the
 * peer passes through cutPeerText before it is stored. Two helpers work out values beforehand: one
 * turns a side in points into even pixels, the other decides whether focused text counts as
 * secure.
 */
#include "QuorvaneKit/Protocol/StreamMessages.hpp"

#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Base/PeerText.hpp"

#include <cmath>

namespace quorvane {

json::Value StreamInfo::toJson() const {
    return json::ObjectWriter()
        .set("codec", codec)
        .set("encoder", encoder)
        .set("width", width)
        .set("height", height)
        .set("fps", fps)
        .set("bitrate", bitrate)
        .set("pointsWide", pointsWide)
        .set("pointsHigh", pointsHigh)
        .set("chroma444", chroma444)
        .done();
}

StreamInfo StreamInfo::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    // The fields are filled by position, so these reads must stay in the order in which the struct
    // declares its members. Swapping two neighbours of one type, such as width and height, would
    // still compile and mix up their values.
    return StreamInfo{cutPeerText(r.required<std::string>("codec")),
                      cutPeerText(r.required<std::string>("encoder")),
                      r.required<std::int64_t>("width"),
                      r.required<std::int64_t>("height"),
                      r.required<std::int64_t>("fps"),
                      r.required<std::int64_t>("bitrate"),
                      r.optional<std::int64_t>("pointsWide"),
                      r.optional<std::int64_t>("pointsHigh"),
                      r.optional<bool>("chroma444")};
}

std::int64_t Viewport::evenPixels(double points, double scale) {
    const double pixels = std::round(points * scale);
    // NaN compares false with 0, so the sign test alone would let it through to the integer cast.
    if (!std::isfinite(pixels) || pixels <= 0) return 0;
    // 100.5 points at scale 2 give 201, which becomes 200; a single pixel becomes 0.
    return static_cast<std::int64_t>(pixels) & ~std::int64_t{1};
}

Viewport Viewport::fromPoints(double widthPoints, double heightPoints, double scale,
                              std::int64_t scalePercent) {
    // Only scale enters the pixel sizes; scalePercent is carried along unchanged. 1280.5 by 800
    // points at scale 2 become 2560 by 1600.
    return Viewport{evenPixels(widthPoints, scale), evenPixels(heightPoints, scale), scale, scalePercent};
}

json::Value Viewport::toJson() const {
    return json::ObjectWriter()
        .set("width", width)
        .set("height", height)
        .set("scale", scale)
        .set("scalePercent", scalePercent)
        .done();
}

Viewport Viewport::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    return Viewport{r.required<std::int64_t>("width"), r.required<std::int64_t>("height"),
                    r.required<double>("scale"), r.required<std::int64_t>("scalePercent")};
}

json::Value ClientOptions::toJson() const {
    return json::ObjectWriter()
        .set("cursorInVideo", cursorInVideo)
        .set("audio", audio)
        .set("paused", paused)
        .set("fps", fps)
        .set("chroma444", chroma444)
        .set("maxBitrate", maxBitrate)
        .set("favourSharp", favourSharp)
        .set("ownDock", ownDock)
        .set("hotCorners", hotCorners)
        .done();
}

ClientOptions ClientOptions::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    // cursorInVideo is read as required, so the member's default of true does not stand in for a
    // missing key.
    return ClientOptions{r.required<bool>("cursorInVideo"), r.optional<bool>("audio"),
                         r.optional<bool>("paused"),        r.optional<std::int64_t>("fps"),
                         r.optional<bool>("chroma444"),     r.optional<std::int64_t>("maxBitrate"),
                         r.optional<bool>("favourSharp"),   r.optional<bool>("ownDock"),
                         r.optional<bool>("hotCorners")};
}

std::optional<bool> HostState::secureTextSays(bool reportedTextFocused, bool locked, bool focusIsSecure,
                                              bool passwordPrompt) {
    // Without reported focus the first branch yields false, even when locked or with a prompt
    // showing. With focus, a locked Mac or a secure field yields true at once, and only an
    // ordinary field on an unlocked Mac leaves the answer to passwordPrompt.
    const bool says =
        (locked || !reportedTextFocused || focusIsSecure) ? reportedTextFocused : passwordPrompt;
    return says ? std::optional<bool>(true) : std::nullopt;
}

json::Value HostState::toJson() const {
    return json::ObjectWriter()
        .set("textFocused", textFocused)
        .set("locked", locked)
        .set("focusX", focusX)
        .set("focusY", focusY)
        .set("tapped", tapped)
        .set("passwordPrompt", passwordPrompt)
        .set("secureText", secureText)
        .set("adminWindowBlocks", adminWindowBlocks)
        .done();
}

HostState HostState::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    // Not the exact reverse of toJson: the last field comes back empty whatever the JSON holds, so
    // a state that had it set no longer compares equal after a round trip.
    return HostState{r.required<bool>("textFocused"), r.optional<bool>("locked"),
                     r.optional<double>("focusX"), r.optional<double>("focusY"), r.optional<bool>("tapped"),
                     r.optional<bool>("passwordPrompt"), r.optional<bool>("secureText"),
                     // Never sent by our host; a peer's value is not acted on.
                     std::nullopt};
}

json::Value HostAction::toJson() const {
    return json::ObjectWriter().set("action", action).done();
}

HostAction HostAction::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    // Any word is accepted here; isLock later compares the cut text exactly.
    return HostAction{cutPeerText(r.required<std::string>("action"))};
}

json::Value PointerHeld::toJson() const {
    return json::ObjectWriter().set("held", held).done();
}

PointerHeld PointerHeld::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    return PointerHeld{r.required<bool>("held")};
}

json::Value Rumble::toJson() const {
    return json::ObjectWriter().set("pad", pad).set("left", left).set("right", right).done();
}

Rumble Rumble::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    // All three are bytes, so exchanging left and right would go unnoticed by the compiler.
    return Rumble{r.required<std::uint8_t>("pad"), r.required<std::uint8_t>("left"),
                  r.required<std::uint8_t>("right")};
}

} // namespace quorvane
