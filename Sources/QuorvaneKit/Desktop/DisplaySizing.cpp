/*
 * Sizes a virtual display for a viewer's view, and answers small questions about displays, input
 * events and second-display rights. The Viewport form of plan picks between two ways of sizing:
 * the percent form, which may put two pixels on a point, and one that is pixel for pixel. Both
 * grow a small size first, then shrink a large one, then round, and apply the least side last.
 * Nothing is remembered between calls.
 */
#include "QuorvaneKit/Desktop/DisplaySizing.hpp"

#include "QuorvaneKit/Base/Json.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane {

json::Value DisplayPlan::toJson() const {
    return json::ObjectWriter()
        .set("pointsWide", pointsWide)
        .set("pointsHigh", pointsHigh)
        .set("pixelsWide", pixelsWide)
        .set("pixelsHigh", pixelsHigh)
        .set("hiDPI", hiDPI)
        .done();
}

// The values fill DisplayPlan by position, so their order must stay that of its fields; two
// swapped integers would still compile.
DisplayPlan DisplayPlan::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    return {r.required<std::int64_t>("pointsWide"), r.required<std::int64_t>("pointsHigh"),
            r.required<std::int64_t>("pixelsWide"), r.required<std::int64_t>("pixelsHigh"),
            r.required<bool>("hiDPI")};
}

// For example, 1600 x 1000 at 100 percent is divided by 2 to 800 x 500, grown by 1.056 to 844.8 x
// 528 and rounded to 845 x 528 points, which makes 1690 x 1056 pixels.
DisplayPlan DisplaySizing::plan(std::int64_t viewportWidth, std::int64_t viewportHeight,
                                std::int64_t percent) {
    double w = static_cast<double>(std::max<std::int64_t>(viewportWidth, 2));
    double h = static_cast<double>(std::max<std::int64_t>(viewportHeight, 2));
    const bool hiDPI = percent > 50;
    // At 50 percent or less the view's size is taken as it is, one pixel per point. Above 200 the
    // percent counts as 200, a factor of 4.
    if (hiDPI) {
        const double factor = 2.0 * static_cast<double>(std::min<std::int64_t>(percent, 200)) / 100.0;
        w /= factor;
        h /= factor;
    }
    // One factor for both sides keeps the view's shape, and the 1.0 keeps this step from making
    // anything smaller.
    const double grow = std::max(
        {double(minPointsWide) / w, double(minPointsHigh) / h, double(minPointsLong) / std::max(w, h), 1.0});
    w *= grow;
    h *= grow;
    const double m = hiDPI ? 2 : 1;
    // The limits are in pixels while w and h are points, so m converts before comparing.
    const double shrink = std::min({double(maxPixelsWide) / (m * w), double(maxPixelsHigh) / (m * h), 1.0});
    w *= shrink;
    h *= shrink;
    // Shrinking a very long view can push its short side under the minimum, and then the minimum
    // wins over the shape: 10000 x 100 at 50 percent shrinks to 7680 x 76.8 and ends as 7680 x
    // 528.
    auto side = [&](double v, std::int64_t least) {
        auto n = static_cast<std::int64_t>(std::round(v));
        if (!hiDPI) n &= ~std::int64_t{1};
        if (n <= 2) n = 2;
        return std::max(n, least);
    };
    std::int64_t wide = side(w, minPointsWide), high = side(h, minPointsHigh);
    if (std::max(wide, high) < minPointsLong) {
        if (high > wide)
            high = minPointsLong;
        else
            wide = minPointsLong;
    }
    const std::int64_t scale = hiDPI ? 2 : 1;
    return {wide, high, wide * scale, high * scale, hiDPI};
}

// On a screen without a scale factor, 1000 x 300 at 150 percent becomes 666.7 x 200, grows by 2 to
// 1333.3 x 400 and is rounded down to even sides, 1332 x 400.
DisplayPlan DisplaySizing::plan(const Viewport& viewport) {
    if (viewport.scale > 1.0) return plan(viewport.width, viewport.height, viewport.scalePercent);
    const double percent = double(std::clamp<std::int64_t>(viewport.scalePercent, 50, 200));
    double w = double(std::max<std::int64_t>(viewport.width, 2)) * 100.0 / percent;
    double h = double(std::max<std::int64_t>(viewport.height, 2)) * 100.0 / percent;
    const double least = double(minPixelsOneToOne);
    const double grow = std::max({least / w, least / h, 1.0});
    const double shrink =
        std::min({double(maxPixelsWide) / (w * grow), double(maxPixelsHigh) / (h * grow), 1.0});
    auto side = [](double v) {
        return std::max(std::int64_t(std::llround(v)) & ~std::int64_t{1}, minPixelsOneToOne);
    };
    const std::int64_t wide = side(w * grow * shrink), high = side(h * grow * shrink);
    return {wide, high, wide, high, false};
}

