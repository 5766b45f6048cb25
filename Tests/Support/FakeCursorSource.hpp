#pragma once

#include "Platform/Cursor.hpp"

#include <mutex>
#include <functional>
#include <optional>
#include <vector>

namespace quorvane::platform {

// A cursor in memory: the test sets what it reads; its "PNG" is a tag and the picture's size.
class FakeCursorSource final : public CursorSource {
public:
    std::optional<PointerLocation> pointer() override;
    std::optional<CursorImage> image() override;
    std::optional<Bytes> png(const CursorImage& image) override;
    // Watched only once `setTells(true)`; `tell` then calls the watchers as a stream's thread would.
    bool watch(std::function<bool(bool shape)> changed) override;

    void setPointer(std::optional<PointerLocation> location);
    void setImage(std::optional<CursorImage> image);
    void setPngFails(bool fails);
    // How many pictures were encoded.
    int pngCount() const;
    void setTells(bool tells);
    void tell(bool shape);
    // How many times the pointer and the picture were read.
    int pointerReads() const;
    int imageReads() const;

private:
    mutable std::mutex lock_;
    std::optional<PointerLocation> pointer_;
    std::optional<CursorImage> image_;
    bool pngFails_ = false;
    int pngCount_ = 0;
    bool tells_ = false;
    std::vector<std::function<bool(bool)>> watchers_;
    int pointerReads_ = 0, imageReads_ = 0;
};

} // namespace quorvane::platform
