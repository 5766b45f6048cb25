/*
 * Carries questions about windows and their answers to and from JSON, and holds the logic for
 * working on them: reading an ask as a typed target, cutting frames to the display, dropping
 * superseded asks and waiting for a moving window to settle. Kinds, app names and states pass
 * through cutPeerText while parsing, but whether an ask makes sense is decided later in target(),
 * so an unknown kind still parses. LatestAsk guards its counter and end flag with a mutex;
 * WindowSettle has no lock and carries state from one look to the next.
 */
#include "QuorvaneKit/Protocol/WindowAskMessages.hpp"

#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Base/PeerText.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane {

using json::ObjectReader;
using json::ObjectWriter;
using json::Value;

std::optional<FractionRect> FractionRect::onDisplay() const {
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height))
        return std::nullopt;
    // The size is measured from the cut corner, so an overhang on the left or top shortens it: x =
    // -0.25 with width 0.5 gives left 0 and w 0.25.
    const double left = std::max(x, 0.0);
    const double top = std::max(y, 0.0);
    const double w = std::min(x + width, 1.0) - left;
    const double h = std::min(y + height, 1.0) - top;
    if (!(w > 0.001 && h > 0.001)) return std::nullopt;
    return FractionRect{left, top, w, h};
}

bool FractionRect::isClose(const FractionRect& o, double tolerance) const {
    return std::fabs(x - o.x) <= tolerance && std::fabs(y - o.y) <= tolerance &&
           std::fabs(width - o.width) <= tolerance && std::fabs(height - o.height) <= tolerance;
}

Value FractionRect::toJson() const {
    return ObjectWriter().set("x", x).set("y", y).set("width", width).set("height", height).done();
}
FractionRect FractionRect::fromJson(const Value& v) {
    ObjectReader r(v);
    return {r.required<double>("x"), r.required<double>("y"), r.required<double>("width"),
            r.required<double>("height")};
}

std::optional<WindowAsk::Target> WindowAsk::target() const {
    // An empty app name counts as missing, so an "app" or "fill" ask carrying one falls through to
    // none.
    const bool hasApp = app && !app->empty();
    if (which == underPointer) return UnderPointer{};
    if (which == frontOfApp && hasApp) return FrontOfApp{*app};
    if (which == fillApp && hasApp) return Fill{*app};
    if (which == putBack) return PutBack{};
    if (which == fillPointer) return FillUnderPointer{};
    return std::nullopt;
}

bool WindowAsk::movesWindows() const {
    const auto t = target();
    if (!t) return true;
    return !std::holds_alternative<UnderPointer>(*t) && !std::holds_alternative<FrontOfApp>(*t);
}

Value WindowAsk::toJson() const {
    return ObjectWriter().set("seq", seq).set("which", which).set("app", app).done();
}
WindowAsk WindowAsk::fromJson(const Value& v) {
    ObjectReader r(v);
    return {r.required<std::uint32_t>("seq"), cutPeerText(r.required<std::string>("which")),
            cutPeerText(r.optional<std::string>("app"))};
}

WindowAnswer::WindowAnswer(std::uint32_t seq, bool found, std::optional<FractionRect> frame,
                           std::optional<std::string> state)
    : seq(seq), found(found) {
    // A frame or state passed with found = false is dropped, so such an answer equals notFound()
    // for the same seq.
    if (found) {
        this->frame = std::move(frame);
        this->state = std::move(state);
    }
}

Value WindowAnswer::toJson() const {
    return ObjectWriter().set("seq", seq).set("found", found).set("frame", frame).set("state", state).done();
}
WindowAnswer WindowAnswer::fromJson(const Value& v) {
    ObjectReader r(v);
    WindowAnswer a;
    a.seq = r.required<std::uint32_t>("seq");
    a.found = r.required<bool>("found");
    a.frame = r.optional<FractionRect>("frame");
    a.state = cutPeerText(r.optional<std::string>("state"));
    return a;
}

std::int64_t LatestAsk::arrived() {
    std::lock_guard guard(lock_);
    return ++count_;
}

bool LatestAsk::isLatest(std::int64_t number) const {
    std::lock_guard guard(lock_);
    // After end() even the newest number is refused; arrived() goes on counting but does not undo
    // that.
    return !ended_ && number == count_;
}

void LatestAsk::end() {
    std::lock_guard guard(lock_);
    ended_ = true;
}

bool LatestAsk::hasEnded() const {
    std::lock_guard guard(lock_);
    return ended_;
}

std::optional<FractionRect> WindowSettle::look(const std::optional<FractionRect>& frame) {
    std::optional<FractionRect> settled;
    if (frame && last && frame->isClose(*last, 0.001)) settled = frame;
    // Stored even when empty, so a look without a frame breaks the pair and two more agreeing
    // looks are needed.
    last = frame;
    return settled;
}

} // namespace quorvane