// The serial is not compared, so the session's display and the second display both count.
bool VirtualDisplayIdentity::isQuorvanes(std::uint32_t v, std::uint32_t p) {
    return v == vendor && p == product;
}

std::vector<std::uint32_t> VirtualDisplayIdentity::thisMacsOwn(const std::vector<Seen>& displays) {
    std::vector<std::uint32_t> out;
    for (const auto& d : displays)
        if (!isQuorvanes(d.vendor, d.product)) out.push_back(d.id);
    return out;
}

namespace {

// Events that never depend on where the pointer is.
bool pointerFree(const InputEvent::Kind& kind) {
    return std::holds_alternative<InputEvent::Key>(kind) || std::holds_alternative<InputEvent::Text>(kind) ||
           std::holds_alternative<InputEvent::Character>(kind) ||
           std::holds_alternative<InputEvent::MediaKeyPress>(kind) ||
           std::holds_alternative<InputEvent::LockScreenText>(kind) ||
           std::holds_alternative<InputEvent::PasswordPromptText>(kind) ||
           std::holds_alternative<InputEvent::Gamepad>(kind) ||
           std::holds_alternative<InputEvent::GamepadGone>(kind);
}

// A release has to get through wherever the pointer is, or a button pressed earlier would stay
// down.
bool isRelease(const InputEvent::Kind& kind) {
    auto* button = std::get_if<InputEvent::Button>(&kind);
    return button && !button->down;
}

} // namespace

// With the pointer elsewhere, moves still act, since they can bring it back, while button presses
// and the start or middle of a scroll or gesture are dropped.
bool SecondDisplay::acts(const InputEvent& event, bool pointerOnDisplay) {
    if (pointerOnDisplay) return true;
    const auto& kind = event.kind;
    if (pointerFree(kind) || isRelease(kind)) return true;
    if (std::holds_alternative<InputEvent::PointerMove>(kind) ||
        std::holds_alternative<InputEvent::PointerAbsolute>(kind))
        return true;
    // Ends of scrolls and gestures still act, so nothing stays half-done when the pointer left.
    if (auto* scroll = std::get_if<InputEvent::Scroll>(&kind))
        return scroll->phase == InputEvent::ScrollPhase::ended ||
               scroll->phase == InputEvent::ScrollPhase::momentumEnded;
    if (auto* magnify = std::get_if<InputEvent::Magnify>(&kind))
        return magnify->phase == InputEvent::GesturePhase::ended;
    if (auto* rotate = std::get_if<InputEvent::Rotate>(&kind))
        return rotate->phase == InputEvent::GesturePhase::ended;
    return false;
}

// Narrower than acts: pointer moves and the ends of scrolls and gestures are left out here.
bool SecondDisplay::actsWithoutDisplay(const InputEvent& event) {
    return pointerFree(event.kind) || isRelease(event.kind);
}

std::optional<Reject> SecondDisplay::refusal(DeviceVerdict verdict) {
    switch (verdict) {
    case DeviceVerdict::allowed:
        return std::nullopt;
    case DeviceVerdict::notAllowed:
        return Reject::watchOnlySecondDisplay();
    case DeviceVerdict::locked:
    case DeviceVerdict::switchedOff:
        break;
    }
    // A locked Mac and a switched-off device get the same answer.
    return Reject::lockedForSecondDisplay();
}

// An ack that grants the display to a device that did not ask counts as no.
bool SecondDisplay::granted(bool asked, const HelloAck& ack) {
    return asked && ack.secondDisplay == true;
}

bool SecondDisplay::offered(const std::optional<HandshakeReply>& reply) {
    return reply && reply->status == HandshakeStatus::ok && reply->secondDisplay == true &&
           reply->locked != true;
}

bool SecondDisplay::textFocused(bool focused, bool locked, bool spotOnDisplay) {
    return focused && !locked && spotOnDisplay;
}

} // namespace quorvane
