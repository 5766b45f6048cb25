#pragma once

// "--still-test": a filter the picture path puts in front of the pacer only when the switch is given. It
// lets a captured picture through only while the picture's whole seconds modulo six are below three, so the
// screen looks still three seconds in every six and the encoder's still-picture work can be watched.

#include "Host/Capture/CaptureEncoder.hpp"
#include "Host/Capture/PictureSinks.hpp"

#include <cstdint>
#include <memory>

namespace quorvane::host {

class StillScreenTest final : public CapturedPictureSink {
public:
    explicit StillScreenTest(std::weak_ptr<CapturedPictureSink> next) : next_(std::move(next)) {}

    static bool passes(std::uint64_t capturedMicros) { return (capturedMicros / 1'000'000) % 6 < 3; }

    void picture(platform::PixelBufferRef picture, std::uint64_t capturedMicros) override {
        if (!passes(capturedMicros)) return;
        if (const auto next = next_.lock()) next->picture(std::move(picture), capturedMicros);
    }

    // What the picture path puts in front of its pacer for this run: the filter when `asked`, else nothing.
    static CaptureEncoder::InFrontOfPacer ifAsked(bool asked) {
        if (!asked) return {};
        return [](std::weak_ptr<CapturedPictureSink> pacer) -> std::shared_ptr<CapturedPictureSink> {
            return std::make_shared<StillScreenTest>(std::move(pacer));
        };
    }

private:
    const std::weak_ptr<CapturedPictureSink> next_;
};

} // namespace quorvane::host
