#pragma once

#include "Platform/Pasteboard.hpp"

#include <algorithm>
#include <map>

namespace quorvane::testing {

// A clipboard in memory: typed items in order, a change count, and picture "conversions" that tag the data
// so a test can see which one ran ("PNG:" or "JPEG:" before the original bytes).
class FakePasteboard final : public platform::Pasteboard {
public:
    std::vector<std::pair<std::string, Bytes>> items;
    std::int64_t count = 0;
    std::function<void()> handler;
    std::size_t reads = 0;
    // Picture conversions give this many bytes when set, else the tagged data.
    std::optional<std::size_t> pngSize, jpegSize;

    // Someone else changed the clipboard.
    void copy(std::vector<std::pair<std::string, Bytes>> what) {
        items = std::move(what);
        ++count;
        if (handler) handler();
    }

    std::int64_t changeCount() override { return count; }
    std::vector<std::string> types() override {
        std::vector<std::string> out;
        for (const auto& [type, bytes] : items)
            out.push_back(type);
        return out;
    }
    std::optional<Bytes> data(const std::string& type) override {
        ++reads;
        for (const auto& [t, bytes] : items)
            if (t == type) return bytes;
        return std::nullopt;
    }
    bool write(const std::vector<std::pair<std::string, Bytes>>& what) override {
        if (what.empty()) return false;
        copy(what);
        return true;
    }
    void onChange(std::function<void()> h) override { handler = std::move(h); }
    std::optional<Bytes> png(ByteView picture) override { return convert("PNG:", picture, pngSize); }
    std::optional<Bytes> jpeg(ByteView picture, double) override {
        return convert("JPEG:", picture, jpegSize);
    }

private:
    static std::optional<Bytes> convert(std::string tag, ByteView picture, std::optional<std::size_t> size) {
        if (size) return Bytes(*size, 0x42);
        Bytes out(tag.begin(), tag.end());
        out.insert(out.end(), picture.begin(), picture.end());
        return out;
    }
};

} // namespace quorvane::testing
