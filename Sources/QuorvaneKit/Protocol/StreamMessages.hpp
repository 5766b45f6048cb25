#pragma once

// Messages about the running stream, the client's view and wishes, and the state of the Mac that bears on
// the client's input.

#include "QuorvaneKit/Base/JsonValue.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

// Host → client, at the start of the stream and whenever size, frame rate or bitrate change.
struct StreamInfo {
    std::string codec;   // "hevc" or "h264"
    std::string encoder; // "software", "low-latency" or "normal"
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t fps = 0;
    std::int64_t bitrate = 0;
    std::optional<std::int64_t> pointsWide;
    std::optional<std::int64_t> pointsHigh;
    std::optional<bool> chroma444;

    bool operator==(const StreamInfo&) const = default;
    json::Value toJson() const;
    static StreamInfo fromJson(const json::Value& value);
};

// Client → host: the view the host fits the picture to.
struct Viewport {
    std::int64_t width = 0;
    std::int64_t height = 0;
    double scale = 2;
    std::int64_t scalePercent = 100;

    // Encoders want even sizes, so a side in points becomes pixels rounded with the lowest bit cleared.
    static std::int64_t evenPixels(double points, double scale);
    static Viewport fromPoints(double widthPoints, double heightPoints, double scale,
                               std::int64_t scalePercent);

    bool operator==(const Viewport&) const = default;
    json::Value toJson() const;
    static Viewport fromJson(const json::Value& value);
};

// Client → host. "cursorInVideo" always applies; an absent optional key leaves its setting as it is.
struct ClientOptions {
    bool cursorInVideo = true;
    std::optional<bool> audio;
    std::optional<bool> paused;
    std::optional<std::int64_t> fps;
    std::optional<bool> chroma444;
    std::optional<std::int64_t> maxBitrate;
    std::optional<bool> favourSharp;
    std::optional<bool> ownDock;
    std::optional<bool> hotCorners;

    bool operator==(const ClientOptions&) const = default;
    json::Value toJson() const;
    static ClientOptions fromJson(const json::Value& value);
};

// Host → client: what the client's input should know of the Mac. Absent optional keys mean "no" or
// "not known".
struct HostState {
    bool textFocused = false;
    std::optional<bool> locked;
    std::optional<double> focusX;
    std::optional<double> focusY;
    std::optional<bool> tapped;
    std::optional<bool> passwordPrompt;
    std::optional<bool> secureText;
    std::optional<bool> adminWindowBlocks;

    // True exactly when focus is reported and the Mac is locked, the field is a password field or a
    // password prompt shows; otherwise absent, never false.
    static std::optional<bool> secureTextSays(bool reportedTextFocused, bool locked, bool focusIsSecure,
                                              bool passwordPrompt);

    bool operator==(const HostState&) const = default;
    json::Value toJson() const;
    static HostState fromJson(const json::Value& value);
};

// Client → host. The host acts on "lock" only; other words are ignored.
struct HostAction {
    std::string action;

    static constexpr const char* lock = "lock";
    bool isLock() const { return action == lock; }

    bool operator==(const HostAction&) const = default;
    json::Value toJson() const;
    static HostAction fromJson(const json::Value& value);
};

// Host → client: an app in front hides and holds the pointer (true) or lets it go (false).
struct PointerHeld {
    bool held = false;

    bool operator==(const PointerHeld&) const = default;
    json::Value toJson() const;
    static PointerHeld fromJson(const json::Value& value);
};

// Host → client: motor strengths of one virtual game pad, 0 off to 255 full.
struct Rumble {
    std::uint8_t pad = 0;
    std::uint8_t left = 0;
    std::uint8_t right = 0;

    // The host repeats a pad's strengths while it rumbles; the client stops a pad it has not heard of
    // within the timeout, so a lost "stop" cannot leave a pad shaking.
    static constexpr std::chrono::milliseconds keepAliveInterval{1000};
    static constexpr std::chrono::milliseconds keepAliveTimeout{2500};
    static double intensity(std::uint8_t strength) { return strength / 255.0; }

    bool operator==(const Rumble&) const = default;
    json::Value toJson() const;
    static Rumble fromJson(const json::Value& value);
};

} // namespace quorvane
