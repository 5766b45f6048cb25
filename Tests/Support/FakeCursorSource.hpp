#pragma once

#include "Platform/Cursor.hpp"

#include <mutex>
#include <optional>

namespace quorvane::platform {

// A cursor in memory: the test sets what it reads; its "PNG" is a tag and the picture's size.
class FakeCursorSource final : public CursorSource {
public:
    std::optional<PointerLocation> pointer() override;
    std::optional<CursorImage> image() override;
    std::optional<Bytes> png(const CursorImage& image) override;

    void setPointer(std::optional<PointerLocation> location);
    void setImage(std::optional<CursorImage> image);
    void setPngFails(bool fails);
    // How many pictures were encoded.
    int pngCount() const;

private:
    mutable std::mutex lock_;
    std::optional<PointerLocation> pointer_;
    std::optional<CursorImage> image_;
    bool pngFails_ = false;
    int pngCount_ = 0;
};

} // namespace quorvane::platform
