#pragma once

#include "Platform/ScreenCapture.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::platform {

// A capture whose streams deliver what the test pushes, on the test's thread. The code under test starts
// streams on its capture queue while the test reads them, so every part of it is guarded.
class FakeScreenCapture final : public ScreenCapture {
public:
    class Stream final : public CaptureStream {
    public:
        void stop() override;
        std::optional<std::string> update(const CaptureStreamConfig& config) override;
        // Delivers a picture as the real stream would.
        void deliver(PixelBufferRef picture, bool complete = true);
        void end(CaptureStopReason reason, int code);
        void displayChanged(std::optional<ScreenRect> bounds);
        bool stopped() const;
        CaptureStreamConfig config() const;
        // What the next updates answer (nothing: they are taken).
        void setUpdateError(std::optional<std::string> error);

    private:
        friend class FakeScreenCapture;
        mutable std::mutex lock_;
        CaptureStreamConfig config_;
        CaptureStreamCallbacks callbacks_;
        std::optional<std::string> updateError_;
        bool stopped_ = false;
    };

    // Every stream started, oldest first.
    class Streams {
    public:
        std::size_t size() const;
        bool empty() const { return size() == 0; }
        std::shared_ptr<Stream> operator[](std::size_t index) const;
        // The newest; null when none was started.
        std::shared_ptr<Stream> back() const;

    private:
        friend class FakeScreenCapture;
        void add(std::shared_ptr<Stream> stream);
        mutable std::mutex lock_;
        std::vector<std::shared_ptr<Stream>> all_;
    };

    // A value the test sets while the capture queue reads it.
    template <class T> class Guarded {
    public:
        Guarded() = default;
        explicit Guarded(T value) : value_(std::move(value)) {}
        template <class U> Guarded& operator=(U&& value) {
            std::lock_guard guard(lock_);
            value_ = std::forward<U>(value);
            return *this;
        }
        void reset() { *this = T{}; }
        T get() const {
            std::lock_guard guard(lock_);
            return value_;
        }

    private:
        mutable std::mutex lock_;
        T value_{};
    };

    std::variant<std::shared_ptr<CaptureStream>, std::string>
    startStream(const CaptureStreamConfig& config, CaptureStreamCallbacks callbacks) override;
    std::optional<ScreenRect> displayBounds(std::uint32_t displayID, bool fallBack) override;

    // Gives a display new bounds, as a RandR change would, and tells the running streams that capture it.
    void changeDisplay(std::uint32_t displayID, ScreenRect bounds);

    // The displays there are (identifier and bounds), and the error a start gives.
    Guarded<std::vector<std::pair<std::uint32_t, ScreenRect>>> displays{{{1, {0, 0, 1920, 1080}}}};
    Guarded<std::optional<std::string>> startError;
    Streams streams;
    std::shared_ptr<Stream> latest() const { return streams.back(); }
};

} // namespace quorvane::platform
