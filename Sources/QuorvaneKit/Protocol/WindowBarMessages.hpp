#pragma once

#include "Platform/Bytes.hpp"
#include "QuorvaneKit/Base/JsonValue.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// Starts or stops watching the host's windows, with the wanted picture width.
struct WindowWatch {
    bool on = false;
    std::optional<std::int64_t> thumbWidth = {};

    static constexpr std::int64_t defaultThumbWidth = 240;
    static constexpr std::int64_t minThumbWidth = 64;
    static constexpr std::int64_t maxThumbWidth = 480;

    // The default when absent, else clamped into 64...480.
    std::int64_t clampedThumbWidth() const;

    json::Value toJson() const;
    static WindowWatch fromJson(const json::Value& v);
    bool operator==(const WindowWatch&) const = default;
};

// One window of the host; `id` is its window number across lists, pictures and actions.
struct WindowEntry {
    std::uint32_t id = 0;
    std::string app;
    std::optional<std::string> bundleID = {};
    std::int32_t pid = 0;
    std::string title;
    bool minimized = false;
    bool fullScreen = false;
    bool front = false;

    json::Value toJson() const;
    static WindowEntry fromJson(const json::Value& v);
    bool operator==(const WindowEntry&) const = default;
};

struct WindowList {
    std::uint32_t seq = 0;
    std::vector<WindowEntry> windows;

    static constexpr std::size_t maxWindows = 40;

    // Front windows, then the other shown ones, then the minimised ones, each group in input order; at
    // most maxWindows.
    static std::vector<WindowEntry> arranged(const std::vector<WindowEntry>& windows);

    json::Value toJson() const;
    static WindowList fromJson(const json::Value& v);
    bool operator==(const WindowList&) const = default;
};

// A small JPEG picture of one window: a 12-byte header (id, width, height, JPEG length) and the JPEG.
struct WindowThumb {
    std::uint32_t id = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    Bytes jpeg;

    static constexpr std::size_t maxJPEGBytes = 524288;

    // Does not apply maxJPEGBytes: the host only makes pictures within it.
    Bytes encoded() const;
    // Throws WireError on truncation, and before reading any picture byte when the announced length is
    // above maxJPEGBytes. Bytes after the picture are ignored.
    static WindowThumb decode(ByteView payload);
    bool operator==(const WindowThumb&) const = default;
};

// An act on one window; unknown acts are carried as text and told apart by knownAct().
struct WindowAction {
    std::uint32_t id = 0;
    std::string act;

    static constexpr std::string_view front = "front";
    static constexpr std::string_view close = "close";
    static constexpr std::string_view minimise = "minimise";
    static constexpr std::string_view fullScreen = "fullScreen";
    static constexpr std::array<std::string_view, 4> known = {front, close, minimise, fullScreen};

    // `act` when it is one of the known acts (exact, case-sensitive), else none.
    std::optional<std::string> knownAct() const;

    json::Value toJson() const;
    static WindowAction fromJson(const json::Value& v);
    bool operator==(const WindowAction&) const = default;
};

} // namespace quorvane
