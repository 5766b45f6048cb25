/*
 * Serves the pointer and picture a test has set, and counts the reads. The test thread and a
 * reading thread may overlap, because the shared fields are touched under lock_. Change notices go
 * out when the test calls tell.
 */
#include "Support/FakeCursorSource.hpp"

namespace quorvane::platform {

std::optional<PointerLocation> FakeCursorSource::pointer() {
    std::lock_guard guard(lock_);
    ++pointerReads_;
    return pointer_;
}

std::optional<CursorImage> FakeCursorSource::image() {
    std::lock_guard guard(lock_);
    ++imageReads_;
    return image_;
}

std::optional<Bytes> FakeCursorSource::png(const CursorImage& image) {
    std::lock_guard guard(lock_);
    // Counted before the failure check, so failed attempts count too.
    ++pngCount_;
    if (pngFails_) return std::nullopt;
    Bytes out = {0x89, 'P', 'N', 'G'};
    // One byte per side: a width of 300 is written as 44.
    out.push_back(static_cast<std::uint8_t>(image.width));
    out.push_back(static_cast<std::uint8_t>(image.height));
    return out;
}

void FakeCursorSource::setPointer(std::optional<PointerLocation> location) {
    std::lock_guard guard(lock_);
    pointer_ = location;
}

void FakeCursorSource::setImage(std::optional<CursorImage> image) {
    std::lock_guard guard(lock_);
    image_ = std::move(image);
}

void FakeCursorSource::setPngFails(bool fails) {
    std::lock_guard guard(lock_);
    pngFails_ = fails;
}

int FakeCursorSource::pngCount() const {
    std::lock_guard guard(lock_);
    return pngCount_;
}

bool FakeCursorSource::watch(std::function<bool(bool shape)> changed) {
    std::lock_guard guard(lock_);
    // Turning tells_ off later does not remove watchers already registered.
    if (!tells_) return false;
    watchers_.push_back(std::move(changed));
    return true;
}

void FakeCursorSource::setTells(bool tells) {
    std::lock_guard guard(lock_);
    tells_ = tells;
}

void FakeCursorSource::tell(bool shape) {
    std::vector<std::function<bool(bool)>> watchers;
    {
        // Copied so that watchers run with lock_ free; one that calls pointer() would otherwise
        // deadlock on the same mutex.
        std::lock_guard guard(lock_);
        watchers = watchers_;
    }
    for (const auto& w : watchers)
        w(shape);
}

int FakeCursorSource::pointerReads() const {
    std::lock_guard guard(lock_);
    return pointerReads_;
}

int FakeCursorSource::imageReads() const {
    std::lock_guard guard(lock_);
    return imageReads_;
}

} // namespace quorvane::platform
