/*
 * Translates the window bar's messages: JSON for the watch switch, the window list and the
 * actions, and a binary layout for the pictures. App names, titles and acts are cut by cutPeerText
 * while parsing, whereas the picture width and the known acts are judged later, when
 * clampedThumbWidth() or knownAct() is called. The announced length of a picture is checked during
 * decoding itself.
 */
#include "QuorvaneKit/Protocol/WindowBarMessages.hpp"

#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Base/PeerText.hpp"
#include "QuorvaneKit/Base/Wire.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

namespace quorvane {

using json::ObjectReader;
using json::ObjectWriter;
using json::Value;

std::int64_t WindowWatch::clampedThumbWidth() const {
    // Absent is not the same as 0: absent gives 240, while a sent 0 is raised to 64 and a sent
    // 1000 comes down to 480.
    if (!thumbWidth) return defaultThumbWidth;
    return std::clamp(*thumbWidth, minThumbWidth, maxThumbWidth);
}

Value WindowWatch::toJson() const {
    return ObjectWriter().set("on", on).set("thumbWidth", thumbWidth).done();
}
WindowWatch WindowWatch::fromJson(const Value& v) {
    ObjectReader r(v);
    return {r.required<bool>("on"), r.optional<std::int64_t>("thumbWidth")};
}

Value WindowEntry::toJson() const {
    return ObjectWriter()
        .set("id", id)
        .set("app", app)
        .set("bundleID", bundleID)
        .set("pid", pid)
        .set("title", title)
        .set("minimized", minimized)
        .set("fullScreen", fullScreen)
        .set("front", front)
        .done();
}
WindowEntry WindowEntry::fromJson(const Value& v) {
    ObjectReader r(v);
    return {r.required<std::uint32_t>("id"),
            cutPeerText(r.required<std::string>("app")),
            r.optional<std::string>("bundleID"),
            r.required<std::int32_t>("pid"),
            cutPeerText(r.required<std::string>("title")),
            r.required<bool>("minimized"),
            r.required<bool>("fullScreen"),
            r.required<bool>("front")};
}

// Each window fits exactly one of the three passes, so none is listed twice, and a minimised
// window goes last even when marked front. With 30 shown and 20 minimised windows, the cap of 40
// leaves room for the first 10 minimised ones.
std::vector<WindowEntry> WindowList::arranged(const std::vector<WindowEntry>& windows) {
    std::vector<WindowEntry> out;
    out.reserve(std::min(windows.size(), maxWindows));
    auto take = [&](auto belongs) {
        for (const auto& w : windows)
            if (out.size() < maxWindows && belongs(w)) out.push_back(w);
    };
    take([](const WindowEntry& w) { return w.front && !w.minimized; });
    take([](const WindowEntry& w) { return !w.front && !w.minimized; });
    take([](const WindowEntry& w) { return w.minimized; });
    return out;
}

Value WindowList::toJson() const {
    return ObjectWriter().set("seq", seq).set("windows", windows).done();
}
WindowList WindowList::fromJson(const Value& v) {
    ObjectReader r(v);
    return {r.required<std::uint32_t>("seq"), r.required<std::vector<WindowEntry>>("windows")};
}

Bytes WindowThumb::encoded() const {
    // The 12 is the header: 4 bytes of id, 2 of width, 2 of height and 4 of length, so a 1000-byte
    // picture makes a message of 1012 bytes.
    ByteWriter w(12 + jpeg.size());
    w.u32(id);
    w.u16(width);
    w.u16(height);
    w.u32(static_cast<std::uint32_t>(
        std::min<std::size_t>(jpeg.size(), std::numeric_limits<std::uint32_t>::max())));
    w.bytes(jpeg);
    return w.take();
}

WindowThumb WindowThumb::decode(ByteView payload) {
    ByteReader r(payload);
    WindowThumb t;
    t.id = r.u32();
    t.width = r.u16();
    t.height = r.u16();
    const auto length = r.u32();
    // A length of exactly 524288 still passes; 524289 throws.
    if (length > maxJPEGBytes)
        throw WireError(fmt::format("window thumbnail of {} bytes: larger than {}", length, maxJPEGBytes));
    t.jpeg = r.bytes(length);
    return t;
}

std::optional<std::string> WindowAction::knownAct() const {
    if (std::find(known.begin(), known.end(), act) == known.end()) return std::nullopt;
    return act;
}

Value WindowAction::toJson() const {
    return ObjectWriter().set("id", id).set("act", act).done();
}
WindowAction WindowAction::fromJson(const Value& v) {
    ObjectReader r(v);
    return {r.required<std::uint32_t>("id"), cutPeerText(r.required<std::string>("act"))};
}

} // namespace quorvane
