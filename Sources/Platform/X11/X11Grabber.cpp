/*
 * Copies an area of the X root window into memory, re-reading only what each pooled buffer lacks
 * when shared memory is available. A grab adds the reported changes to the stale list of every
 * pooled buffer, picks one that nobody else holds, and brings it up to date whole or rectangle by
 * rectangle. The shared pointer count decides whether a buffer is free, so a caller must keep
 * `owner` for as long as it reads `data`. `begin` has to run before the first grab, since until
 * then the plain copying path is used. `overdrawn` belongs after a grab and before the next one.
 */
#include "Platform/X11/X11Grabber.hpp"

#include <xcb/shm.h>

#include <algorithm>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace quorvane::platform::x11 {

namespace {

// Past this many rectangles a list of changes becomes its bounding box.
constexpr std::size_t mostRects = 32;

// Widened before multiplying, so the product is not limited to the range of int.
std::int64_t areaOf(const ScreenRect& r) {
    return std::int64_t(r.width) * r.height;
}

// Needs at least one rectangle, because the first one seeds the box.
ScreenRect boundingBox(const std::vector<ScreenRect>& rects) {
    int x0 = rects.front().x, y0 = rects.front().y, x1 = x0 + rects.front().width,
        y1 = y0 + rects.front().height;
    for (const auto& r : rects) {
        x0 = std::min(x0, r.x);
        y0 = std::min(y0, r.y);
        x1 = std::max(x1, r.x + r.width);
        y1 = std::max(y1, r.y + r.height);
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

} // namespace

// Edges are half-open, so rectangles that merely touch have no common part: x 0 to 10 against an
// area starting at x 10 gives nothing.
std::optional<ScreenRect> clipTo(const ScreenRect& r, const ScreenRect& area) {
    const int x0 = std::max(r.x, area.x), y0 = std::max(r.y, area.y);
    const int x1 = std::min(r.x + r.width, area.x + area.width), y1 = std::min(r.y + r.height, area.y + area.height);
    if (x0 >= x1 || y0 >= y1) return std::nullopt;
    return ScreenRect{x0, y0, x1 - x0, y1 - y0};
}

void addDamage(Damage& into, const Damage& more) {
    if (!into) return;
    if (!more) {
        into.reset();
        return;
    }
    into->insert(into->end(), more->begin(), more->end());
    // Exactly 32 rectangles stay a list; the 33rd folds them into one box. That may cover
    // unchanged pixels, which costs extra reading but never loses a change.
    if (into->size() > mostRects) *into = {boundingBox(*into)};
}

// One shared-memory segment the server writes into, and what of the screen it no longer shows. Removed from
// the system as soon as both sides are attached, so nothing is left behind when the process dies.
struct Grabber::Kept {
    int id = -1;
    std::uint8_t* addr = nullptr;
    std::size_t size = 0;
    xcb_shm_seg_t seg = 0;
    // Everything, until it was taken whole once.
    Damage stale = std::nullopt;
    ~Kept() {
        if (addr) ::shmdt(addr);
    }
};

Grabber::~Grabber() = default;

void Grabber::begin() {
    auto* c = x_.get();
    hasShm_ = x_.hasExtension(&xcb_shm_id);
    if (hasShm_) {
        Reply<xcb_shm_query_version_reply_t> sv(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
        hasShm_ = sv != nullptr;
    }
}

namespace {

// Sets up a segment mapped by this process and attached by the server, or returns null. The early
// returns after `shmat` succeeds rely on the destructor of `Kept` to unmap it.
std::shared_ptr<Grabber::Kept> makeKept(XConnection& x, std::size_t size) {
    auto s = std::make_shared<Grabber::Kept>();
    s->id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (s->id < 0) return nullptr;
    void* addr = ::shmat(s->id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        ::shmctl(s->id, IPC_RMID, nullptr);
        return nullptr;
    }
    s->addr = static_cast<std::uint8_t*>(addr);
    s->size = size;
    s->seg = xcb_generate_id(x.get());
    // The checked attach waits for the server's answer. The segment id may be removed only after
    // that, or the server could find nothing to attach.
    xcb_generic_error_t* error = xcb_request_check(x.get(), xcb_shm_attach_checked(x.get(), s->seg, s->id, 0));
    ::shmctl(s->id, IPC_RMID, nullptr);
    if (error) {
        std::free(error);
        return nullptr;
    }
    return s;
}

} // namespace

// A kept picture of the area's size that nobody holds, made when none is free; null when too many are out.
std::shared_ptr<Grabber::Kept> Grabber::freeKept(std::size_t size) {
    // A count of 1 means the pool is the only holder. Free buffers of another size are dropped
    // here; those still held downstream stay until a later call and count towards the limit of
    // eight.
    std::erase_if(kept_, [&](const auto& s) { return s->size != size && s.use_count() == 1; });
    for (auto& s : kept_)
        if (s.use_count() == 1) return s;
    if (kept_.size() >= 8) return nullptr;
    auto s = makeKept(x_, size);
    if (s) kept_.push_back(s);
    return s;
}

bool Grabber::readWhole(const ScreenRect& area, Kept& into) {
    auto* c = x_.get();
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, x_.root(), std::int16_t(area.x), std::int16_t(area.y), std::uint16_t(area.width),
                          std::uint16_t(area.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, into.seg, 0),
        nullptr));
    return reply != nullptr;
}

// One rectangle of the screen into its place in the picture: rows as wide as the area land there at once,
// narrower ones through the scratch segment.
bool Grabber::readInto(const ScreenRect& rect, const ScreenRect& area, Kept& into, std::int64_t& bytes) {
    auto* c = x_.get();
    const std::size_t stride = std::size_t(area.width) * 4;
    const std::size_t rowBytes = std::size_t(rect.width) * 4;
    // Byte offset of the rectangle's top left pixel. For an area 100 wide at (10, 20) and a
    // rectangle at (30, 25): 5 rows * 400 + 20 pixels * 4 = 2080.
    const std::size_t at = std::size_t(rect.y - area.y) * stride + std::size_t(rect.x - area.x) * 4;
    bytes += std::int64_t(rowBytes) * rect.height;
    // The server writes rows packed to the requested width, so only a full-width rectangle matches
    // the picture's stride and can go straight to its offset.
    if (rect.width == area.width) {
        Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, x_.root(), std::int16_t(rect.x), std::int16_t(rect.y), std::uint16_t(rect.width),
                              std::uint16_t(rect.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, into.seg,
                              std::uint32_t(at)),
            nullptr));
        return reply != nullptr;
    }
    const std::size_t need = rowBytes * std::size_t(rect.height);
    if (!scratch_ || scratch_->size < need) {
        scratch_.reset();
        // Room for at least 64 full rows of the area, so small rectangles of varying size don't
        // each need a new segment.
        scratch_ = makeKept(x_, std::max(need, stride * 64));
        if (!scratch_) return false;
    }
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, x_.root(), std::int16_t(rect.x), std::int16_t(rect.y), std::uint16_t(rect.width),
                          std::uint16_t(rect.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, scratch_->seg, 0),
        nullptr));
    if (!reply) return false;
    for (int y = 0; y < rect.height; ++y)
        std::memcpy(into.addr + at + std::size_t(y) * stride, scratch_->addr + std::size_t(y) * rowBytes,
                    rowBytes);
    return true;
}

