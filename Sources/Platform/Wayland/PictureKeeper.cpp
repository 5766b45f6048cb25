/*
 * Turns the frames of a stream into pictures in pooled, tightly packed memory, copying only the
 * areas that are out of date. A frame's changes come from the stream's own report joined with
 * those of the frames passed over, or else from a comparison with the last picture. They are added
 * to the stale list of each pooled buffer before one is chosen, brought up to date and handed out.
 * Throughout, an absent list means that anything may have changed, while an empty one means that
 * nothing did.
 */
#include "Platform/Wayland/PictureKeeper.hpp"

#include <algorithm>
#include <cstring>

namespace quorvane::platform {

namespace {

// 32 rectangles stay as they are; a 33rd replaces them all with one. That one may also cover
// unchanged pixels, which costs copying but does no harm, as they are copied from the current
// frame.
void keepShort(std::vector<PixelRect>& rects) {
    if (rects.size() > PictureKeeper::mostAreas) rects = {around(rects)};
}

// The rectangle must already lie inside the picture; nothing is clipped here. The target has no
// padding: at a width of 100, pixel (3, 2) starts at byte 2 * 400 + 12 = 812.
void copyRect(const std::uint8_t* from, int stride, std::uint8_t* to, int width, const PixelRect& r) {
    const std::size_t toStride = std::size_t(width) * 4;
    for (int y = r.y; y < r.y + r.height; ++y)
        std::memcpy(to + std::size_t(y) * toStride + std::size_t(r.x) * 4,
                    from + std::size_t(y) * std::size_t(stride) + std::size_t(r.x) * 4,
                    std::size_t(r.width) * 4);
}

// `left` and `width` are in pixels. All four bytes of a pixel are compared, so a difference in the
// fourth counts as well. Stops at the first row that differs.
bool differs(const std::uint8_t* frame, std::size_t stride, const std::uint8_t* before,
             std::size_t beforeStride, int left, int width, int top, int rows) {
    for (int y = top; y < top + rows; ++y)
        if (std::memcmp(frame + std::size_t(y) * stride + std::size_t(left) * 4,
                        before + std::size_t(y) * beforeStride + std::size_t(left) * 4,
                        std::size_t(width) * 4) != 0)
            return true;
    return false;
}

} // namespace

std::vector<PixelRect> PictureKeeper::changes(const std::uint8_t* frame, int stride,
                                              const std::uint8_t* before, int width, int height) {
    const std::size_t beforeStride = std::size_t(width) * 4;
    std::vector<PixelRect> out;
    // The rectangles that reached the band above, which a run of the same columns in this band extends.
    std::vector<std::size_t> open, reached;
    // Rounded up, so a narrow last column counts: a width of 100 gives 115 / 16 = 7 columns, the
    // last one 4 pixels wide.
    const int columns = (width + blockWidth - 1) / blockWidth;
    std::vector<bool> changed(std::size_t(columns), false);
    for (int top = 0; top < height; top += blockHeight) {
        const int rows = std::min(blockHeight, height - top);
        // Most of a screen stays as it was: a band whose rows are the same whole is passed in one compare a
        // row. Else it is compared a tile of four blocks at a time, and block by block in a tile that
        // differs.
        if (!differs(frame, std::size_t(stride), before, beforeStride, 0, width, top, rows)) {
            // A rectangle from above cannot grow across an unchanged band.
            open.clear();
            continue;
        }
        for (int tile = 0; tile < width; tile += 4 * blockWidth) {
            const int tileWidth = std::min(4 * blockWidth, width - tile);
            const bool any =
                differs(frame, std::size_t(stride), before, beforeStride, tile, tileWidth, top, rows);
            // Every block is set, also in a tile that is the same, because `changed` still holds
            // the band above.
            for (int left = tile; left < tile + tileWidth; left += blockWidth)
                changed[std::size_t(left / blockWidth)] =
                    any && differs(frame, std::size_t(stride), before, beforeStride, left,
                                   std::min(blockWidth, width - left), top, rows);
        }
        reached.clear();
        for (int c = 0; c < columns;) {
            if (!changed[std::size_t(c)]) {
                ++c;
                continue;
            }
            const int first = c;
            while (c < columns && changed[std::size_t(c)])
                ++c;
            // The right edge is cut to the picture: at a width of 100, columns 5 and 6 give x = 80
            // and a width of min(112, 100) - 80 = 20.
            const PixelRect run{first * blockWidth, top, std::min(c * blockWidth, width) - first * blockWidth,
                                rows};
            // Only a run with exactly the same columns extends a rectangle; a wider or shifted one
            // starts its own. Indices are used because `out` may move its elements as it grows.
            const auto joined = std::find_if(open.begin(), open.end(), [&](std::size_t i) {
                return out[i].x == run.x && out[i].width == run.width && out[i].y + out[i].height == top;
            });
            if (joined != open.end()) {
                out[*joined].height += rows;
                reached.push_back(*joined);
            } else {
                reached.push_back(out.size());
                out.push_back(run);
            }
        }
        open.swap(reached);
    }
    keepShort(out);
    return out;
}

// One frame without a report makes the whole sum unknown, and later reports are ignored until take
// or forget starts a new list.
void PictureKeeper::passOver(const std::optional<std::vector<PixelRect>>& told) {
    if (!told) passed_.reset();
    else if (passed_) {
        passed_->insert(passed_->end(), told->begin(), told->end());
        keepShort(*passed_);
    }
}

// Without a last picture, take has nothing to compare with and copies everything, so the changes
// passed over no longer matter. The pool's memory and the numbering go on.
void PictureKeeper::forget() {
    last_.reset();
    passed_.emplace();
}

std::shared_ptr<PictureKeeper::Kept> PictureKeeper::target() {
    // Free: held by nobody but this pool (and as the last picture). The last picture is the best, it lacks
    // only this frame's changes; else the one with the least to bring up to date.
    std::shared_ptr<Kept> best;
    std::int64_t bestArea = 0;
    for (const auto& k : kept_) {
        // The pool holds one reference and `last_` a second; any beyond those belongs to a picture
        // still in use, whose memory must not be written.
        if (k.use_count() > (k == last_ ? 2 : 1)) continue;
        // A buffer with no stale list needs the full copy, so it costs the whole area.
        std::int64_t area = std::int64_t(width_) * height_;
        if (k->stale) {
            area = 0;
            for (const auto& r : *k->stale)
                area += std::int64_t(r.width) * r.height;
        }
        if (!best || area < bestArea) {
            best = k;
            bestArea = area;
        }
    }
    if (best) return best;
    // Starts without a stale list, so take fills it whole. Once the pool has six, the buffer stays
    // outside it and is freed when its last holder lets go.
    auto made = std::make_shared<Kept>();
    made->pixels.resize(std::size_t(width_) * std::size_t(height_) * 4);
    if (kept_.size() < mostKept) kept_.push_back(made);
    return made;
}

std::shared_ptr<PixelBuffer> PictureKeeper::take(const std::uint8_t* pixels, int stride, int width,
                                                 int height,
                                                 const std::optional<std::vector<PixelRect>>& told) {
    if (width <= 0 || height <= 0 || stride < width * 4) return nullptr;
    // Buffers of the old size are dropped from the pool; pictures handed out earlier keep theirs
    // alive through their owner.
    if (width != width_ || height != height_) {
        width_ = width;
        height_ = height;
        kept_.clear();
        last_.reset();
    }
    // What the frames passed over changed is this one's change too.
    auto said = told;
    // Both lists must be known to be joined. If either is missing, the frame is compared instead,
    // which also finds what the frames passed over changed.
    if (said && passed_) said->insert(said->end(), passed_->begin(), passed_->end());
    else said.reset();
    passed_.emplace();
    // What changed since the last picture; nothing: all of it.
    std::optional<std::vector<PixelRect>> changed;
    if (last_) {
        if (said) {
            changed.emplace();
            // Cut to the frame, since copyRect relies on it: x = -5 with a width of 20 becomes x =
            // 0 with a width of 15. Areas wholly outside are dropped.
            for (const auto& r : *said) {
                const int x0 = std::max(0, r.x), y0 = std::max(0, r.y);
                const int x1 = std::min(width, r.x + r.width), y1 = std::min(height, r.y + r.height);
                if (x1 > x0 && y1 > y0) changed->push_back({x0, y0, x1 - x0, y1 - y0});
            }
            keepShort(*changed);
        } else {
            // Must come before target(), which may return the last picture's own memory to be
            // overwritten.
            changed = changes(pixels, stride, last_->pixels.data(), width, height);
        }
        if (changed->empty()) return nullptr;
    }
    // Done before target() chooses, so that the areas it weighs include this frame's changes. A
    // buffer already stale as a whole stays so.
    for (auto& k : kept_) {
        if (!k->stale) continue;
        if (!changed) {
            k->stale.reset();
            continue;
        }
        k->stale->insert(k->stale->end(), changed->begin(), changed->end());
        keepShort(*k->stale);
    }
    auto into = target();
    if (into->stale)
        for (const auto& r : *into->stale)
            copyRect(pixels, stride, into->pixels.data(), width, r);
    else
        copyRect(pixels, stride, into->pixels.data(), width, {0, 0, width, height});
    // An empty list, not an absent one: this buffer now matches the frame.
    into->stale.emplace();

    auto picture = std::make_shared<PixelBuffer>();
    picture->width = width;
    picture->height = height;
    picture->stride = width * 4;
    picture->data = into->pixels.data();
    // Shares its count with the pooled buffer, which is how target() sees that the picture is
    // still held.
    picture->owner = std::shared_ptr<const void>(into, into.get());
    picture->serial = ++serial_;
    if (changed) {
        picture->changed = std::move(changed);
        // Only pictures handed out are numbered, so the number before this one is the picture the
        // changes were measured against.
        picture->changedSince = serial_ - 1;
    }
    last_ = std::move(into);
    return picture;
}

} // namespace quorvane::platform