Grabber::Grabbed Grabber::grab(ScreenRect area, const Damage& changed) {
    auto* c = x_.get();
    Grabbed out;
    const ScreenRect screen = x_.screenRect();
    area.width = std::min(area.width, screen.width - area.x);
    area.height = std::min(area.height, screen.height - area.y);
    if (area.width <= 0 || area.height <= 0) return out;
    const int stride = area.width * 4;
    const std::size_t size = std::size_t(stride) * std::size_t(area.height);
    out.area = area;
    if (!hasShm_) {
        Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, x_.root(), std::int16_t(area.x), std::int16_t(area.y),
                          std::uint16_t(area.width), std::uint16_t(area.height), ~0u),
            nullptr));
        if (!reply || std::size_t(xcb_get_image_data_length(reply.get())) < size) return out;
        // The reply is freed when this block ends, so the pixels move to a vector that `owner`
        // keeps alive.
        auto copy = std::make_shared<std::vector<std::uint8_t>>(xcb_get_image_data(reply.get()),
                                                                xcb_get_image_data(reply.get()) + size);
        out.data = copy->data();
        out.owner = copy;
        out.bytesRead = std::int64_t(size);
        return out;
    }
    // Every kept picture misses what changed, the one used now included.
    Damage inArea = std::vector<ScreenRect>{};
    if (changed) {
        for (const auto& r : *changed)
            if (auto clipped = clipTo(r, area)) inArea->push_back(*clipped);
    } else {
        inArea.reset();
    }
    // Recorded before a buffer is chosen, so a grab that ends as skipped still leaves the change
    // noted in each of them.
    for (auto& k : kept_)
        addDamage(k->stale, inArea);
    // Cleared first, so that after a grab without a picture `overdrawn` cannot mark an older one.
    last_.reset();
    auto kept = freeKept(size);
    if (!kept) {
        out.skipped = true;
        return out;
    }
    // Rectangles that cover much of the area are taken with it, in one request.
    bool whole = !kept->stale;
    if (!whole) {
        std::int64_t total = 0;
        for (const auto& r : *kept->stale)
            total += areaOf(r);
        // Whole once the rectangles exceed half the area: for 1920x1080, more than 1,036,800
        // pixels. Overlapping rectangles count twice, which only tips the choice towards a whole
        // read.
        whole = total * 2 > areaOf(area);
    }
    bool ok = true;
    if (whole) {
        ok = readWhole(area, *kept);
        out.bytesRead = std::int64_t(size);
    } else {
        for (const auto& r : *kept->stale) {
            // A rectangle nearly as wide as the area is widened to it: the server writes it in place.
            ScreenRect read = r;
            // Three quarters is enough: in an area 1920 wide, a rectangle of 1440 is widened (5760
            // >= 5760) and skips the scratch copy.
            if (read.width * 4 >= area.width * 3) {
                read.x = area.x;
                read.width = area.width;
            }
            if (!readInto(read, area, *kept, out.bytesRead)) {
                ok = false;
                break;
            }
        }
    }
    if (!ok) {
        // Some rectangles may already have been read and others not, so the buffer counts as
        // wholly out of date.
        kept->stale.reset();
        return out;
    }
    kept->stale = std::vector<ScreenRect>{};
    last_ = kept;
    out.data = kept->addr;
    // This extra reference keeps `freeKept` from handing the segment out again until the caller
    // lets go.
    out.owner = kept;
    return out;
}

void Grabber::overdrawn(const std::vector<ScreenRect>& rects) {
    // Empty after a failed or skipped grab, and on the path without shared memory, where each
    // picture is read in full anyway.
    const auto kept = last_.lock();
    if (!kept || rects.empty()) return;
    addDamage(kept->stale, Damage(rects));
}

} // namespace quorvane::platform::x11
